/* Writing an image file: PNG and JPEG by our own writers (with the save
 * options they do as libvips does), every other format (and PNG or JPEG
 * with other options) by libvips's savers with the metadata the format
 * holds, into a file replaced atomically or standard output. */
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

/* How our own JPEG writer writes image as options and own ask. Without a
 * quality given, a JPEG from a JPEG is written with the input's own
 * tables, the quality estimate being only their nearest; without a
 * [subsample-mode=], with its sampling. */
static JpegAsked jpeg_asked(const HostImage *image, const SaveOptions *options,
                            const OwnSave *own) {
  JpegAsked asked;
  asked.quality = own->quality > 0 ? own->quality : save_quality(image, options);
  asked.input_tables = options->quality <= 0 && own->quality <= 0;
  asked.input_sampling = own->subsample == SUBSAMPLE_INPUT;
  /* libvips's auto: 4:2:0 below quality 90. */
  asked.subsample = own->subsample == SUBSAMPLE_INPUT  ? save_subsampled(image)
                    : own->subsample == SUBSAMPLE_AUTO ? asked.quality < 90
                                                       : own->subsample == SUBSAMPLE_ON;
  return asked;
}

static gboolean write_fd(int fd, const HostImage *image, const OutputFormat *format,
                         const OutputName *name, const SaveOptions *options, std::string *error) {
  /* Our own writers do what they can do as libvips's savers would; given
   * any other option, libvips's saver does what they all ask. */
  OwnSave own;
  own_save_read(format->suffix, name->options, &own);
  PngAsked png = { own.level, own.filter };
  if (strcmp(format->suffix, ".png") == 0 && own.ours)
    return png_write_fd(fd, image, options->strip, &png, error);
  if (strcmp(format->suffix, ".jpg") == 0 && own.ours) {
    HostImage flat = {};
    const HostImage *taken = image;
    const VipsCalls *vips = alpha_goes(format, image) ? vips_calls(error) : NULL;
    if (vips && vips->alpha_off_copy(image, options, &flat))
      taken = &flat;
    gboolean ours = jpeg_writer_takes(taken);
    JpegAsked asked = jpeg_asked(image, options, &own);
    gboolean ok = ours && jpeg_write_fd(fd, taken, &asked, options->strip, error);
    g_free(flat.pixels);
    if (ours)
      return ok;
  }
  const VipsCalls *vips = vips_calls(error);
  return vips && vips->write_fd(fd, image, format, name, options, error);
}

ImageStrips *image_strips_begin(const char *output, const HostImage *image,
                                const SaveOptions *given) {
  static const SaveOptions defaults = {};
  given = given ? given : &defaults;
  OutputName name;
  std::string error, turned;
  /* Without the image: what format_takes would look at is its pixels. */
  const OutputFormat *format = output_checked(output, given, NULL, &name, &error, NULL);
  if (!format)
    return NULL;
  SaveOptions folded = save_options_folded(given, name);
  const SaveOptions *options = &folded;
  if (upright_needed(image, format, options, &turned) || alpha_goes(format, image))
    return NULL;
  ImageStrips strips = { NULL, NULL, options->strip, NULL, 0, NULL };
  OwnSave own;
  own_save_read(format->suffix, name.options, &own);
  PngAsked png = { own.level, own.filter };
  JpegAsked jpeg = jpeg_asked(image, options, &own);
  if (strcmp(format->suffix, ".png") == 0 && own.ours)
    strips.png = png_strips_for(image, options->strip, &png, &error);
  else if (strcmp(format->suffix, ".jpg") == 0 && own.ours && jpeg_writer_takes(image))
    strips.jpeg = jpeg_strips_for(image, &jpeg, &error);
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
  /* [strip] is --strip, for the metadata said lost and the turn too. */
  SaveOptions folded = save_options_folded(options, name);
  options = &folded;
  std::string dropped = options->strip ? "" : meta_lost_named(&image->meta, format->holds);
  std::string shown = name.file == "-" ? "standard output" : name.file;
  if (notice)
    *notice = save_notice(shown, format, ignored, dropped);
  std::string note = options->strip ? "" : meta_maker_note_unmoved(&image->meta, format->holds);
  if (notice && !note.empty())
    *notice += (notice->empty() ? "" : "\n") + shown + " written without " + note +
               " (its offsets cannot be moved)";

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
