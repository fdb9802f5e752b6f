/* A WebP file's RIFF container rebuilt around the picture libvips encoded:
 * the extended header whose flags say what follows, then the ICC profile,
 * the picture's own chunks, and the EXIF and XMP blocks as they came. */
#include <string.h>

#include "host/image/metadata/metadata.h"

/* Appends a chunk: its name, its size, its bytes, padded to even. */
static void chunk_append(std::string *out, const char *name, const std::string &data) {
  guchar size[4];
  bytes_put_u32(size, (guint32)data.size(), FALSE);
  out->append(name, 4);
  out->append((const char *)size, 4);
  out->append(data);
  if (data.size() & 1)
    out->push_back('\0');
}

/* The 24-bit numbers of VP8X, little-endian. */
static void put_u24(std::string *out, guint32 value) {
  for (int i = 0; i < 3; i++)
    out->push_back((char)(value >> (8 * i)));
}

gboolean webp_splice(const ImageMeta *meta, gboolean alpha, const std::string &written,
                     std::string *out, std::string *error) {
  const guchar *file = (const guchar *)written.data();
  if (written.size() < 12 || memcmp(file, "RIFF", 4) != 0 || memcmp(file + 8, "WEBP", 4) != 0) {
    *error = "the WebP encoder wrote no WebP file";
    return FALSE;
  }
  /* The picture's own chunks, as the encoder wrote them; its header (if it
   * wrote one) is made again with the flags of what is added, and any
   * metadata it wrote of its own gives way to the input's. */
  std::string picture;
  guint32 width = 0, height = 0;
  for (size_t at = 12; at + 8 <= written.size();) {
    size_t size = bytes_u32(file + at + 4, FALSE), padded = size + (size & 1);
    if (size > written.size() - at - 8)
      break;
    gboolean metadata = memcmp(file + at, "ICCP", 4) == 0 || memcmp(file + at, "EXIF", 4) == 0 ||
                        memcmp(file + at, "XMP ", 4) == 0;
    if (memcmp(file + at, "VP8X", 4) == 0 && size >= 10) {
      alpha = alpha || (file[at + 8] & 0x10);
      width = (file[at + 12] | file[at + 13] << 8 | file[at + 14] << 16) + 1;
      height = (file[at + 15] | file[at + 16] << 8 | file[at + 17] << 16) + 1;
    } else if (!metadata) {
      picture.append(written, at, 8 + MIN(padded, written.size() - at - 8));
    }
    at += 8 + padded;
  }
  if (!width && !picture.empty()) {
    /* A simple file: the size from the bitstream's header. */
    const guchar *data = (const guchar *)picture.data() + 8;
    gboolean lossless = picture.compare(0, 4, "VP8L") == 0;
    if (lossless && picture.size() >= 13) {
      guint32 bits = bytes_u32(data + 1, FALSE);
      width = (bits & 0x3fff) + 1;
      height = ((bits >> 14) & 0x3fff) + 1;
      alpha = alpha || (bits >> 28 & 1);
    } else if (!lossless && picture.size() >= 18) {
      width = bytes_u16(data + 6, FALSE) & 0x3fff;
      height = bytes_u16(data + 8, FALSE) & 0x3fff;
    }
  }
  std::string icc, exif, xmp;
  gboolean has_icc = meta_block(meta, BLOCK_ICC, &icc);
  gboolean has_exif = meta_block(meta, BLOCK_EXIF, &exif);
  gboolean has_xmp = meta_block(meta, BLOCK_XMP, &xmp);
  if (!has_icc && !has_exif && !has_xmp) {
    *out = written; /* nothing to add: the file stays as simple as written */
    return TRUE;
  }
  std::string header;
  header.push_back((char)((has_icc ? 0x20 : 0) | (alpha ? 0x10 : 0) | (has_exif ? 0x08 : 0) |
                          (has_xmp ? 0x04 : 0)));
  header.append(3, '\0');
  put_u24(&header, width - 1);
  put_u24(&header, height - 1);
  std::string body("WEBP");
  chunk_append(&body, "VP8X", header);
  if (has_icc)
    chunk_append(&body, "ICCP", icc);
  body += picture;
  if (has_exif)
    chunk_append(&body, "EXIF", exif);
  if (has_xmp)
    chunk_append(&body, "XMP ", xmp);
  guchar size[4];
  bytes_put_u32(size, (guint32)body.size(), FALSE);
  *out = std::string("RIFF") + std::string((const char *)size, 4) + body;
  return TRUE;
}
