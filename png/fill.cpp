/* Whether a PNG's image data could be as large as its IHDR says: deflate
 * cannot make more than 1032 bytes of one, so a few kilobytes that declare
 * gigabytes of rows are damage, refused before anything is allocated. */
#include <string.h>

#include "png/png_private.h"

/* Adam7's passes: where each starts and how far apart its pixels are. */
static const struct {
  guint32 x0, y0, dx, dy;
} adam7[7] = { { 0, 0, 8, 8 }, { 4, 0, 8, 8 }, { 0, 4, 4, 8 }, { 2, 0, 4, 4 },
               { 0, 2, 2, 4 }, { 1, 0, 2, 2 }, { 0, 1, 1, 2 } };

gboolean png_rows_fit(guint32 width, guint32 height, guint32 bits_per_pixel, gboolean interlaced,
                      size_t idat_bytes, std::string *why) {
  /* What is left of the most the data could inflate to, taken pass by pass
   * so that no product of the declared sizes can overflow. */
  guint64 left = (guint64)idat_bytes * png_deflate_max_ratio;
  gboolean fits = TRUE;
  for (gint pass = 0; pass < (interlaced ? 7 : 1) && fits; pass++) {
    guint32 x0 = interlaced ? adam7[pass].x0 : 0, dx = interlaced ? adam7[pass].dx : 1;
    guint32 y0 = interlaced ? adam7[pass].y0 : 0, dy = interlaced ? adam7[pass].dy : 1;
    guint64 columns = width > x0 ? ((guint64)width - x0 + dx - 1) / dx : 0;
    guint64 rows = height > y0 ? ((guint64)height - y0 + dy - 1) / dy : 0;
    if (columns == 0 || rows == 0)
      continue;
    guint64 row_bytes = 1 + (columns * bits_per_pixel + 7) / 8;
    fits = rows <= left / row_bytes;
    if (fits)
      left -= rows * row_bytes;
  }
  if (!fits)
    *why = "its " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels need more than its " + std::to_string(idat_bytes) +
           " bytes of image data can inflate to";
  return fits;
}

gboolean png_data_can_fill(const guchar *bytes, size_t length, std::string *why) {
  if (!png_has_signature(bytes, length))
    return TRUE;
  size_t pos = sizeof(png_signature), idat_bytes = 0;
  const guchar *ihdr = NULL;
  while (length - pos >= 12) {
    guint32 chunk_length = png_get_be32(bytes + pos);
    const guchar *type = bytes + pos + 4;
    if (chunk_length > length - pos - 12)
      return TRUE;
    if (memcmp(type, "IHDR", 4) == 0 && chunk_length == 13 && !ihdr)
      ihdr = type + 4;
    else if (memcmp(type, "IDAT", 4) == 0)
      idat_bytes += chunk_length;
    else if (memcmp(type, "IEND", 4) == 0)
      break;
    pos += 12 + (size_t)chunk_length;
  }
  if (!ihdr)
    return TRUE;
  /* Samples a pixel by colour type; an unknown one is the reader's to refuse. */
  static const guint32 samples[7] = { 1, 0, 3, 1, 2, 0, 4 };
  guchar depth = ihdr[8], colour = ihdr[9];
  if (colour > 6 || samples[colour] == 0 || depth == 0 || depth > 16)
    return TRUE;
  return png_rows_fit(png_get_be32(ihdr), png_get_be32(ihdr + 4), samples[colour] * depth,
                      ihdr[12] == 1, idat_bytes, why);
}
