/* Reading an image file by libvips, in the libvips module: every file our
 * own readers leave (another format, a PNG ours does not decode, a JPEG's
 * header), through the loaders we take, made 8-bit RGB(A) or grey with
 * its metadata taken into our record. The header first (size, type,
 * metadata, refusals, the pixels allocated), then the rows, copied top to
 * bottom and told as they come. */
#include <string.h>

#include "host/image/vips/vips_private.h"

/* The loaders taken, by libvips's class name and nickname; the rest (CSV,
 * matrix, raw, ...) would read text or anything as pixels. */
static const struct {
  const char *type;
  const char *loader;
  const char *format;
} loaders[] = {
  { "VipsForeignLoadPng", "pngload", "png" },    { "VipsForeignLoadJpeg", "jpegload", "jpg" },
  { "VipsForeignLoadTiff", "tiffload", "tif" },  { "VipsForeignLoadWebp", "webpload", "webp" },
  { "VipsForeignLoadNsgif", "gifload", "gif" },  { "VipsForeignLoadPpm", "ppmload", "ppm" },
  { "VipsForeignLoadHeif", "heifload", "heic" }, { "VipsForeignLoadMagick", "magickload", "bmp" },
};

/* The format a loader reads, by its nickname (as the image records it) or
 * class name (as the search answers); NULL for one not taken. */
static const char *format_of_loader(const char *loader) {
  for (const auto &entry : loaders)
    if (g_str_has_prefix(loader, entry.loader) || g_str_has_prefix(loader, entry.type))
      return entry.format;
  return NULL;
}

/* Copies the image's pixels into pixels, top to bottom, on this thread: a
 * loader's failure then comes back here, whatever the timing, and nothing
 * is read ahead of what is asked for. Each strip is told to rows_done once
 * it is copied. */
static gboolean rows_read(VipsImage *image, guchar *pixels, size_t stride, ImageRowsFn rows_done,
                          void *user) {
  enum { strip_rows = 64 };
  VipsRegion *region = vips_region_new(image);
  gint width = vips_image_get_width(image), height = vips_image_get_height(image);
  size_t bytes = (size_t)width * VIPS_IMAGE_SIZEOF_PEL(image);
  gboolean ok = region != NULL;
  for (gint top = 0; ok && top < height; top += strip_rows) {
    VipsRect strip = { 0, top, width, MIN((gint)strip_rows, height - top) };
    ok = vips_region_prepare(region, &strip) == 0;
    for (gint y = 0; ok && y < strip.height; y++)
      memcpy(pixels + (size_t)(top + y) * stride, VIPS_REGION_ADDR(region, 0, top + y), bytes);
    if (ok && rows_done)
      rows_done(user, top + strip.height);
  }
  if (region)
    g_object_unref(region);
  return ok;
}

/* Replaces *image with *next, dropping the old reference; FALSE (with both
 * released) when the step that made next failed. */
static gboolean step(VipsImage **image, int failed, VipsImage **next) {
  g_object_unref(*image);
  *image = failed ? NULL : *next;
  *next = NULL;
  return !failed;
}

/* The loaded image made one the drawable can hold: 8-bit, RGB(A) or grey
 * (with alpha), converted to RGB when asked. */
