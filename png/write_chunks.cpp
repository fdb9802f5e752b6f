/* The PNG writer's chunk builders: each turns the caller's metadata into
 * one ancillary chunk's data, held to the rules (the keyword rule among
 * them) that readers of the file will hold it to. */
#include <string.h>

#include <zlib.h>

#include "png/png_private.h"

static gboolean check_keyword(const char *keyword, std::string *error) {
  return png_keyword_check((const guchar *)keyword, keyword ? strlen(keyword) : 0, error);
}

static void set_type(PngChunk *chunk, const char *type) {
  memcpy(chunk->type, type, 5);
}

gboolean png_chunk_iccp(const char *name, const guchar *profile, size_t length, PngChunk *out,
                        std::string *error) {
  if (!check_keyword(name, error))
    return FALSE;
  if (length == 0 || length > (size_t)G_MAXINT32) {
    *error = "an ICC profile must have 1 byte to 2 GiB";
    return FALSE;
  }
  uLongf bound = compressBound((uLong)length);
  std::string data(name);
  data.push_back('\0');
  data.push_back('\0'); /* compression method: zlib */
  size_t head = data.size();
  data.resize(head + bound);
  int status = compress2((Bytef *)&data[head], &bound, profile, (uLong)length, Z_BEST_COMPRESSION);
  if (status != Z_OK) {
    *error = "can't compress the ICC profile";
    return FALSE;
  }
  data.resize(head + bound);
  set_type(out, "iCCP");
  out->data = std::move(data);
  return TRUE;
}

gboolean png_chunk_exif(const guchar *exif, size_t length, PngChunk *out, std::string *error) {
  static const guchar app1_header[6] = { 'E', 'x', 'i', 'f', 0, 0 };
  if (length >= 6 && memcmp(exif, app1_header, 6) == 0) {
    exif += 6;
    length -= 6;
  }
  if (length < 8 || !((exif[0] == 'I' && exif[1] == 'I') || (exif[0] == 'M' && exif[1] == 'M'))) {
    *error = "EXIF data must start with a TIFF header (II or MM)";
    return FALSE;
  }
  if (length > (size_t)G_MAXINT32) {
    *error = "EXIF data over 2 GiB";
    return FALSE;
  }
  set_type(out, "eXIf");
  out->data.assign((const char *)exif, length);
  return TRUE;
}

gboolean png_chunk_text(const char *keyword, const std::string &latin1, PngChunk *out,
                        std::string *error) {
  if (!check_keyword(keyword, error))
    return FALSE;
  if (latin1.find('\0') != std::string::npos) {
    *error = "PNG text holds no NUL bytes";
    return FALSE;
  }
  if (latin1.size() > (size_t)G_MAXINT32 - 80) {
    *error = "PNG text over 2 GiB";
    return FALSE;
  }
  set_type(out, "tEXt");
  out->data = std::string(keyword) + '\0' + latin1;
  return TRUE;
}

gboolean png_chunk_itxt(const char *keyword, const std::string &utf8, PngChunk *out,
                        std::string *error) {
  if (!check_keyword(keyword, error))
    return FALSE;
  if (utf8.size() > (size_t)G_MAXINT32 - 84) {
    *error = "PNG text over 2 GiB";
    return FALSE;
  }
  /* With a length, g_utf8_validate also refuses NUL bytes, which iTXt
   * text may not hold. */
  if (!utf8.empty() && !g_utf8_validate(utf8.data(), (gssize)utf8.size(), NULL)) {
    *error = "iTXt text must be UTF-8 without NUL bytes";
    return FALSE;
  }
  std::string data(keyword);
  /* The keyword's NUL, no compression, method 0, empty language tag and
   * translated keyword, each ended by NUL. */
  static const char fields[5] = { 0, 0, 0, 0, 0 };
  data.append(fields, 5);
  data += utf8;
  set_type(out, "iTXt");
  out->data = std::move(data);
  return TRUE;
}

gboolean png_chunk_xmp(const std::string &xmp, PngChunk *out, std::string *error) {
  return png_chunk_itxt("XML:com.adobe.xmp", xmp, out, error);
}

void png_chunk_phys(guint32 x_pixels_per_metre, guint32 y_pixels_per_metre, PngChunk *out) {
  guchar data[9];
  png_put_be32(data, x_pixels_per_metre);
  png_put_be32(data + 4, y_pixels_per_metre);
  data[8] = 1; /* unit: metre */
  set_type(out, "pHYs");
  out->data.assign((const char *)data, 9);
}
