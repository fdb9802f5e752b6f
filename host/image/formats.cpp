/* The formats a file can be written in: each one's extension, libvips's
 * name for it, and what it holds of an image and of its metadata; and
 * OUTPUT read as a file name with libvips's options after it. */
#include <string.h>

#include "host/image/image_private.h"

// Turns OUTPUT and the save options into a row of one fixed table, or into a message saying why
// not. output_name_split parts the file name from its bracketed options, output_format_for picks
// the row by --format or the extension, and format_takes then refuses an alpha image where the
// format has none. Rows are handed out as pointers into this table, so callers compare and keep
// them but never free them. Spellings such as jpg and jpeg share one suffix, which is what the
// savers are chosen by.
static const OutputFormat output_formats[] = {
  { "png", ".png", TRUE, FALSE, holds_exif | holds_icc | holds_xmp | holds_text },
  { "jpg", ".jpg", FALSE, TRUE,
    holds_exif | holds_icc | holds_xmp | holds_iptc | holds_text | holds_segments },
  { "jpeg", ".jpg", FALSE, TRUE,
    holds_exif | holds_icc | holds_xmp | holds_iptc | holds_text | holds_segments },
  { "tif", ".tif", TRUE, FALSE, holds_exif | holds_icc | holds_xmp | holds_iptc },
  { "tiff", ".tif", TRUE, FALSE, holds_exif | holds_icc | holds_xmp | holds_iptc },
  { "webp", ".webp", TRUE, TRUE, holds_exif | holds_icc | holds_xmp },
  { "gif", ".gif", TRUE, FALSE, 0 },
  { "ppm", ".ppm", FALSE, FALSE, 0 },
  { "pgm", ".pgm", FALSE, FALSE, 0 },
  { "pnm", ".pnm", FALSE, FALSE, 0 },
  { "avif", ".avif", TRUE, TRUE, holds_exif | holds_icc | holds_xmp },
  { "heic", ".heic", TRUE, TRUE, holds_exif | holds_icc | holds_xmp },
  { "heif", ".heic", TRUE, TRUE, holds_exif | holds_icc | holds_xmp },
};

static const OutputFormat *output_format_named(const std::string &extension) {
  for (const OutputFormat &format : output_formats)
    if (g_ascii_strcasecmp(format.extension, extension.c_str()) == 0)
      return &format;
  return NULL;
}

// Only a name ending in "]" is split, at its last "[": "a.jpg[Q=80]" gives the file "a.jpg" and
// the options "Q=80", while "a[1].png" stays whole.
OutputName output_name_split(const char *output) {
  OutputName name = { output, "" };
  size_t open = name.file.rfind('[');
  if (!name.file.empty() && name.file.back() == ']' && open != std::string::npos) {
    // The 2 leaves out both brackets: in "a.jpg[Q=80]" the size is 11 and open is 5, so 4
    // characters are taken.
    name.options = name.file.substr(open + 1, name.file.size() - open - 2);
    name.file.resize(open);
  }
  return name;
}

static std::string extension_of(const std::string &file) {
  size_t dot = file.rfind('.'), slash = file.rfind('/');
  // A dot before the last slash belongs to a directory: "out.d/file" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  return file.substr(dot + 1);
}

const OutputFormat *output_format_for(const OutputName &name, const SaveOptions *options,
                                      std::string *error) {
  std::string extension;
  // Standard output has no extension to go by, so a format must be given; for a file, a non-empty
  // --format wins over the extension.
  if (name.file == "-") {
    extension = options->format ? options->format : "";
    if (extension.empty()) {
      *error = "standard output needs a format: give --format (png, jpg, tif, webp, ...)";
      return NULL;
    }
  } else {
    extension = options->format && *options->format ? options->format : extension_of(name.file);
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
  /* HEIF and AVIF are written only where libheif has an encoder. */
  if (!vips_foreign_find_save(format->suffix)) {
    // The failed lookup leaves its own text in libvips's error buffer, which would otherwise turn
    // up in a later message.
    vips_error_clear();
    *error = std::string("this build of libvips cannot write ") + format->extension;
    return NULL;
  }
  return format;
}

gboolean format_takes(const OutputFormat *format, const OutputName &name, ImageType type,
                      std::string *error) {
  gboolean alpha = type == IMAGE_RGBA || type == IMAGE_GRAYA || type == IMAGE_INDEXEDA;
  if (alpha && !format->alpha) {
    *error = std::string("a ") + image_type_name(type) + " image cannot be written as " +
             format->extension + " (it has no alpha channel); use .png: " + name.file;
    return FALSE;
  }
  return TRUE;
}

// A NULL options means the defaults. With a NULL image only the name and format are checked, so
// this can run before the input is read.
gboolean image_output_check(const char *output, const SaveOptions *options, const HostImage *image,
                            std::string *error) {
  static const SaveOptions defaults = {};
  // Comes before output_format_for, which asks libvips for a saver.
  image_io_init(NULL);
  OutputName name = output_name_split(output);
  const OutputFormat *format = output_format_for(name, options ? options : &defaults, error);
  return format && (!image || format_takes(format, name, image->type, error));
}
