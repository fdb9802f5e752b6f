/* Writing an image file by libvips's savers, in the libvips module: every
 * format our own writers do not write (and PNG or JPEG with libvips's
 * options), the metadata the format holds given from our record, and an
 * alpha JPEG has no place for taken off as libvips's JPEG takes it off. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "host/image/vips/vips_private.h"
#include "host/report/report.h"

/* The drawable's pixels as a libvips image, with the input's metadata that
 * the format holds. */
static VipsImage *vips_image_of(const HostImage *image, gboolean strip, gint holds) {
  VipsImage *wrapped =
      vips_image_new_from_memory(image->pixels, (size_t)image->width * image->height * image->bpp,
                                 image->width, image->height, image->bpp, VIPS_FORMAT_UCHAR);
  if (!wrapped)
    return NULL;
  gboolean grey = image->bpp <= 2;
  /* Some savers write a resolution whatever strip says: make it say nothing
   * of the input. */
  gboolean known = !strip && image->meta.xres > 0 && image->meta.yres > 0;
  double xres = known ? image->meta.xres : 72.0 / 25.4;
  double yres = known ? image->meta.yres : 72.0 / 25.4;
  VipsImage *out = NULL;
  int failed = vips_copy(wrapped, &out, "interpretation",
                         grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, "xres", xres,
                         "yres", yres, NULL);
  g_object_unref(wrapped);
  if (failed)
    return NULL;
  /* Several pages, one under another: the savers that hold pages write each. */
  if (image->meta.page_height > 0)
    vips_image_set_int(out, VIPS_META_PAGE_HEIGHT, image->meta.page_height);
  if (!strip && image->meta.fields)
    fields_to_vips(image->meta.fields, out, holds);
  return out;
}

/* An alpha channel the format has no place for taken off *out: the image
 * put on the background where options ask, else (its every pixel opaque,
 * as format_takes found) just dropped. FALSE, *out released, on failure. */
static gboolean alpha_taken_off(VipsImage **out, const HostImage *image,
                                const SaveOptions *options) {
  VipsImage *next = NULL;
  int failed;
  if (options->flatten) {
    const guint8 *rgb = options->background;
    /* A grey image goes on the colour's grey (Rec. 601 luma). */
    double grey = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
    VipsArrayDouble *background =
        image->bpp == 2 ? vips_array_double_newv(1, grey)
                        : vips_array_double_newv(3, (double)rgb[0], (double)rgb[1], (double)rgb[2]);
    failed = vips_flatten(*out, &next, "background", background, NULL);
    vips_area_unref(VIPS_AREA(background));
  } else {
    failed = vips_extract_band(*out, &next, 0, "n", image->bpp - 1, NULL);
  }
  g_object_unref(*out);
  *out = failed ? NULL : next;
  return !failed;
}

/* image without the alpha JPEG has no place for, taken off as libvips's
 * JPEG has it taken off (alpha_taken_off), into *flat: its pixels libvips's
 * to g_free, its metadata image's, borrowed. FALSE, *flat empty, where
 * libvips fails: its JPEG then writes the image. */
gboolean vips_alpha_off_copy(const HostImage *image, const SaveOptions *options, HostImage *flat) {
  VipsImage *out = vips_image_of(image, TRUE, 0);
  size_t length = 0;
  void *pixels = NULL;
  if (out && alpha_taken_off(&out, image, options))
    pixels = vips_image_write_to_memory(out, &length);
  if (out)
    g_object_unref(out);
  if (!pixels || length != (size_t)image->width * image->height * (image->bpp - 1)) {
    g_free(pixels);
    return FALSE;
  }
  *flat = *image;
  flat->type = image->bpp == 2 ? IMAGE_GRAY : IMAGE_RGB;
  flat->bpp = image->bpp - 1;
  flat->pixels = (guchar *)pixels;
  flat->fd = 0;
  return TRUE;
}

/* Whether a PNG is asked for in 16 bits a sample: libvips's PNG saver
 * writes 8-bit samples as 16 only from beyond their end. */
static gboolean sixteen_bits_asked(const OutputFormat *format, const OutputName &name) {
  gboolean asked = FALSE;
  for (const SaveOption &option : save_options_split(name.options))
    if (option.name == "bitdepth")
      asked = atoi(option.value.c_str()) == 16;
  return asked && strcmp(format->suffix, ".png") == 0;
}

/* *out widened to 16 bits a sample, each 8-bit value v as v * 257, so that
 * 255 stays full; FALSE, *out released, on failure. */
