/* The two facts of an EXIF block our own writers need, read without
 * libvips: the orientation and the resolution IFD0 gives, as libvips's
 * EXIF reading gives them. Only a plain IFD0 is read; anything else about
 * those tags (another type, a count, a unit or value out of range, data
 * past the block) is left to libvips, whose reading is the one to agree
 * with. */
#include <string.h>

#include "host/image/metadata/metadata.h"

/* IFD0's tags read, and the TIFF types they must have. */
enum {
  tag_orientation = 0x0112,
  tag_x_resolution = 0x011a,
  tag_y_resolution = 0x011b,
  tag_resolution_unit = 0x0128,
  type_short = 3,
  type_rational = 5
};

/* One entry's value: a SHORT's, or a RATIONAL's quotient; FALSE where it
 * is not one of that type, once, wholly inside the block. */
static gboolean entry_value(const guchar *tiff, size_t length, const guchar *entry, gboolean big,
                            guint32 type, double *value) {
  if (bytes_u16(entry + 2, big) != type || bytes_u32(entry + 4, big) != 1)
    return FALSE;
  if (type == type_short) {
    *value = bytes_u16(entry + 8, big);
    return TRUE;
  }
  size_t at = bytes_u32(entry + 8, big);
  if (at < 8 || at > length || length - at < 8)
    return FALSE;
  guint32 numerator = bytes_u32(tiff + at, big), denominator = bytes_u32(tiff + at + 4, big);
  if (denominator == 0)
    return FALSE;
  *value = (double)numerator / denominator;
  return TRUE;
}

/* The resolution in pixels per millimetre from the three tags' values,
 * their unit (1 none, 2 inches, 3 centimetres) as libvips converts it;
 * FALSE for another unit. */
static gboolean resolution_of(double x, double y, double unit, ExifFacts *facts) {
  if (unit == 2) {
    x /= 25.4;
    y /= 25.4;
  } else if (unit == 3) {
    x /= 10.0;
    y /= 10.0;
  } else if (unit != 1) {
    return FALSE;
  }
  facts->has_resolution = TRUE;
  facts->xres = x;
  facts->yres = y;
  return TRUE;
}

gboolean exif_facts_read(const guchar *data, size_t length, ExifFacts *facts) {
  memset(facts, 0, sizeof(*facts));
  if (length >= 6 && memcmp(data, "Exif\0\0", 6) == 0) {
    data += 6;
    length -= 6;
  }
  /* libvips reads no block larger than 8 MiB. */
  if (length < 8 || length > (size_t)1 << 23 ||
      (memcmp(data, "II*\0", 4) != 0 && memcmp(data, "MM\0*", 4) != 0))
    return FALSE;
  gboolean big = data[0] == 'M';
  size_t ifd = bytes_u32(data + 4, big);
  if (ifd < 8 || ifd > length || length - ifd < 2)
    return FALSE;
  size_t count = bytes_u16(data + ifd, big);
  if ((length - ifd - 2) / 12 < count)
    return FALSE;
  /* Each tag's value, and how often it was met: once is the only case. */
  static const guint32 tags[] = { tag_orientation, tag_x_resolution, tag_y_resolution,
                                  tag_resolution_unit };
  static const guint32 types[] = { type_short, type_rational, type_rational, type_short };
  double values[4] = { 0, 0, 0, 0 };
  gint met[4] = { 0, 0, 0, 0 };
  for (size_t i = 0; i < count; i++) {
    const guchar *entry = data + ifd + 2 + 12 * i;
    for (gint t = 0; t < 4; t++)
      if (bytes_u16(entry, big) == tags[t] &&
          (met[t]++ || !entry_value(data, length, entry, big, types[t], &values[t])))
        return FALSE;
  }
  if (met[0]) {
    if (values[0] < 1 || values[0] > 8)
      return FALSE;
    facts->has_orientation = TRUE;
    facts->orientation = (gint)values[0];
  }
  gint resolution_tags = met[1] + met[2] + met[3];
  if (resolution_tags == 3)
    return resolution_of(values[1], values[2], values[3], facts);
  return resolution_tags == 0;
}