static gboolean image_normalise(VipsImage **image, const LoadOptions *options, std::string *error,
                                std::string *notice) {
  VipsImage *next = NULL;
  VipsInterpretation kind = vips_image_get_interpretation(*image);
  gint bands = vips_image_get_bands(*image);
  gboolean cmyk = kind == VIPS_INTERPRETATION_CMYK;
  gboolean grey = !cmyk && bands <= 2;
  if (cmyk && !options->to_rgb) {
    *error = "is a CMYK image; tonejolt works on RGB images (use --rgb to convert it)";
    return FALSE;
  }
  if (!cmyk && bands > 4) {
    *error = "has " + std::to_string(bands) + " channels; tonejolt takes 1 to 4";
    return FALSE;
  }
  VipsBandFormat format = vips_image_get_format(*image);
  if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT && !(cmyk || grey)) {
    *error = "is not an 8- or 16-bit image; tonejolt takes 8 and 16 bits per channel";
    return FALSE;
  }
  if ((cmyk || grey) && options->to_rgb) {
    /* Through the embedded profile where there is one; the pixels are then
     * sRGB, and the old profile no longer describes them. */
    int failed;
    if (vips_image_get_typeof(*image, VIPS_META_ICC_NAME))
      failed = vips_icc_transform(*image, &next, "srgb", "embedded", TRUE, "depth",
                                  format == VIPS_FORMAT_USHORT ? 16 : 8, NULL);
    else
      failed = vips_colourspace(*image, &next,
                                format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16
                                                             : VIPS_INTERPRETATION_sRGB,
                                NULL);
    if (!step(image, failed, &next)) {
      *error = "cannot be converted to RGB: " + vips_failure();
      return FALSE;
    }
    vips_image_remove(*image, VIPS_META_ICC_NAME);
    format = vips_image_get_format(*image);
  }
  if (format == VIPS_FORMAT_USHORT) {
    *notice = "16-bit image reduced to 8 bits per channel";
    int failed = vips_rshift_const1(*image, &next, 8, NULL);
    if (step(image, failed, &next)) {
      failed = vips_cast_uchar(*image, &next, NULL);
      step(image, failed, &next);
    }
    if (failed) {
      *error = vips_failure();
      return FALSE;
    }
  } else if (format != VIPS_FORMAT_UCHAR) {
    *error = "is not an 8- or 16-bit image; tonejolt takes 8 and 16 bits per channel";
    return FALSE;
  }
  return TRUE;
}

/* The page (from 1; PAGES_ROLL: all) as libvips's loaders take it, in
 * their option string: the first page is what every loader reads unasked,
 * which those of one page take without an option they do not have. */
static std::string pages_option(gint page) {
  if (page == PAGES_ROLL)
    return "n=-1";
  return page > 1 ? "page=" + std::to_string(page - 1) : "";
}

/* The image libvips reads from the bytes, its loader checked against the
 * list, of the page (from 1; PAGES_ROLL: all): NULL, with a message, when
 * none will do. */
static VipsImage *image_open(const WholeBytes *input, const LoadOptions *options, gint page,
                             std::string *error) {
  /* ImageMagick reads too much to be trusted with every file; BMP, which
   * nothing else reads, is the one format it is asked for. */
  gboolean bmp = input->length >= 2 && input->data[0] == 'B' && input->data[1] == 'M';
  vips_operation_block_set("VipsForeignLoadMagick", !bmp);
  /* ImageMagick's loader reads only from memory, not from a source. */
  VipsSource *source = bmp ? NULL : vips_source_new_from_memory(input->data, input->length);
  const char *loader = bmp      ? vips_foreign_find_load_buffer(input->data, input->length)
                       : source ? vips_foreign_find_load_source(source)
                                : NULL;
  vips_error_clear();
  if (!loader || !format_of_loader(loader) ||
      (g_str_has_prefix(loader, "VipsForeignLoadMagick") && !bmp)) {
    if (source)
      g_object_unref(source);
    *error = "is not an image in a format tonejolt reads";
    return NULL;
  }
  VipsFailOn fail = options->accept_damaged ? VIPS_FAIL_ON_NONE : VIPS_FAIL_ON_WARNING;
  std::string option = pages_option(page);
  const char *pages = option.c_str();
  VipsImage *image =
      bmp ? vips_image_new_from_buffer(input->data, input->length, pages, "access",
                                       VIPS_ACCESS_SEQUENTIAL, "fail_on", fail, NULL)
          : vips_image_new_from_source(source, pages, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                       fail, NULL);
  if (source)
    g_object_unref(source);
  if (!image) {
    std::string cause = vips_failure();
    *error = cause == vips_ends_early ? "is damaged (" + cause + ")"
                                      : "is not a readable image (" + cause + ")";
  }
  return image;
}

