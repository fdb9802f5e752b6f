/* What reading and writing share: the result texts, the one PNG signature,
 * the chunk CRC, big-endian fields and the keyword rule, so that the reader
 * checks by the very rules the writer writes by. */
#include "png/png_private.h"

#include <string.h>

#include <isa-l/crc.h>

const guchar png_signature[8] = { 137, 80, 78, 71, 13, 10, 26, 10 };

const char *png_strerror(PngResult result) {
  switch (result) {
  case PNG_OK: return "no error";
  case PNG_NOT_HANDLED: return "a PNG this reader does not decode";
  case PNG_DAMAGED: return "damaged PNG file";
  case PNG_INVALID: return "an image or chunk a PNG file can't hold";
  case PNG_WRITE_FAILED: return "can't write the PNG file";
  }
  return "unknown PNG result";
}

gboolean png_has_signature(const guchar *bytes, size_t length) {
  return length >= sizeof(png_signature) &&
         memcmp(bytes, png_signature, sizeof(png_signature)) == 0;
}

/* The PNG CRC is the gzip one; ISA-L's folds with carry-less multiplies. */
guint32 png_crc(guint32 crc, const guchar *bytes, size_t length) {
  return crc32_gzip_refl(crc, bytes, length);
}

guint32 png_get_be32(const guchar *p) {
  return ((guint32)p[0] << 24) | ((guint32)p[1] << 16) | ((guint32)p[2] << 8) | p[3];
}

void png_put_be32(guchar *p, guint32 value) {
  p[0] = (guchar)(value >> 24);
  p[1] = (guchar)(value >> 16);
  p[2] = (guchar)(value >> 8);
  p[3] = (guchar)value;
}

gboolean png_keyword_length_ok(size_t length) {
  return length >= 1 && length <= png_keyword_max;
}

gboolean png_keyword_check(const guchar *keyword, size_t length, std::string *error) {
  if (!png_keyword_length_ok(length)) {
    *error = "a PNG keyword must have 1 to " + std::to_string(png_keyword_max) + " characters";
    return FALSE;
  }
  for (size_t i = 0; i < length; i++) {
    guchar c = keyword[i];
    if (!((c >= 32 && c <= 126) || c >= 161)) {
      *error = "a PNG keyword holds printable Latin-1 characters only";
      return FALSE;
    }
    if (c == ' ' && (i == 0 || i == length - 1 || keyword[i - 1] == ' ')) {
      *error = "a PNG keyword has no leading, trailing or doubled spaces";
      return FALSE;
    }
  }
  return TRUE;
}
