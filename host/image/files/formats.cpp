/* The formats a file can be written in: each one's extension, libvips's
 * name for it, and what it holds of an image and of its metadata; and
 * OUTPUT read as a file name with libvips's options after it. */
#include <string.h>

#include "host/image/files/files.h"
#include "host/image/vips_module.h"

/* Where EXIF goes as a block, its thumbnail goes with it; a TIFF takes the
 * EXIF as directories of its own, and its second one would be a page. */
static const OutputFormat output_formats[] = {
  { "png", ".png", TRUE, FALSE, holds_exif | holds_thumbnail | holds_icc | holds_xmp | holds_text },
  { "jpg", ".jpg", FALSE, TRUE,
    holds_exif | holds_thumbnail | holds_icc | holds_xmp | holds_iptc | holds_text |
        holds_segments },
  { "jpeg", ".jpg", FALSE, TRUE,
    holds_exif | holds_thumbnail | holds_icc | holds_xmp | holds_iptc | holds_text |
        holds_segments },
  { "tif", ".tif", TRUE, FALSE, holds_exif | holds_icc | holds_xmp | holds_iptc },
  { "tiff", ".tif", TRUE, FALSE, holds_exif | holds_icc | holds_xmp | holds_iptc },
  { "webp", ".webp", TRUE, TRUE, holds_exif | holds_thumbnail | holds_icc | holds_xmp },
  { "gif", ".gif", TRUE, FALSE, 0 },
  { "ppm", ".ppm", FALSE, FALSE, 0 },
  { "pgm", ".pgm", FALSE, FALSE, 0 },
  { "pnm", ".pnm", FALSE, FALSE, 0 },
  { "avif", ".avif", TRUE, TRUE, holds_exif | holds_thumbnail | holds_icc | holds_xmp },
  { "heic", ".heic", TRUE, TRUE, holds_exif | holds_thumbnail | holds_icc | holds_xmp },
  { "heif", ".heic", TRUE, TRUE, holds_exif | holds_thumbnail | holds_icc | holds_xmp },
};

static const OutputFormat *output_format_named(const std::string &extension) {
  for (const OutputFormat &format : output_formats)
    if (g_ascii_strcasecmp(format.extension, extension.c_str()) == 0)
      return &format;
  return NULL;
}

OutputName output_name_split(const char *output) {
  OutputName name = { output, "" };
  size_t open = name.file.rfind('[');
  if (!name.file.empty() && name.file.back() == ']' && open != std::string::npos) {
    name.options = name.file.substr(open + 1, name.file.size() - open - 2);
    name.file.resize(open);
  }
  return name;
}

static std::string extension_of(const std::string &file) {
  size_t dot = file.rfind('.'), slash = file.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  return file.substr(dot + 1);
}

/* Whether OUTPUT's own extension names no format, or the one --format
 * names; if not, a message. */
static gboolean formats_agree(const OutputName &name, const char *given, std::string *error) {
  std::string own = extension_of(name.file);
  const OutputFormat *named = output_format_named(own), *asked = output_format_named(given);
  if (named && asked && strcmp(named->suffix, asked->suffix) != 0) {
    *error = name.file + ": --format " + given + " names another format than its extension ." +
             own + "; give one or make them agree";
    return FALSE;
  }
  return TRUE;
}

const OutputFormat *output_format_for(const OutputName &name, const SaveOptions *options,
                                      std::string *error) {
  std::string extension;
  if (name.file == "-") {
    extension = options->format ? options->format : "";
    if (extension.empty()) {
      *error = "standard output needs a format: give --format (png, jpg, tif, webp, ...)";
      return NULL;
    }
  } else {
    gboolean given = options->format && *options->format;
    if (given && !formats_agree(name, options->format, error))
      return NULL;
    extension = given ? options->format : extension_of(name.file);
  }
  const OutputFormat *format = output_format_named(extension);
  if (!format) {
    std::string list;
    for (const OutputFormat &known : output_formats)
      list += std::string(list.empty() ? "" : ", ") + "." + known.extension;
    *error = (name.file == "-" ? "unknown format \"" + extension + "\""
                               : "OUTPUT must end in one of " + list + ": " + name.file);
    return NULL;
  }
  /* HEIF and AVIF are written only where libheif has an encoder; PNG and
   * JPEG always, by our own writers or libvips's. */
  if (strcmp(format->suffix, ".png") == 0 || strcmp(format->suffix, ".jpg") == 0)
    return format;
  const VipsCalls *vips = vips_calls(error);
  if (!vips)
    return NULL;
  if (!vips->saver_found(format->suffix)) {
    *error = std::string("this build of libvips cannot write ") + format->extension;
    return NULL;
  }
  return format;
}

gboolean alpha_goes(const OutputFormat *format, const HostImage *image) {
  ImageType type = image->type;
  return !format->alpha && (type == IMAGE_RGBA || type == IMAGE_GRAYA || type == IMAGE_INDEXEDA);
}

static gboolean alpha_opaque(const HostImage *image) {
  const guchar *alpha = image->pixels + image->bpp - 1;
  size_t count = (size_t)image->width * image->height;
  for (size_t i = 0; i < count; i++, alpha += image->bpp)
    if (*alpha != 255)
      return FALSE;
  return TRUE;
}

gboolean format_takes(const OutputFormat *format, const HostImage *image,
                      const SaveOptions *options, std::string *error) {
  if (!alpha_goes(format, image) || options->flatten || alpha_opaque(image))
    return TRUE;
  *error = std::string("the ") + image_type_name(image->type) +
           " image has transparent pixels, and " + format->extension +
           " has no alpha channel: give --flatten [COLOUR] to put it on a colour, or write .png";
  return FALSE;
}

gboolean quality_applies(const OutputFormat *format, const OutputName &name) {
  if (format->lossy)
    return TRUE;
  if (strcmp(format->suffix, ".tif") != 0)
    return FALSE;
  for (const SaveOption &option : save_options_split(name.options))
    if (option.name == "compression")
      return option.value == "jpeg" || option.value == "webp" || option.value == "jp2k";
  return FALSE;
}

/* What options ask that has no effect on the format; "" for none. */
static std::string options_ignored(const OutputFormat *format, const OutputName &name,
                                   const SaveOptions *options) {
  std::string ignored;
  if (options->quality && !quality_applies(format, name))
    ignored = std::string("--quality has no effect on ") + format->extension;
  if (options->flatten && format->alpha)
    ignored += std::string(ignored.empty() ? "" : "\n") + "--flatten has no effect on " +
               format->extension + ", which keeps the alpha channel";
  return ignored;
}

const OutputFormat *output_checked(const char *output, const SaveOptions *options,
                                   const HostImage *image, OutputName *name, std::string *error,
                                   std::string *warning) {
  *name = output_name_split(output);
  const OutputFormat *format = output_format_for(*name, options, error);
  if (!format)
    return NULL;
  std::string why;
  if (options->quality && save_option_given(name->options, "Q"))
    why = "give the quality as --quality or as [Q=], not both";
  else if (save_options_valid(format, *name, &why) &&
           (!image || format_takes(format, image, options, &why))) {
    if (warning)
      *warning = options_ignored(format, *name, options);
    return format;
  }
  *error = (name->file == "-" ? std::string("standard output") : std::string(output)) + ": " + why;
  return NULL;
}

gboolean image_output_check(const char *output, const SaveOptions *options, const HostImage *image,
                            std::string *error) {
  static const SaveOptions defaults = {};
  OutputName name;
  return output_checked(output, options ? options : &defaults, image, &name, error, NULL) != NULL;
}