static gboolean widened(VipsImage **out) {
  gboolean grey = vips_image_get_bands(*out) <= 2;
  VipsImage *scaled = NULL, *wide = NULL, *marked = NULL;
  /* Exact in float, then cast: libvips's own RGB16 passes through
   * linear light, which moves values by up to a step of 8 bits. */
  int failed = vips_linear1(*out, &scaled, 257.0, 0.0, NULL) ||
               vips_cast(scaled, &wide, VIPS_FORMAT_USHORT, NULL) ||
               vips_copy(wide, &marked, "interpretation",
                         grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16, NULL);
  if (scaled)
    g_object_unref(scaled);
  if (wide)
    g_object_unref(wide);
  g_object_unref(*out);
  *out = failed ? NULL : marked;
  return !failed;
}

/* libvips tells how far it has computed the image a saver takes: the
 * write's progress where the saver encodes as it computes (streamed); the
 * others take the image whole and then encode it in their library, which
 * tells libvips nothing, so the computing is only the write's start. A
 * splice after the save and the bytes written out take about as long again
 * as a streamed encode. The share of the writing stage the computing is. */
static double computed_share(const OutputFormat *format, gboolean spliced) {
  double share = format->streamed ? 1.0 : 0.05;
  return spliced ? share / 2 : share;
}

static void writing_evaluated(VipsImage *, VipsProgress *progress, double *share) {
  progress_writing_fraction(*share * progress->percent / 100.0);
}

gboolean vips_write_fd(int fd, const HostImage *image, const OutputFormat *format,
                       const OutputName *name, const SaveOptions *options, std::string *error) {
  /* The options we choose come first, so that the user's own override. */
  std::string chosen;
  auto option = [&chosen](const std::string &text) {
    chosen += (chosen.empty() ? "" : ",") + text;
  };
  /* Metadata libvips would rebuild goes into its bytes afterwards, as the
   * input's own bytes (meta_bytes.cpp). */
  Splice splice = options->strip ? SPLICE_NONE : splice_for(format->suffix);
  if (options->strip || splice_strips(splice))
    option("strip");
  gboolean jpeg = strcmp(format->suffix, ".jpg") == 0;
  if (format->lossy || (options->quality > 0 && quality_applies(format, *name)))
    option("Q=" + std::to_string(save_quality(image, options)));
  if (jpeg)
    option(std::string("subsample_mode=") + (save_subsampled(image) ? "on" : "off"));
  if (!name->options.empty())
    option(name->options);
  std::string suffix = std::string(format->suffix) + "[" + chosen + "]";

  VipsImage *out = vips_image_of(image, options->strip, splice_vips_holds(splice, format->holds));
  if (out && alpha_goes(format, image) && !alpha_taken_off(&out, image, options))
    out = NULL;
  if (out && sixteen_bits_asked(format, *name) && !widened(&out))
    out = NULL;
  if (!out) {
    *error = vips_failure();
    return FALSE;
  }
  double share = computed_share(format, splice != SPLICE_NONE);
  vips_image_set_progress(out, TRUE);
  g_signal_connect(out, "eval", G_CALLBACK(writing_evaluated), &share);
  gboolean ok;
  if (splice == SPLICE_NONE) {
    VipsTarget *target = vips_target_new_to_descriptor(fd);
    ok = target && vips_image_write_to_target(out, suffix.c_str(), target, NULL) == 0;
    if (target)
      g_object_unref(target);
    if (!ok)
      *error = vips_failure();
  } else {
    void *bytes = NULL;
    size_t length = 0;
    ok = vips_image_write_to_buffer(out, suffix.c_str(), &bytes, &length, NULL) == 0;
    std::string written, spliced;
    if (!ok)
      *error = vips_failure();
    else
      written.assign((const char *)bytes, length);
    g_free(bytes);
    progress_writing_fraction(share);
    ok = ok && splice_apply(splice, image, written, &spliced, error);
    progress_writing_fraction(share + (1.0 - share) / 2);
    if (ok && !(ok = write_all(fd, spliced.data(), spliced.size())))
      *error = g_strerror(errno);
  }
  g_object_unref(out);
  return ok;
}

gboolean vips_turn(const HostImage *from, gint orientation, void **pixels, gint *width,
                   gint *height, std::string *error) {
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
  *pixels = turned ? vips_image_write_to_memory(turned, &bytes) : NULL;
  if (!*pixels)
    *error = "cannot turn the picture upright: " + vips_failure();
  if (*pixels) {
    *width = vips_image_get_width(turned);
    *height = vips_image_get_height(turned);
  }
  if (turned)
    g_object_unref(turned);
  return *pixels != NULL;
}
