/* Writing an image file: PNG and JPEG by our own writers, every other
 * format (and PNG or JPEG with libvips's options) by libvips's savers with
 * the metadata the format holds, into a file replaced atomically or
 * standard output. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host/image/vips_private.h"

static const int default_jpeg_quality = 92;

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

/* The quality a lossy format is written at: --quality's, else the input
 * JPEG's estimate, else libvips's usual 92. [Q=] overrides it. */
static gint quality_chosen(const HostImage *image, const SaveOptions *options) {
  if (options->quality > 0)
    return options->quality;
  return image->meta.jpeg_quality > 0 ? image->meta.jpeg_quality : default_jpeg_quality;
}

/* A quality given changes the quality only, however it is given: the
 * subsampling is the input's, on or off (libvips writes 4:2:0 for every
 * kind of it, our writer the input's kind), and off for what was no JPEG. */
static gboolean subsampled(const HostImage *image) {
  return image->meta.jpeg_quality > 0 && image->meta.jpeg_subsampled;
}

/* Our own JPEG writer takes, of the bracket options, Q alone (which sets
 * *quality and *given); anything else is libvips's. FALSE, nothing
 * written, where it does not take them. */
static gboolean own_jpeg_takes(const OutputName *name, gint *quality, gboolean *given) {
  for (const SaveOption &option : save_options_split(name->options)) {
    if (option.name != "Q" || !option.has_value)
      return FALSE;
    *quality = atoi(option.value.c_str());
    *given = TRUE;
  }
  return *quality >= 1 && *quality <= 100;
}

/* image without the alpha JPEG has no place for, taken off as libvips's
 * JPEG has it taken off (alpha_taken_off), into *flat: its pixels libvips's
 * to g_free, its metadata image's, borrowed. FALSE, *flat empty, where
 * libvips fails: its JPEG then writes the image. */
static gboolean alpha_off_copy(const HostImage *image, const SaveOptions *options,
                               HostImage *flat) {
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

static gboolean vips_write_fd(int fd, const HostImage *image, const OutputFormat *format,
                              const OutputName *name, const SaveOptions *options,
                              std::string *error) {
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
    option("Q=" + std::to_string(quality_chosen(image, options)));
  if (jpeg)
    option(std::string("subsample_mode=") + (subsampled(image) ? "on" : "off"));
  if (!name->options.empty())
    option(name->options);
  std::string suffix = std::string(format->suffix) + "[" + chosen + "]";

  VipsImage *out = vips_image_of(image, options->strip, splice_vips_holds(splice, format->holds));
  if (out && alpha_goes(format, image) && !alpha_taken_off(&out, image, options))
    out = NULL;
  if (!out) {
    *error = vips_failure();
    return FALSE;
  }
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
    ok = ok && splice_apply(splice, image, written, &spliced, error);
    if (ok && !(ok = write_all(fd, spliced.data(), spliced.size())))
      *error = g_strerror(errno);
  }
  g_object_unref(out);
  return ok;
}

static gboolean write_fd(int fd, const HostImage *image, const OutputFormat *format,
                         const OutputName *name, const SaveOptions *options, std::string *error) {
  /* Our own PNG writer takes no libvips options; given any, libvips's
   * saver does what they ask. */
  if (strcmp(format->suffix, ".png") == 0 && name->options.empty())
    return png_write_fd(fd, image, options->strip, error);
  /* Without a quality given, a JPEG from a JPEG is written with the
   * input's own tables, the quality estimate being only their nearest. */
  gint quality = quality_chosen(image, options);
  gboolean given = options->quality > 0;
  if (strcmp(format->suffix, ".jpg") == 0 && own_jpeg_takes(name, &quality, &given)) {
    HostImage flat = {};
    const HostImage *taken = image;
    if (alpha_goes(format, image) && alpha_off_copy(image, options, &flat))
      taken = &flat;
    gboolean ours = jpeg_writer_takes(taken), strip = options->strip;
    gboolean ok =
        ours && jpeg_write_fd(fd, taken, quality, subsampled(image), !given, strip, error);
    g_free(flat.pixels);
    if (ours)
      return ok;
  }
  return vips_write_fd(fd, image, format, name, options, error);
}

