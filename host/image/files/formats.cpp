/* The one table of the formats the host reads and writes: each one's
 * names, libvips's name for it, what it holds of an image, of its pages and
 * of its metadata, how its files begin and what reading and writing it
 * costs; and OUTPUT read as a file name with libvips's options after it. */
#include <string.h>

#include "host/image/files/files.h"
#include "host/image/vips_module.h"

/* How a file of the format begins: bytes at its start, '?' any byte. */
typedef struct {
  const char *bytes;
  size_t length;
} Magic;
#define MAGIC(text)                                                                                \
  { text, sizeof(text) - 1 }

/* Everything the host knows of a format by one of its names. costs: in
 * times the pass takes, as measured on a 17.9-megapixel photograph
 * (TONEJOLT_TIMING=1): a JPEG is read in 0.24 to 0.84 s, the pass takes
 * 0.29 s, an AVIF is written in 28 s; the progress line gives each stage
 * its share by these. */
typedef struct {
  OutputFormat output; /* its suffix NULL for a format read, not written */
  gboolean pages;      /* holds several pages */
  ImageStageCost cost;
  Magic magic[9]; /* how its files begin, any of them; on one name of each format */
} FormatRow;

/* Where EXIF goes as a block, its thumbnail goes with it; a TIFF takes the
 * EXIF as directories of its own, and its second one would be a page. The
 * names in this order are those --format's completion offers. */
static const FormatRow formats[] = {
  { { "png", ".png", TRUE, FALSE, holds_exif | holds_thumbnail | holds_icc | holds_xmp | holds_text,
      TRUE },
    FALSE,
    { 1.5, 0.3 },
    { MAGIC("\x89PNG\r\n\x1a\n") } },
  { { "jpg", ".jpg", FALSE, TRUE,
      holds_exif | holds_thumbnail | holds_icc | holds_xmp | holds_iptc | holds_text |
          holds_segments,
      TRUE },
    FALSE,
    { 1.8, 0.55 },
    { MAGIC("\xff\xd8") } },
  { { "jpeg", ".jpg", FALSE, TRUE,
      holds_exif | holds_thumbnail | holds_icc | holds_xmp | holds_iptc | holds_text |
          holds_segments,
      TRUE },
    FALSE,
    { 1.8, 0.55 },
    {} },
  /* BigTIFF's too. */
  { { "tif", ".tif", TRUE, FALSE, holds_exif | holds_icc | holds_xmp | holds_iptc, TRUE },
    TRUE,
    { 0.25, 0.3 },
    { MAGIC("II*\0"), MAGIC("MM\0*"), MAGIC("II+\0"), MAGIC("MM\0+") } },
  { { "tiff", ".tif", TRUE, FALSE, holds_exif | holds_icc | holds_xmp | holds_iptc, TRUE },
    TRUE,
    { 0.25, 0.3 },
    {} },
  { { "webp", ".webp", TRUE, TRUE, holds_exif | holds_thumbnail | holds_icc | holds_xmp, FALSE },
    TRUE,
    { 3.2, 15.0 },
    { MAGIC("RIFF????WEBP") } },
  { { "gif", ".gif", TRUE, FALSE, 0, FALSE }, TRUE, { 0.9, 45.0 }, { MAGIC("GIF8") } },
  /* Every PNM header, PFM's too. */
  { { "ppm", ".ppm", FALSE, FALSE, 0, TRUE },
    FALSE,
    { 0.25, 0.4 },
    { MAGIC("P1"), MAGIC("P2"), MAGIC("P3"), MAGIC("P4"), MAGIC("P5"), MAGIC("P6"), MAGIC("P7"),
      MAGIC("PF"), MAGIC("Pf") } },
  { { "pgm", ".pgm", FALSE, FALSE, 0, TRUE }, FALSE, { 0.25, 0.4 }, {} },
  { { "pnm", ".pnm", FALSE, FALSE, 0, TRUE }, FALSE, { 0.25, 0.4 }, {} },
  { { "avif", ".avif", TRUE, TRUE, holds_exif | holds_thumbnail | holds_icc | holds_xmp, FALSE },
    TRUE,
    { 5.0, 95.0 },
    { MAGIC("????ftyp") } },
  { { "heic", ".heic", TRUE, TRUE, holds_exif | holds_thumbnail | holds_icc | holds_xmp, FALSE },
    TRUE,
    { 12.0, 45.0 },
    {} },
  { { "heif", ".heic", TRUE, TRUE, holds_exif | holds_thumbnail | holds_icc | holds_xmp, FALSE },
    TRUE,
    { 12.0, 45.0 },
    {} },
  /* Read by libvips's ImageMagick loader only; never written. */
  { { "bmp", NULL, FALSE, FALSE, 0, FALSE }, FALSE, { 1.5, 0.5 }, { MAGIC("BM") } },
};

