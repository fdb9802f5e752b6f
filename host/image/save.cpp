/* Writing an image file: PNG by our own writer, every other format (and PNG
 * with libvips's options) by libvips's savers with the metadata the format
 * holds, into a file replaced atomically or standard output. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "host/image/image_private.h"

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
  VipsImage *fields = fields_of(&image->meta);
  if (!strip && fields) {
    gchar **names = vips_image_get_fields(fields);
    for (gint i = 0; names[i]; i++)
      if (field_fits(names[i], holds))
        field_copy(fields, out, names[i]);
    g_strfreev(names);
  }
  return out;
}

static gboolean vips_write_fd(int fd, const HostImage *image, const OutputFormat *format,
                              const OutputName *name, const SaveOptions *options,
                              std::string *error) {
  /* The options we choose come first, so that the user's own override. */
  std::string chosen;
  auto option = [&chosen](const std::string &text) {
    chosen += (chosen.empty() ? "" : ",") + text;
  };
  if (options->strip)
    option("strip");
  if (format->lossy) {
    gint quality = options->quality;
    gboolean from_jpeg = image->meta.jpeg_quality > 0;
    if (quality <= 0)
      quality = from_jpeg ? image->meta.jpeg_quality : default_jpeg_quality;
    option("Q=" + std::to_string(quality));
    if (strcmp(format->suffix, ".jpg") == 0) {
      gboolean subsample = options->quality <= 0 && from_jpeg && image->meta.jpeg_subsampled;
      option(std::string("subsample_mode=") + (subsample ? "on" : "off"));
    }
  }
  if (!name->options.empty())
    option(name->options);
  std::string suffix = std::string(format->suffix) + "[" + chosen + "]";

  VipsImage *out = vips_image_of(image, options->strip, format->holds);
  if (!out) {
    *error = vips_failure();
    return FALSE;
  }
  std::vector<std::string> comments;
  if (strcmp(format->suffix, ".jpg") == 0 && !options->strip)
    comments = jpeg_comments_of(&image->meta);
  gboolean ok;
  if (comments.empty()) {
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
    if (!ok) {
      *error = vips_failure();
    } else {
      std::string jpeg = jpeg_with_comments((const guchar *)bytes, length, comments);
      g_free(bytes);
      ok = write_all(fd, jpeg.data(), jpeg.size());
      if (!ok)
        *error = g_strerror(errno);
    }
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
  return vips_write_fd(fd, image, format, name, options, error);
}

/* One save's content, for atomic_replace to have written. */
typedef struct {
  const HostImage *image;
  const OutputFormat *format;
  const OutputName *name;
  const SaveOptions *options;
} SaveJob;

static gboolean save_job_write(int fd, void *data, std::string *error) {
  const SaveJob *job = (const SaveJob *)data;
  return write_fd(fd, job->image, job->format, job->name, job->options, error);
}

gboolean output_replace(const OutputName &name, ContentWriter write, void *data,
                        std::string *error) {
  std::string why;
  if (name.file == "-") {
    if (!write(STDOUT_FILENO, data, &why)) {
      *error = "cannot write standard output: " + why;
      return FALSE;
    }
    return TRUE;
  }
  if (!atomic_replace(name.file.c_str(), 0666, write, data, &why)) {
    *error = "cannot write " + name.file + ": " + why;
    return FALSE;
  }
  return TRUE;
}

gboolean image_save(const char *output, const HostImage *image, std::string *error,
                    std::string *notice, const SaveOptions *options) {
  static const SaveOptions defaults = {};
  options = options ? options : &defaults;
  image_io_init(NULL);
  OutputName name = output_name_split(output);
  const OutputFormat *format = output_format_for(name, options, error);
  if (!format)
    return FALSE;
  if (!format_takes(format, name, image->type, error))
    return FALSE;
  gint dropped = options->strip ? 0 : meta_kinds(&image->meta) & ~format->holds;
  if (dropped && notice)
    *notice = std::string(format->extension) + " cannot hold " + kinds_named(dropped) +
              " of the input; not written";

  /* Where OUTPUT keeps no orientation, the pixels turn instead. */
  HostImage upright = {};
  std::string turned;
  if (upright_needed(image, format, options, &turned)) {
    if (!image_upright_copy(image, &upright, error))
      return FALSE;
    image = &upright;
    if (notice)
      *notice += (notice->empty() ? "" : "; ") + turned;
  }
  SaveJob job = { image, format, &name, options };
  gboolean saved = output_replace(name, save_job_write, &job, error);
  image_free(&upright);
  return saved;
}

void image_save_interrupts_install(void) {
  atomic_replace_interrupts_install();
}
