/* Writing an image file: PNG and JPEG by our own writers, every other
 * format (and PNG or JPEG with libvips's options) by libvips's savers with
 * the metadata the format holds, into a file replaced atomically or
 * standard output. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host/image/files/files.h"
#include "host/image/vips_module.h"

static const int default_jpeg_quality = 92;

/* The quality a lossy format is written at: --quality's, else the input
 * JPEG's estimate, else libvips's usual 92. [Q=] overrides it. */
gint save_quality(const HostImage *image, const SaveOptions *options) {
  if (options->quality > 0)
    return options->quality;
  return image->meta.jpeg_quality > 0 ? image->meta.jpeg_quality : default_jpeg_quality;
}

/* A quality given changes the quality only, however it is given: the
 * subsampling is the input's, on or off (libvips writes 4:2:0 for every
 * kind of it, our writer the input's kind), and off for what was no JPEG. */
gboolean save_subsampled(const HostImage *image) {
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

static gboolean write_fd(int fd, const HostImage *image, const OutputFormat *format,
                         const OutputName *name, const SaveOptions *options, std::string *error) {
  /* Our own PNG writer takes no libvips options; given any, libvips's
   * saver does what they ask. */
  if (strcmp(format->suffix, ".png") == 0 && name->options.empty())
    return png_write_fd(fd, image, options->strip, error);
  /* Without a quality given, a JPEG from a JPEG is written with the
   * input's own tables, the quality estimate being only their nearest. */
  gint quality = save_quality(image, options);
  gboolean given = options->quality > 0;
  if (strcmp(format->suffix, ".jpg") == 0 && own_jpeg_takes(name, &quality, &given)) {
    HostImage flat = {};
    const HostImage *taken = image;
    const VipsCalls *vips = alpha_goes(format, image) ? vips_calls(error) : NULL;
    if (vips && vips->alpha_off_copy(image, options, &flat))
      taken = &flat;
    gboolean ours = jpeg_writer_takes(taken), strip = options->strip;
    gboolean ok =
        ours && jpeg_write_fd(fd, taken, quality, save_subsampled(image), !given, strip, error);
    g_free(flat.pixels);
    if (ours)
      return ok;
  }
  const VipsCalls *vips = vips_calls(error);
  return vips && vips->write_fd(fd, image, format, name, options, error);
}

ImageStrips *image_strips_begin(const char *output, const HostImage *image,
                                const SaveOptions *options) {
  static const SaveOptions defaults = {};
  options = options ? options : &defaults;
  OutputName name;
  std::string error, turned;
  /* Without the image: what format_takes would look at is its pixels. */
  const OutputFormat *format = output_checked(output, options, NULL, &name, &error, NULL);
  if (!format || upright_needed(image, format, options, &turned) || alpha_goes(format, image))
    return NULL;
  ImageStrips strips = { NULL, NULL, options->strip, NULL, 0, NULL };
  gint quality = save_quality(image, options);
  gboolean given = options->quality > 0;
  if (strcmp(format->suffix, ".png") == 0 && name.options.empty())
    strips.png = png_strips_for(image, options->strip, &error);
  else if (strcmp(format->suffix, ".jpg") == 0 && own_jpeg_takes(&name, &quality, &given) &&
           jpeg_writer_takes(image))
    strips.jpeg = jpeg_strips_for(image, quality, save_subsampled(image), !given, &error);
  if (!strips.png && !strips.jpeg)
    return NULL;
  return image_strips_made(&strips, name.file, image);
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
  gboolean saved = job.strips && image_strips_in_file(job.strips)
                       ? image_strips_file_save(job.strips, name.file, image, error)
                       : output_replace(name, save_job_write, &job, error);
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