/* What a name no format has costs: what most do. */
static const ImageStageCost cost_unknown = { 1.5, 0.5 };

static const FormatRow *format_row_named(const std::string &name) {
  for (const FormatRow &row : formats)
    if (g_ascii_strcasecmp(row.output.extension, name.c_str()) == 0)
      return &row;
  return NULL;
}

static const OutputFormat *output_format_named(const std::string &extension) {
  const FormatRow *row = format_row_named(extension);
  return row && row->output.suffix ? &row->output : NULL;
}

static gboolean magic_fits(const Magic &magic, const guchar *head, size_t length) {
  if (!magic.bytes || length < magic.length)
    return FALSE;
  for (size_t i = 0; i < magic.length; i++)
    if (magic.bytes[i] != '?' && (guchar)magic.bytes[i] != head[i])
      return FALSE;
  return TRUE;
}

gboolean image_head_fits(const guchar *head, size_t length) {
  for (const FormatRow &row : formats)
    for (const Magic &magic : row.magic)
      if (magic_fits(magic, head, length))
        return TRUE;
  return FALSE;
}

gboolean format_holds_pages(const OutputFormat *format) {
  const FormatRow *row = format_row_named(format->extension);
  return row && row->pages;
}

std::vector<std::string> image_format_names(void) {
  std::vector<std::string> names;
  for (const FormatRow &row : formats)
    if (row.output.suffix)
      names.push_back(row.output.extension);
  return names;
}

std::vector<std::string> image_read_names(void) {
  std::vector<std::string> names;
  for (const FormatRow &row : formats)
    names.push_back(row.output.extension);
  return names;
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

std::string image_output_file(const char *output) {
  return output_name_split(output).file;
}

static std::string extension_of(const std::string &file) {
  size_t dot = file.rfind('.'), slash = file.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  return file.substr(dot + 1);
}

ImageStageCost image_stage_cost(const char *path, const char *format) {
  const FormatRow *row =
      format_row_named(format ? format : extension_of(output_name_split(path).file));
  return row ? row->cost : cost_unknown;
}

gint image_jpeg_quality(const char *output, const HostImage *image) {
  const OutputFormat *format = output_format_named(extension_of(output_name_split(output).file));
  if (!format || strcmp(format->suffix, ".jpg") != 0)
    return 0;
  static const SaveOptions none = {};
  return save_quality(image, &none);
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
  size_t open = extension.find('[');
  if (!format && name.file != "-" && open != std::string::npos) {
    *error = name.file + ": " + extension.substr(open) + " has no closing ]";
    return NULL;
  }
  if (!format) {
    std::string list, names;
    for (const std::string &known : image_format_names()) {
      list += std::string(list.empty() ? "" : ", ") + "." + known;
      names += std::string(names.empty() ? "" : ", ") + known;
    }
    /* A format read and not written is named as such, with what is. */
    const FormatRow *read_only = format_row_named(extension);
    std::string why = read_only
                          ? std::string(read_only->output.extension) +
                                " files are read, not written; the formats written are " + names
                          : "";
    if (name.file == "-" || options->format)
      *error = read_only ? why
                         : "unknown format \"" + extension + "\"; the formats written are " + names;
    else
      *error = read_only ? name.file + ": " + why
                         : "OUTPUT must end in one of " + list + ": " + name.file;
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
