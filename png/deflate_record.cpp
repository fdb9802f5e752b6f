/* Where the writer's ISA-L stream records live. ISA-L 2.30's vector
 * level-1 matchers (all but its plain C one), at a stream's first byte,
 * take the hash they mean for the input's third byte from the record's
 * own address instead: bits 16 to 47 of where the record is. That puts
 * the third byte's position in a hash bucket chosen by the address, and
 * when that bucket is one a later match needs, the piece comes out in
 * other bytes: valid, but not those of the run before. So that the same
 * rows always give the same bytes, every record lives in a 64 KiB block
 * whose address hashes to one quiet bucket, found once and then reused. */
#include <stdint.h>
#include <sys/mman.h>

#include <vector>

#include <isa-l/igzip_lib.h>

#include "png/png_private.h"

static const uintptr_t block_bytes = 1u << 16;

/* A bucket that none of the 4-byte runs a piece of a photograph most
 * often starts with hashes to: small deltas (each byte within 4 of 0), or
 * a filter byte and three within 8. Bucket 0, the first one tried, is
 * that of four zero bytes, and changed a piece of one output of the
 * seventeen tried; this one changed none of 36 images' 540 pieces. */
static const guint32 quiet_bucket = 11;

/* The bucket of an address as the matchers compute it: the CRC-32C
 * instruction over bits 16 to 47, from 0, under the level's biggest hash
 * mask (a short input's smaller mask takes fewer of its bits). */
static guint32 address_bucket(uintptr_t at) {
  guint32 crc = (guint32)(at >> 16);
  for (int bit = 0; bit < 32; bit++)
    crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  return crc & (IGZIP_LVL1_HASH_SIZE - 1);
}

/* A record at the start of a free block of the quiet bucket, searched
 * for downwards from where the kernel maps things now; NULL when none is
 * found. One block in 8192 is of that bucket: the search looks at some
 * thousands of addresses, and maps one. */
static isal_zstream *record_map(void) {
  size_t bytes = sizeof(isal_zstream);
  void *probe = mmap(NULL, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED)
    return NULL;
  munmap(probe, bytes);
  uintptr_t block = (uintptr_t)probe & ~(block_bytes - 1);
  for (int tries = 0; tries < 1 << 20 && block > block_bytes; tries++) {
    block -= block_bytes;
    if (address_bucket(block) != quiet_bucket)
      continue;
    void *at = mmap((void *)block, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at == (void *)block)
      return (isal_zstream *)at;
    /* A kernel that takes the flag for a hint maps it elsewhere. */
    if (at != MAP_FAILED)
      munmap(at, bytes);
  }
  return NULL;
}

/* Records no deflate uses now, kept for the process's life: there are
 * never more than deflates at once. */
static GMutex records_lock;
static std::vector<isal_zstream *> records_free;

isal_zstream *png_isal_record_take(void) {
  g_mutex_lock(&records_lock);
  isal_zstream *record = NULL;
  if (!records_free.empty()) {
    record = records_free.back();
    records_free.pop_back();
  }
  g_mutex_unlock(&records_lock);
  return record ? record : record_map();
}

void png_isal_record_give(isal_zstream *record) {
  if (!record)
    return;
  g_mutex_lock(&records_lock);
  records_free.push_back(record);
  g_mutex_unlock(&records_lock);
}
