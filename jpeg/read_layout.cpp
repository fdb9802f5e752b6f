/* Where a JPEG file's parts are: the frame and restart interval before the
 * first scan, and the restart markers in a one-scan file's data, which the
 * reader cuts into strips. Only a file as plain as encoders write it is
 * cut; anything unusual is left to one whole-file decode, whose libjpeg
 * then judges it. */
#include <string.h>

#include "jpeg/jpeg_private.h"

guchar jpeg_marker_at(const guchar *bytes, size_t length, size_t *at) {
  if (*at >= length || bytes[*at] != 0xff)
    return 0;
  while (*at + 1 < length && bytes[*at + 1] == 0xff)
    (*at)++;
  return *at + 1 < length ? bytes[*at + 1] : 0;
}

gboolean jpeg_layout_read(const guchar *bytes, size_t length, JpegLayout *layout) {
  memset(layout, 0, sizeof(*layout));
  if (length < 4 || bytes[0] != 0xff || bytes[1] != 0xd8)
    return FALSE;
  size_t at = 2;
  for (;;) {
    guchar marker = jpeg_marker_at(bytes, length, &at);
    if (marker == 0 || marker == 0xd9 || at + 4 > length)
      return FALSE;
    size_t size = (size_t)bytes[at + 2] << 8 | bytes[at + 3];
    if (size < 2 || at + 2 + size > length)
      return FALSE;
    gboolean sof =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof && layout->frame == 0) {
      layout->frame = marker;
      layout->sof_at = at;
    }
    if (marker == 0xdd && size >= 4)
      layout->restart_interval = (guint)bytes[at + 4] << 8 | bytes[at + 5];
    if (marker == 0xda) {
      layout->scan_components = size >= 3 ? bytes[at + 4] : 0;
      layout->data_at = at + 2 + size;
      return layout->frame != 0;
    }
    at += 2 + size;
  }
}

gboolean jpeg_restarts_find(const guchar *bytes, size_t length, size_t data_at, size_t intervals,
                            std::vector<size_t> *markers, size_t *eoi_at) {
  markers->clear();
  /* A marker takes two bytes: what a header declares can't ask for more. */
  markers->reserve(MIN(intervals, length / 2));
  size_t at = data_at;
  for (;;) {
    const guchar *ff = (const guchar *)memchr(bytes + at, 0xff, length - at);
    if (!ff || ff + 1 >= bytes + length)
      return FALSE;
    at = (size_t)(ff - bytes);
    guchar next = ff[1];
    if (next == 0x00) {
      at += 2;
      continue;
    }
    if (next == 0xd9) {
      *eoi_at = at;
      return markers->size() + 1 == intervals;
    }
    if (next != 0xd0 + (markers->size() & 7) || markers->size() + 1 >= intervals)
      return FALSE;
    markers->push_back(at);
    at += 2;
  }
}