/* The bytes a pixel of loaded takes once it is the drawable: 8 bits a
 * channel, CMYK made RGB and grey too where asked. */
static gint drawable_bpp(VipsImage *loaded, const LoadOptions *options) {
  gint bands = vips_image_get_bands(loaded);
  if (vips_image_get_interpretation(loaded) == VIPS_INTERPRETATION_CMYK)
    return MIN(bands - 1, 4);
  return bands <= 2 && options->to_rgb ? bands + 2 : MIN(bands, 4);
}

/* A PNM file holds its samples plainly: one too short for the size its
 * header gives is cut, and libvips would spend minutes reading the samples
 * that are not there. FALSE with the refusal; TRUE for a file that may be
 * whole. */
static gboolean pnm_size_filled(const WholeBytes *input, VipsImage *image, std::string *why) {
  const char *loader = NULL;
  if (vips_image_get_string(image, VIPS_META_LOADER, &loader) != 0 || !loader ||
      !g_str_has_prefix(loader, "ppmload") || input->length < 2 || input->data[0] != 'P')
    return TRUE;
  char kind = (char)input->data[1];
  size_t pixels = (size_t)vips_image_get_width(image) * (size_t)vips_image_get_height(image);
  size_t samples = pixels * (size_t)vips_image_get_bands(image);
  size_t sample_bytes = (size_t)vips_format_sizeof(vips_image_get_format(image));
  size_t least;
  switch (kind) {
  case '1': least = pixels; break; /* a digit a pixel, no space needed */
  case '2':
  case '3': least = 2 * samples - 1; break; /* a digit and a space a sample */
  case '4':
    least = (vips_image_get_width(image) + 7) / 8 * (size_t)vips_image_get_height(image);
    break;
  default: least = samples * sample_bytes; /* P5, P6, P7, PF, Pf */
  }
  if (input->length >= least)
    return TRUE;
  *why = "is damaged (" + std::to_string(input->length) + " bytes, where its size of " +
         std::to_string(vips_image_get_width(image)) + " x " +
         std::to_string(vips_image_get_height(image)) + " needs at least " + std::to_string(least) +
         "); --accept-damaged takes what can be read";
  return FALSE;
}

/* The facts of the loaded file its fields do not hold: its format and
 * resolution and, for a JPEG, its quality, subsampling and comments. */
static void meta_read(VipsImage *loaded, const WholeBytes *input, ImageMeta *meta,
                      std::vector<std::string> *comments) {
  const char *loader = NULL;
  vips_image_get_string(loaded, VIPS_META_LOADER, &loader);
  g_strlcpy(meta->format, loader ? format_of_loader(loader) : "", sizeof(meta->format));
  meta->xres = vips_image_get_xres(loaded);
  meta->yres = vips_image_get_yres(loaded);
  if (strcmp(meta->format, "jpg") != 0)
    return;
  JpegFacts facts = {};
  jpeg_facts_read(input->data, input->length, &facts);
  meta->jpeg_quality = jpeg_quality_estimate(&facts);
  jpeg_kept_of(&facts, &meta->jpeg_kept);
  const char *sampling = NULL;
  meta->jpeg_subsampled = vips_image_get_string(loaded, "jpeg-chroma-subsample", &sampling) == 0 &&
                          sampling && strcmp(sampling, "4:4:4") != 0;
  *comments = facts.comments;
}

/* The pixels of loaded made ones the drawable holds, allocated in image
 * for rows to read, and its carried fields into meta; FALSE with the
 * reason in why. */
