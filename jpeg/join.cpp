/* The JPEG writer's strips made one file: each strip is a whole baseline
 * JPEG with a restart marker every MCU row, so the joined file needs only
 * the first one's headers, an RST between strips and the markers renumbered. */
#include <errno.h>
#include <string.h>

#include <vector>

#include "jpeg/jpeg_private.h"

gboolean jpeg_strip_parse(const JpegStrip *strip, size_t *data_at, size_t *height_at) {
  const unsigned char *bytes = strip->bytes;
  size_t length = strip->length, at = 2;
  *height_at = 0;
  if (length < 6 || bytes[0] != 0xff || bytes[1] != 0xd8 || bytes[length - 2] != 0xff ||
      bytes[length - 1] != 0xd9)
    return FALSE;
  while (at + 4 <= length && bytes[at] == 0xff) {
    unsigned char marker = bytes[at + 1];
    size_t size = (size_t)bytes[at + 2] << 8 | bytes[at + 3];
    if (size < 2 || at + 2 + size > length - 2)
      return FALSE;
    if (marker == 0xc0 && size >= 8)
      *height_at = at + 5;
    if (marker == 0xda) {
      *data_at = at + 2 + size;
      return *height_at != 0;
    }
    at += 2 + size;
  }
  return FALSE;
}

/* The data of a strip whose first MCU row is first_row, its RSTn markers
 * renumbered for where they stand in the file: the marker before MCU row r
 * is RST((r - 1) mod 8). A 0xFF in entropy-coded data is followed by 0x00
 * or a marker, so every 0xFF 0xD0..0xD7 is a restart marker. */
static void markers_renumber(unsigned char *data, size_t length, gint first_row) {
  gint row = first_row;
  unsigned char *end = data + length;
  for (unsigned char *at = data; at + 1 < end; at++) {
    at = (unsigned char *)memchr(at, 0xff, (size_t)(end - 1 - at));
    if (!at)
      break;
    if ((at[1] & 0xf8) != 0xd0)
      continue;
    row++;
    at[1] = (unsigned char)(0xd0 + ((row - 1) & 7));
    at++;
  }
}

gboolean jpeg_strip_renumber(JpegStrip *strip) {
  size_t data_at, height_at;
  if (!jpeg_strip_parse(strip, &data_at, &height_at))
    return FALSE;
  markers_renumber(strip->bytes + data_at, strip->length - 2 - data_at, strip->first_row);
  return TRUE;
}

gboolean jpeg_strips_join(const JpegStrip *strips, size_t count, gint height, JpegWriteFn sink,
                          void *user, std::string *error) {
  std::vector<size_t> data_at(count);
  size_t height_at = 0;
  for (size_t i = 0; i < count; i++) {
    if (!jpeg_strip_parse(&strips[i], &data_at[i], &height_at)) {
      *error = "the JPEG encoder wrote a strip that does not parse";
      return FALSE;
    }
  }
  const JpegStrip *first = &strips[0];
  first->bytes[height_at] = (unsigned char)(height >> 8);
  first->bytes[height_at + 1] = (unsigned char)height;
  static const unsigned char eoi[2] = { 0xff, 0xd9 };
  gboolean ok = sink(user, first->bytes, data_at[0]);
  for (size_t i = 0; ok && i < count; i++) {
    const JpegStrip *strip = &strips[i];
    unsigned char *data = strip->bytes + data_at[i];
    size_t length = strip->length - 2 - data_at[i];
    if (i > 0) {
      unsigned char rst[2] = { 0xff, (unsigned char)(0xd0 + ((strip->first_row - 1) & 7)) };
      ok = sink(user, rst, 2);
    }
    ok = ok && sink(user, data, length);
  }
  ok = ok && sink(user, eoi, 2);
  if (!ok)
    *error = std::string(jpeg_strerror(JPEG_WRITE_FAILED)) + ": " + g_strerror(errno);
  return ok;
}
