/* EXIF put into a HEIF or AVIF file as the input's own bytes: libvips's
 * HEIF saver writes an Exif item that libexif rebuilt (its maker note
 * lost); that item is pointed at the input's block instead, added at the
 * file's end in a box of its own, so that no other offset moves. */
#include <string.h>

#include "host/image/metadata/metadata.h"

/* A big-endian number of size bytes (0 to 8) at at. */
static guint64 be_read(const guchar *at, int size) {
  guint64 value = 0;
  for (int i = 0; i < size; i++)
    value = value << 8 | at[i];
  return value;
}

static void be_write(guchar *at, int size, guint64 value) {
  for (int i = size - 1; i >= 0; i--, value >>= 8)
    at[i] = (guchar)value;
}

/* The box of type inside [at, end) of file, its content after the header
 * in *content and *content_end; FALSE where there is none. */
static gboolean box_find(const guchar *file, size_t at, size_t end, const char *type,
                         size_t *content, size_t *content_end) {
  while (at + 8 <= end) {
    guint64 size = be_read(file + at, 4);
    size_t header = 8;
    if (size == 1 && at + 16 <= end) {
      size = be_read(file + at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at)
      return FALSE;
    if (memcmp(file + at + 4, type, 4) == 0) {
      *content = at + header;
      *content_end = at + size;
      return TRUE;
    }
    at += size;
  }
  return FALSE;
}

/* The ID of the item of type Exif in the iinf box's content; 0 for none. */
static guint32 exif_item(const guchar *file, size_t at, size_t end) {
  if (at + 6 > end)
    return 0;
  at += file[at] == 0 ? 6 : 8; /* the full box's header and entry count */
  size_t content = 0, content_end = 0;
  while (box_find(file, at, end, "infe", &content, &content_end)) {
    int version = file[content];
    size_t id_size = version >= 3 ? 4 : 2;
    if (version >= 2 && content + 4 + id_size + 6 <= content_end &&
        memcmp(file + content + 4 + id_size + 2, "Exif", 4) == 0)
      return (guint32)be_read(file + content + 4, (int)id_size);
    at = content_end;
  }
  return 0;
}

/* Where the one extent of item's location is: its offset field and its
 * length field, their sizes, and the item's base offset. */
typedef struct {
  size_t offset_at, length_at;
  int offset_size, length_size;
  guint64 base;
} Extent;

static gboolean extent_find(const guchar *file, size_t at, size_t end, guint32 item,
                            Extent *extent) {
  if (at + 8 > end)
    return FALSE;
  int version = file[at];
  int offset_size = file[at + 4] >> 4, length_size = file[at + 4] & 15;
  int base_size = file[at + 5] >> 4, index_size = version >= 1 ? file[at + 5] & 15 : 0;
  int id_size = version >= 2 ? 4 : 2;
  guint64 count = be_read(file + at + 6, id_size);
  at += 6 + id_size;
  for (guint64 i = 0; i < count; i++) {
    size_t fixed = id_size + (version >= 1 ? 2 : 0) + 2 + base_size + 2;
    if (at + fixed > end)
      return FALSE;
    guint32 id = (guint32)be_read(file + at, id_size);
    gboolean in_file = version == 0 || (file[at + id_size + 1] & 15) == 0;
    guint64 base = be_read(file + at + fixed - 2 - base_size, base_size);
    guint64 extents = be_read(file + at + fixed - 2, 2);
    size_t each = index_size + offset_size + length_size;
    at += fixed;
    if (at + extents * each > end)
      return FALSE;
    if (id == item) {
      *extent = { at + index_size, at + index_size + offset_size, offset_size, length_size, base };
      return in_file && extents == 1 && offset_size >= 4 && length_size >= 4;
    }
    at += extents * each;
  }
  return FALSE;
}

gboolean heif_splice(const ImageMeta *meta, const std::string &written, std::string *out,
                     std::string *error) {
  *out = written;
  std::string exif;
  if (!meta_block(meta, BLOCK_EXIF, &exif))
    return TRUE;
  guchar *file = (guchar *)&(*out)[0];
  size_t meta_at = 0, meta_end = 0, iinf = 0, iinf_end = 0, iloc = 0, iloc_end = 0;
  Extent extent = {};
  guint32 item = 0;
  if (!box_find(file, 0, out->size(), "meta", &meta_at, &meta_end) ||
      !box_find(file, meta_at + 4, meta_end, "iinf", &iinf, &iinf_end) ||
      !box_find(file, meta_at + 4, meta_end, "iloc", &iloc, &iloc_end) ||
      !(item = exif_item(file, iinf, iinf_end)) ||
      !extent_find(file, iloc, iloc_end, item, &extent)) {
    *error = "the HEIF encoder wrote no Exif item to put the EXIF in";
    return FALSE;
  }
  /* The rebuilt block's bytes are cleared: nothing points at them now. */
  guint64 old_at = extent.base + be_read(file + extent.offset_at, extent.offset_size);
  guint64 old_length = be_read(file + extent.length_at, extent.length_size);
  if (old_at <= out->size() && old_length <= out->size() - old_at)
    memset(file + old_at, 0, old_length);
  guint64 data_at = out->size() + 8;
  be_write(file + extent.offset_at, extent.offset_size, data_at - extent.base);
  be_write(file + extent.length_at, extent.length_size, 4 + exif.size());
  guchar header[12] = { 0, 0, 0, 0, 'm', 'd', 'a', 't', 0, 0, 0, 0 };
  be_write(header, 4, 12 + exif.size());
  out->append((const char *)header, sizeof(header));
  out->append(exif);
  return TRUE;
}