static gboolean pixels_prepare(VipsImage *loaded, const WholeBytes *input,
                               const LoadOptions *options, const std::vector<std::string> &comments,
                               HostImage *image, ImageMeta *meta, ImageRows *rows, std::string *why,
                               std::string *notice) {
  gint width = vips_image_get_width(loaded), height = vips_image_get_height(loaded);
  VipsImage *pixels = loaded;
  g_object_ref(pixels);
  gboolean ok = image_normalise(&pixels, options, why, notice);
  if (ok) {
    ImageFields *fields = fields_new();
    fields_from_vips(pixels, fields, FALSE);
    orientation_as_exif(fields);
    if (!icc_profile_fix(fields))
      *notice += std::string(notice->empty() ? "" : "; ") +
                 "the embedded ICC profile is damaged and is not kept";
    jpeg_comments_set(fields, comments);
    meta->fields = fields;
    ok = image_alloc(image, type_for_bands(vips_image_get_bands(pixels)), width, height, why);
  }
  if (!ok) {
    if (pixels)
      g_object_unref(pixels);
    return FALSE;
  }
  /* Our own JPEG reader where the drawable holds the file's samples as
   * they are (codecs/jpeg_read.cpp); libvips then reads only the header. */
  if (pixels == loaded && strcmp(meta->format, "jpg") == 0 && jpeg_reader_takes(input, image)) {
    g_object_unref(pixels);
    pixels = NULL;
    rows->jpeg_file = input->data;
    rows->jpeg_length = input->length;
  }
  rows->vips = pixels;
  rows->pixels = image->pixels;
  rows->width = width;
  rows->height = height;
  rows->bpp = image->bpp;
  return TRUE;
}

/* Whether a file libvips opened is taken before its pixels; FALSE with the
 * refusal of one too large, damaged by what its size says, or over the
 * memory. */
static gboolean open_taken(const WholeBytes *input, VipsImage *loaded, const LoadOptions *options,
                           std::string *why) {
  gint width = vips_image_get_width(loaded), height = vips_image_get_height(loaded);
  gint bpp = drawable_bpp(loaded, options);
  /* The damage before the memory: a file that cannot be what it declares
   * is damaged, whatever the memory. */
  return size_taken(width, height, bpp, why) &&
         (options->accept_damaged || (pnm_size_filled(input, loaded, why) &&
                                      jpeg_size_filled(input->data, input->length, why))) &&
         pixels_within_limit(width, height, bpp, options, why);
}

LoadResult vips_load_open(const WholeBytes *input, gint page, const LoadOptions *options,
                          HostImage *image, ImageRows *rows, gint *count, std::string *why,
                          std::string *notice) {
  VipsImage *loaded = image_open(input, options, page, why);
  if (!loaded)
    return LOAD_REFUSED;
  gboolean ok = open_taken(input, loaded, options, why);
  /* An image read whole and then refused as image_normalise refuses CMYK:
   * the procedure's refusal of the image, not the file's. */
  gboolean model_refused =
      ok && !options->to_rgb && vips_image_get_interpretation(loaded) == VIPS_INTERPRETATION_CMYK;
  if (count)
    *count = MAX(vips_image_get_n_pages(loaded), 1);
  ImageMeta meta = {};
  if (ok) {
    std::vector<std::string> comments;
    meta_read(loaded, input, &meta, &comments);
    ok = pixels_prepare(loaded, input, options, comments, image, &meta, rows, why, notice);
    if (ok)
      image->meta = meta;
  }
  /* A JPEG's segments as its own bytes (meta_bytes.cpp). */
  if (ok && meta.fields && strcmp(meta.format, "jpg") == 0) {
    meta.fields->bytes = meta_bytes_new();
    jpeg_segments_read(input->data, input->length, meta.fields->bytes);
  }
  g_object_unref(loaded);
  if (ok)
    return LOAD_LOADED;
  image_meta_clear(&meta);
  return model_refused ? LOAD_REFUSED_MODEL : LOAD_REFUSED;
}

gboolean vips_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *cause) {
  gboolean ok =
      rows_read(rows->vips, rows->pixels, (size_t)rows->width * rows->bpp, rows_done, user);
  if (!ok)
    *cause = vips_failure();
  g_object_unref(rows->vips);
  rows->vips = NULL;
  return ok;
}

void vips_rows_drop(ImageRows *rows) {
  if (rows->vips)
    g_object_unref(rows->vips);
  rows->vips = NULL;
}
