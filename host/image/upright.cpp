/* Pixels turned upright where the file written cannot say how to show
 * them: a photo stored sideways with its Exif orientation shows sideways
 * once the orientation is gone (--strip, GIF, PPM), unless the pixels turn. */
#include <string.h>

#include "host/image/vips_private.h"

/* The orientation the input gave its pixels, 1 to 8; 1 for none. */
static gint orientation_of(const HostImage *image) {
  int orientation = 1;
  if (!field_int(image->meta.fields, FIELD_ORIENTATION, &orientation))
    return 1;
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

gboolean upright_needed(const HostImage *image, const OutputFormat *format,
                        const SaveOptions *options, std::string *why) {
  if (orientation_of(image) == 1)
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
  gint orientation = orientation_of(from);
  VipsImage *wrapped = vips_image_new_from_memory(from->pixels, image_bytes(from), from->width,
                                                  from->height, from->bpp, VIPS_FORMAT_UCHAR);
  VipsImage *turned = NULL;
  if (wrapped) {
    vips_image_set_int(wrapped, VIPS_META_ORIENTATION, orientation);
    if (vips_autorot(wrapped, &turned, NULL) != 0)
      turned = NULL;
    g_object_unref(wrapped);
  }
  size_t bytes = 0;
  void *pixels = turned ? vips_image_write_to_memory(turned, &bytes) : NULL;
  gboolean ok = pixels != NULL;
  if (!ok)
    *error = "cannot turn the picture upright: " + vips_failure();
  else
    ok = image_alloc(to, from->type, vips_image_get_width(turned), vips_image_get_height(turned),
                     error);
  if (ok) {
    memcpy(to->pixels, pixels, MIN(bytes, image_bytes(to)));
    meta_turned(&from->meta, orientation >= 5, &to->meta);
  }
  g_free(pixels);
  if (turned)
    g_object_unref(turned);
  return ok;
}
