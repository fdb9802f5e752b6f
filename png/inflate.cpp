/* The inflate of the PNG reader's rows phase: ISA-L over the IDAT chunks
 * one after another, zlib from the stream's start where ISA-L finds damage,
 * and the file's pages dropped behind it where the caller allows. */
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "png/png_private.h"

Inflate *inflate_new(void) {
  return new Inflate();
}

void inflate_begin(Inflate *in, const PngRows *rows) {
  isal_inflate_init(&in->z);
  in->z.crc_flag = ISAL_ZLIB;
  in->idat = &rows->idat;
  in->drop_pages = rows->drop_pages;
}

void inflate_free(Inflate *in) {
  if (in->by_zlib)
    inflateEnd(&in->zs);
  delete in;
}

/* At least this much is dropped at once: an IDAT chunk is often 8 KB. */
static const size_t drop_bytes_least = (size_t)1 << 20;

/* Drops the file's pages before the one piece begins in, where the
 * caller's bytes allow it (png_rows_drop_read_pages). */
static void pages_drop_before(Inflate *in, const guchar *piece) {
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const guchar *to = (const guchar *)((guintptr)piece / page * page);
  if (!in->drop_pages)
    return;
  if (!in->kept_from)
    in->kept_from = to;
  if (to >= in->kept_from + drop_bytes_least &&
      madvise((void *)in->kept_from, (size_t)(to - in->kept_from), MADV_DONTNEED) == 0)
    in->kept_from = to;
}

/* zlib's part: the next n bytes of its stream to out (NULL: dropped). */
static Take zlib_take(Inflate *in, guchar *out, size_t n) {
  z_stream *zs = &in->zs;
  guchar scratch[4096];
  while (n > 0) {
    if (zs->avail_in == 0 && in->next_piece < in->idat->size()) {
      const PngIdatRef &piece = (*in->idat)[in->next_piece++];
      zs->next_in = (Bytef *)piece.data;
      zs->avail_in = piece.length;
      continue;
    }
    uInt slice = (uInt)MIN(n, out ? (size_t)1 << 30 : sizeof(scratch));
    zs->next_out = out ? out : scratch;
    zs->avail_out = slice;
    int status = inflate(zs, Z_NO_FLUSH);
    size_t produced = slice - zs->avail_out;
    n -= produced;
    out = out ? out + produced : NULL;
    in->zs_ended = status == Z_STREAM_END;
    if (status == Z_STREAM_END || (status == Z_BUF_ERROR && zs->avail_in == 0))
      return n > 0 ? TAKE_ENDED : TAKE_OK;
    if (status == Z_NEED_DICT) {
      in->why = "the image data asks for a preset dictionary";
      return TAKE_DAMAGED;
    }
    if (status != Z_OK) {
      gboolean check = zs->msg && strcmp(zs->msg, "incorrect data check") == 0;
      in->why = check ? "the image data's checksum is wrong" : "the image data does not inflate";
      return TAKE_DAMAGED;
    }
  }
  return TAKE_OK;
}

/* ISA-L's damage: zlib from the stream's start to the bytes taken. */
static Take zlib_resume(Inflate *in) {
  in->by_zlib = TRUE;
  in->next_piece = 0;
  memset(&in->zs, 0, sizeof(in->zs));
  if (inflateInit(&in->zs) != Z_OK) {
    in->why = "out of memory for the inflate";
    return TAKE_DAMAGED;
  }
  return zlib_take(in, NULL, in->taken);
}

/* Inflates the next n bytes of the image data to out. */
Take inflate_take(Inflate *in, guchar *out, size_t n) {
  inflate_state *z = &in->z;
  z->next_out = out;
  size_t asked = n, taken_before = in->taken;
  while (n > 0 && !in->by_zlib) {
    if (z->block_state == ISAL_BLOCK_FINISH)
      return TAKE_ENDED;
    /* With no input left, ISA-L may still hold output it inflated ahead:
     * only a call that gives nothing says the data ran out. */
    if (z->avail_in == 0 && in->next_piece < in->idat->size()) {
      const PngIdatRef &piece = (*in->idat)[in->next_piece++];
      pages_drop_before(in, piece.data);
      z->next_in = (uint8_t *)piece.data;
      z->avail_in = piece.length;
      continue;
    }
    /* ISA-L counts output in 32 bits: hand it the bytes in slices. */
    guint32 slice = (guint32)MIN(n, (size_t)1 << 30);
    guint32 in_before = z->avail_in;
    z->avail_out = slice;
    int status = isal_inflate(z);
    size_t produced = slice - z->avail_out;
    if (status < 0) {
      in->taken = taken_before;
      Take resumed = zlib_resume(in);
      if (resumed != TAKE_OK)
        return resumed == TAKE_ENDED ? TAKE_DAMAGED : resumed;
      n = asked;
      break;
    }
    n -= produced;
    in->taken += produced;
    if (status == ISAL_NEED_DICT)
      in->why = "the image data asks for a preset dictionary";
    else if (produced == 0 && z->avail_in == in_before && in_before == 0)
      return TAKE_ENDED;
    else if (produced == 0 && z->avail_in == in_before && z->block_state != ISAL_BLOCK_FINISH)
      in->why = "the image data does not inflate";
    if (!in->why.empty())
      return TAKE_DAMAGED;
  }
  if (n > 0 && in->by_zlib) {
    Take take = zlib_take(in, out + (asked - n), n);
    if (take == TAKE_OK)
      in->taken += n;
    return take;
  }
  return TAKE_OK;
}

/* What the image data holds past the rows, read as libpng reads it: past
 * the stream's end nothing counts; more rows than the image's are inflated
 * to the stream's end, damage there a warning only, but data that stops
 * before that end an error. TRUE for a file libpng takes. */
gboolean inflate_rest(Inflate *in, gboolean *surplus, std::string *why) {
  guchar scratch[32768];
  Take take = inflate_take(in, scratch, 1);
  if (take == TAKE_DAMAGED) {
    *why = in->why;
    return FALSE;
  }
  if (take == TAKE_OK) {
    *surplus = TRUE;
    while ((take = inflate_take(in, scratch, sizeof(scratch))) == TAKE_OK) {
    }
    if (take == TAKE_DAMAGED)
      return TRUE;
  }
  if (in->by_zlib ? in->zs_ended : in->z.block_state == ISAL_BLOCK_FINISH)
    return TRUE;
  *why = "the image data ends early";
  return FALSE;
}