ImageStrips *image_strips_begin(const char *output, const HostImage *image,
                                const SaveOptions *options) {
  static const SaveOptions defaults = {};
  options = options ? options : &defaults;
  image_io_init(NULL);
  OutputName name;
  std::string error, turned;
  /* Without the image: what format_takes would look at is its pixels. */
  const OutputFormat *format = output_checked(output, options, NULL, &name, &error, NULL);
  if (!format || upright_needed(image, format, options, &turned) || alpha_goes(format, image))
    return NULL;
  ImageStrips strips = { NULL, NULL, options->strip };
  gint quality = quality_chosen(image, options);
  gboolean given = options->quality > 0;
  if (strcmp(format->suffix, ".png") == 0 && name.options.empty())
    strips.png = png_strips_for(image, options->strip, &error);
  else if (strcmp(format->suffix, ".jpg") == 0 && own_jpeg_takes(&name, &quality, &given) &&
           jpeg_writer_takes(image))
    strips.jpeg = jpeg_strips_for(image, quality, subsampled(image), !given, &error);
  if (!strips.png && !strips.jpeg)
    return NULL;
  return (ImageStrips *)g_memdup2(&strips, sizeof(strips));
}

/* One save's content, for atomic_replace to have written. */
typedef struct {
  const HostImage *image;
  const OutputFormat *format;
  const OutputName *name;
  const SaveOptions *options;
  ImageStrips *strips; /* the pieces made before, if any */
} SaveJob;

static gboolean save_job_write(int fd, void *data, std::string *error) {
  const SaveJob *job = (const SaveJob *)data;
  if (job->strips)
    return image_strips_write_fd(fd, job->strips, job->image, error);
  return write_fd(fd, job->image, job->format, job->name, job->options, error);
}

/* The warnings of a save that goes ahead, a line each, naming OUTPUT as
 * shown: options that do nothing for the format, then what of the input's
 * metadata the format has no place for. */
static std::string save_notice(const std::string &shown, const OutputFormat *format,
                               const std::string &ignored, const std::string &dropped) {
  std::string notice;
  gchar **lines = g_strsplit(ignored.c_str(), "\n", -1);
  for (gchar **line = lines; *line; line++)
    if (**line)
      notice += (notice.empty() ? "" : "\n") + shown + ": " + *line;
  g_strfreev(lines);
  if (!dropped.empty()) {
    gboolean one = dropped.find(", ") == std::string::npos;
    notice += (notice.empty() ? "" : "\n") + shown + " written without " + dropped + " (" +
              format->extension + " has no place for " + (one ? "it" : "them") + ")";
  }
  return notice;
}

gboolean output_replace(const OutputName &name, ContentWriter write, void *data,
                        std::string *error) {
  std::string why;
  if (name.file == "-") {
    if (!write(STDOUT_FILENO, data, &why)) {
      *error = "standard output: not written: " + why;
      return FALSE;
    }
    return TRUE;
  }
  if (!atomic_replace(name.file.c_str(), 0666, write, data, &why)) {
    *error = name.file + ": not written: " + why;
    return FALSE;
  }
  return TRUE;
}

/* image_save, with the strips begun for it if any. */
static gboolean save_made(const char *output, const HostImage *image, std::string *error,
                          std::string *notice, const SaveOptions *options, ImageStrips *strips) {
  static const SaveOptions defaults = {};
  options = options ? options : &defaults;
  image_io_init(NULL);
  OutputName name;
  std::string ignored;
  const OutputFormat *format = output_checked(output, options, image, &name, error, &ignored);
  if (!format)
    return FALSE;
  std::string dropped = options->strip ? "" : meta_lost_named(&image->meta, format->holds);
  if (notice)
    *notice =
        save_notice(name.file == "-" ? "standard output" : name.file, format, ignored, dropped);

  /* Where OUTPUT keeps no orientation, the pixels turn instead. */
  HostImage upright = {};
  std::string turned;
  if (upright_needed(image, format, options, &turned)) {
    if (!image_upright_copy(image, &upright, error))
      return FALSE;
    image = &upright;
    if (notice)
      *notice += (notice->empty() ? "" : "\n") +
                 (name.file == "-" ? std::string("standard output") : name.file) + ": " + turned;
  }
  SaveJob job = { image, format, &name, options, upright.pixels ? NULL : strips };
  gboolean saved = output_replace(name, save_job_write, &job, error);
  image_free(&upright);
  return saved;
}

gboolean image_save(const char *output, const HostImage *image, std::string *error,
                    std::string *notice, const SaveOptions *options) {
  return save_made(output, image, error, notice, options, NULL);
}

gboolean image_strips_save(ImageStrips *strips, const char *output, const HostImage *image,
                           std::string *error, std::string *notice, const SaveOptions *options) {
  return save_made(output, image, error, notice, options, strips);
}
