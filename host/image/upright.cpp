/* Pixels turned upright where the file written cannot say how to show
 * them: a photo stored sideways with its Exif orientation shows sideways
 * once the orientation is gone (--strip, GIF, PPM), unless the pixels turn;
 * and a rectangle of the picture as shown found in the stored pixels. */
#include <string.h>

#include "host/image/metadata/metadata.h"
#include "host/image/vips_module.h"

gint image_orientation(const HostImage *image) {
  int orientation = 1;
  if (!field_int(image->meta.fields, FIELD_ORIENTATION, &orientation))
    return 1;
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

gboolean upright_needed(const HostImage *image, const OutputFormat *format,
                        const SaveOptions *options, std::string *why) {
  if (image_orientation(image) == 1)
    return FALSE;
  /* libvips's TIFF saver writes the orientation as the TIFF tag. */
  gboolean kept = (format->holds & holds_exif) || strcmp(format->suffix, ".tif") == 0;
  if (options->strip)
    *why = "rotated upright: --strip drops the orientation";
  else if (!kept)
    *why =
        std::string("rotated upright: ") + format->extension + " has no place for the orientation";
  else
    return FALSE;
  return TRUE;
}

/* The metadata of a picture turned: the orientation is the stored one now,
 * and a quarter turn swaps the two resolutions. */
static void meta_turned(const ImageMeta *from, gboolean quarter, ImageMeta *to) {
  *to = *from;
  to->fields = NULL;
  if (quarter) {
    to->xres = from->yres;
    to->yres = from->xres;
  }
  to->fields = fields_dup(from->fields);
  if (to->fields)
    field_set_int(to->fields, FIELD_ORIENTATION, 1);
}

gboolean image_upright_copy(const HostImage *from, HostImage *to, std::string *error) {
  memset(to, 0, sizeof(*to));
  gint orientation = image_orientation(from);
  const VipsCalls *vips = vips_calls(error);
  void *pixels = NULL;
  gint width = 0, height = 0;
  gboolean ok = vips && vips->turn(from, orientation, &pixels, &width, &height, error);
  if (ok)
    ok = image_alloc(to, from->type, width, height, error);
  if (ok) {
    memcpy(to->pixels, pixels, image_bytes(to));
    meta_turned(&from->meta, orientation >= 5, &to->meta);
  }
  g_free(pixels);
  return ok;
}

void image_rect_stored(const HostImage *image, const gint shown[4], gint stored[4]) {
  gint64 x = shown[0], y = shown[1], w = shown[2], h = shown[3];
  gint64 width = image->width, height = image->height;
  /* Where the shown rectangle's columns and rows lie in the stored pixels:
   * each orientation is a mirror, a turn or both, so a rectangle stays one. */
  gint64 sx, sy, sw = w, sh = h;
  switch (image_orientation(image)) {
  case 2: sx = width - x - w, sy = y; break;
  case 3: sx = width - x - w, sy = height - y - h; break;
  case 4: sx = x, sy = height - y - h; break;
  case 5: sx = y, sy = x, sw = h, sh = w; break;
  case 6: sx = y, sy = height - x - w, sw = h, sh = w; break;
  case 7: sx = width - y - h, sy = height - x - w, sw = h, sh = w; break;
  case 8: sx = width - y - h, sy = x, sw = h, sh = w; break;
  default: sx = x, sy = y;
  }
  stored[0] = (gint)CLAMP(sx, G_MININT32, G_MAXINT32);
  stored[1] = (gint)CLAMP(sy, G_MININT32, G_MAXINT32);
  stored[2] = (gint)sw;
  stored[3] = (gint)sh;
}
