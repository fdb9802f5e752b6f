/* Images in memory, and reading and writing them as PNG and JPEG. libpng
 * and libjpeg report errors by longjmp, so the code between a setjmp and its
 * library calls holds no C++ object that needs destroying. */
#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "host/host.h"

/* Fast to write and still well compressed for photographs, whose noise
 * leaves little for zlib to find: level 1 is several times quicker than the
 * default for a few per cent more bytes, and the one Sub filter spares
 * libpng trying every filter on every row (Paeth alone saves 2% of the
 * bytes on a scattered photo and costs 5% more time). */
static const int png_compression_level = 1;
static const int png_filters = PNG_FILTER_SUB;
static const int jpeg_quality = 92;

// Every channel takes one byte. An indexed pixel counts its index as a channel, so IMAGE_INDEXEDA
// is two bytes, index then alpha. A value outside the enum gives 0.
gint image_type_bpp(ImageType type) {
  switch (type) {
  case IMAGE_RGB: return 3;
  case IMAGE_RGBA: return 4;
  case IMAGE_GRAY: return 1;
  case IMAGE_GRAYA: return 2;
  case IMAGE_INDEXED: return 1;
  case IMAGE_INDEXEDA: return 2;
  }
  return 0;
}

const char *image_type_name(ImageType type) {
  switch (type) {
  case IMAGE_RGB: return "RGB";
  case IMAGE_RGBA: return "RGBA";
  case IMAGE_GRAY: return "GRAY";
  case IMAGE_GRAYA: return "GRAYA";
  case IMAGE_INDEXED: return "INDEXED";
  case IMAGE_INDEXEDA: return "INDEXEDA";
  }
  return "?";
}

// Overwrites image without freeing it, so a caller must have freed any pixels it held. The pixels
// start zeroed; when FALSE comes back pixels is NULL, though the type and size stay set.
gboolean image_alloc(HostImage *image, ImageType type, gint width, gint height,
                     std::string *error) {
  memset(image, 0, sizeof(*image));
  image->type = type;
  image->width = width;
  image->height = height;
  image->bpp = image_type_bpp(type);
  // Widened before multiplying: 30000 x 30000 x 4 is 3.6 billion bytes, more than a gint holds.
  size_t bytes = (size_t)width * (size_t)height * (size_t)image->bpp;
  // GLib answers NULL to a request for 0 bytes, which would look like a lack of memory, so at
  // least one byte is asked for. The try variant returns NULL where g_malloc would end the
  // process.
  image->pixels = (guchar *)g_try_malloc0(MAX(bytes, (size_t)1));
  if (!image->pixels) {
    *error = "an image of " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels does not fit in memory";
    return FALSE;
  }
  return TRUE;
}

// Works on a zeroed image, since g_free takes NULL, and leaves it zeroed, so a second call does no
// harm. The loaders' error paths rely on this when they fail before image_alloc.
void image_free(HostImage *image) {
  g_free(image->pixels);
  memset(image, 0, sizeof(*image));
}

// Runs on the header's numbers before any pixels are allocated. It bounds each side but not the
// area; whether the whole fits is left to image_alloc.
static gboolean size_is_allowed(png_uint_32 width, png_uint_32 height, std::string *error) {
  if (width == 0 || height == 0 || width > max_image_side || height > max_image_side) {
    *error = "the image is " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels; each side must be 1 to " + std::to_string(max_image_side);
    return FALSE;
  }
  return TRUE;
}

/* ---- PNG ---- */

typedef struct {
  // Filled by the setjmp in png_load or png_save, and valid only until that function returns.
  jmp_buf jump;
  // A copy, cut to fit, because the error text is put together after the png structures are
  // destroyed.
  char message[256];
} PngFailure;

// libpng requires that an error handler does not return. The error pointer is the PngFailure given
// when the png structure was created.
static void png_failed(png_structp png, png_const_charp message) {
  PngFailure *failure = (PngFailure *)png_get_error_ptr(png);
  g_strlcpy(failure->message, message, sizeof(failure->message));
  longjmp(failure->jump, 1);
}

static void png_warned(png_structp, png_const_charp) {}

static gboolean png_load(FILE *file, HostImage *image, std::string *error, std::string *notice) {
  PngFailure failure = {};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  png_bytep *volatile rows = NULL; /* volatile: freed after a longjmp */
  if (!info) {
    png_destroy_read_struct(&png, NULL, NULL);
    *error = "out of memory";
    return FALSE;
  }
  // Any libpng error below comes back here with 1. At that point rows and image->pixels may or may
  // not be allocated; both are NULL until they are, so freeing them is right either way.
  if (setjmp(failure.jump)) {
    png_destroy_read_struct(&png, &info, NULL);
    g_free(rows);
    image_free(image);
    *error = std::string("not a readable PNG image (") + failure.message + ")";
    return FALSE;
  }
  png_init_io(png, file);
  // Lifts libpng's own limits to the largest side PNG allows, so that size_is_allowed decides and
  // words the refusal.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);

  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  int depth = png_get_bit_depth(png, info);
  int color = png_get_color_type(png, info);
  if (!size_is_allowed(width, height, error)) {
    png_destroy_read_struct(&png, &info, NULL);
    return FALSE;
  }

  gboolean palette_alpha = FALSE;
  if (depth == 16) {
    // Scales with rounding where a strip would drop the low byte: 0x00ff becomes 1, not 0.
    png_set_scale_16(png);
    *notice = "16-bit PNG reduced to 8 bits per channel";
  }
  // Palette indices are only unpacked to one a byte, their values unchanged. Grey levels are
  // stretched to the full range as well, so a 2-bit 2 becomes 170.
  if (depth < 8) {
    if (color == PNG_COLOR_TYPE_PALETTE)
      png_set_packing(png);
    else
      png_set_expand_gray_1_2_4_to_8(png);
  }
  // In a grey or RGB file tRNS names one transparent colour, which libpng turns into an alpha
  // channel. In a palette file it lists an alpha for each entry, and those are kept apart to fill
  // in after reading.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) {
    if (color == PNG_COLOR_TYPE_PALETTE)
      palette_alpha = TRUE;
    else
      png_set_tRNS_to_alpha(png);
  }
  png_set_interlace_handling(png);
  // Applies the requests above, so they must all come before it. From here info describes the rows
  // as they will be delivered, while color and depth still hold what the file said.
  png_read_update_info(png, info);

  ImageType type = IMAGE_RGB;
  // The type after conversion: a grey file with tRNS now reports grey with alpha and becomes
  // IMAGE_GRAYA.
  switch (png_get_color_type(png, info)) {
  case PNG_COLOR_TYPE_RGB: type = IMAGE_RGB; break;
  case PNG_COLOR_TYPE_RGB_ALPHA: type = IMAGE_RGBA; break;
  case PNG_COLOR_TYPE_GRAY: type = IMAGE_GRAY; break;
  case PNG_COLOR_TYPE_GRAY_ALPHA: type = IMAGE_GRAYA; break;
  case PNG_COLOR_TYPE_PALETTE: type = palette_alpha ? IMAGE_INDEXEDA : IMAGE_INDEXED; break;
  }
  if (!image_alloc(image, type, width, height, error)) {
    png_destroy_read_struct(&png, &info, NULL);
    return FALSE;
  }

  if (color == PNG_COLOR_TYPE_PALETTE) {
    png_colorp palette = NULL;
    int ncolors = 0;
    png_get_PLTE(png, info, &palette, &ncolors);
    image->ncolors = MIN(ncolors, 256);
    for (int i = 0; i < image->ncolors; i++) {
      image->palette[3 * i] = palette[i].red;
      image->palette[3 * i + 1] = palette[i].green;
      image->palette[3 * i + 2] = palette[i].blue;
    }
    if (palette_alpha) {
      png_bytep trans = NULL;
      int ntrans = 0;
      png_get_tRNS(png, info, &trans, &ntrans, NULL);
      // May be shorter than the palette; entries past its end are opaque.
      image->ntrans = MIN(ntrans, 256);
      memcpy(image->trans, trans, image->ntrans);
    }
  }

  /* An indexed image with alpha is read as indices, then spread to index
   * and alpha pairs from the last row up, in place. */
  gint read_bpp = palette_alpha ? 1 : image->bpp;
  // The full width of a finished row, even when indices are read first: with 4 indexed pixels with
  // alpha, a row has 8 bytes and libpng fills the first 4.
  size_t stride = (size_t)width * image->bpp;
  rows = (png_bytep *)g_malloc(sizeof(png_bytep) * height);
  for (png_uint_32 y = 0; y < height; y++)
    rows[y] = image->pixels + y * stride;
  // libpng writes as many bytes a row as it reckons itself, so a mismatch would run past the row.
  // png_error jumps to the cleanup above.
  if (png_get_rowbytes(png, info) != (size_t)width * read_bpp)
    png_error(png, "unexpected row size");
  png_read_image(png, rows);
  // Reads the chunks after the pixels, so a file cut off or damaged there fails too.
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  g_free(rows);

  if (palette_alpha) {
    for (png_uint_32 y = 0; y < height; y++) {
      guchar *row = image->pixels + y * stride;
      // Right to left, so that no index is overwritten before it is read. With indices 5 6 7, x =
      // 2 fills bytes 4 and 5, x = 1 bytes 2 and 3, x = 0 bytes 0 and 1; from the left, the first
      // alpha would land on the 6. Each row has its own room, so only the order within a row
      // matters.
      for (png_int_32 x = (png_int_32)width - 1; x >= 0; x--) {
        guchar index = row[x];
        row[2 * x] = index;
        row[2 * x + 1] = index < image->ntrans ? image->trans[index] : 255;
      }
    }
  }
  return TRUE;
}

// Leaves file open for the caller, and gives the bare cause as the error, to which image_save adds
// the path.
static gboolean png_save(FILE *file, const HostImage *image, std::string *error) {
  PngFailure failure = {};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  guchar *volatile indices = NULL; /* volatile: freed after a longjmp */
  if (!info) {
    png_destroy_write_struct(&png, NULL);
    *error = "out of memory";
    return FALSE;
  }
  if (setjmp(failure.jump)) {
    png_destroy_write_struct(&png, &info);
    g_free(indices);
    *error = failure.message;
    return FALSE;
  }
  png_init_io(png, file);
  png_set_compression_level(png, png_compression_level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, png_filters);

  int color = PNG_COLOR_TYPE_RGB;
  switch (image->type) {
  case IMAGE_RGB: color = PNG_COLOR_TYPE_RGB; break;
  case IMAGE_RGBA: color = PNG_COLOR_TYPE_RGB_ALPHA; break;
  case IMAGE_GRAY: color = PNG_COLOR_TYPE_GRAY; break;
  case IMAGE_GRAYA: color = PNG_COLOR_TYPE_GRAY_ALPHA; break;
  case IMAGE_INDEXED:
  case IMAGE_INDEXEDA: color = PNG_COLOR_TYPE_PALETTE; break;
  }
  png_set_IHDR(png, info, image->width, image->height, 8, color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  gboolean indexed = color == PNG_COLOR_TYPE_PALETTE;
  if (indexed) {
    png_color palette[256];
    // PNG does not allow an empty palette, so an image without colours still writes entry 0.
    gint ncolors = MAX(image->ncolors, 1);
    for (gint i = 0; i < ncolors; i++) {
      palette[i].red = image->palette[3 * i];
      palette[i].green = image->palette[3 * i + 1];
      palette[i].blue = image->palette[3 * i + 2];
    }
    png_set_PLTE(png, info, palette, ncolors);
    if (image->type == IMAGE_INDEXEDA && image->ntrans > 0)
      png_set_tRNS(png, info, (png_bytep)image->trans, image->ntrans, NULL);
  }
  png_write_info(png, info);

  size_t stride = (size_t)image->width * image->bpp;
  if (image->type == IMAGE_INDEXEDA)
    indices = (guchar *)g_malloc(image->width);
  for (gint y = 0; y < image->height; y++) {
    guchar *row = image->pixels + y * stride;
    /* The alpha of an indexed pixel lives in the palette. */
    if (indices) {
      // Takes the first byte of each pair: 5 255 7 0 is written as 5 7.
      for (gint x = 0; x < image->width; x++)
        indices[x] = row[2 * x];
      row = indices;
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  g_free(indices);
  return TRUE;
}

/* ---- JPEG ---- */

typedef struct {
  // Must stay the first member: jpeg_failed casts the library's pointer to the manager into a
  // pointer to the whole struct.
  struct jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
} JpegFailure;

// Replaces libjpeg's default, which prints the message and exits the process. Like that one, it
// must not return.
static void jpeg_failed(j_common_ptr jpeg) {
  JpegFailure *failure = (JpegFailure *)jpeg->err;
  jpeg->err->format_message(jpeg, failure->message);
  longjmp(failure->jump, 1);
}

/* A cut-off file is only a warning to libjpeg, which fills in grey; here
 * it is an error like any other damage. */
static void jpeg_message(j_common_ptr jpeg, int level) {
  // Warnings have a negative level and trace messages 0 or more. Other warnings are dropped here,
  // so decoding goes on after them.
  if (level < 0 && jpeg->err->msg_code == JWRN_JPEG_EOF)
    jpeg_failed(jpeg);
}

static gboolean jpeg_load(FILE *file, HostImage *image, std::string *error) {
  struct jpeg_decompress_struct jpeg;
  JpegFailure failure;
  memset(&failure, 0, sizeof(failure));
  // Fills in the whole manager, so the two handlers can only be replaced after it.
  jpeg.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_failed;
  failure.manager.emit_message = jpeg_message;
  jpeg_create_decompress(&jpeg);
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&jpeg);
    image_free(image);
    *error = std::string("not a readable JPEG image (") + failure.message + ")";
    return FALSE;
  }
  jpeg_stdio_src(&jpeg, file);
  jpeg_read_header(&jpeg, TRUE);
  // libjpeg has no conversion from these to RGB, so they are turned away before decompression
  // starts.
  if (jpeg.jpeg_color_space == JCS_CMYK || jpeg.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&jpeg);
    *error = "CMYK JPEG images are not supported";
    return FALSE;
  }
  if (!size_is_allowed(jpeg.image_width, jpeg.image_height, error)) {
    jpeg_destroy_decompress(&jpeg);
    return FALSE;
  }
  // Set after the header is read, which chooses a default, and before decompression starts. Grey
  // files are expanded too, so the result is IMAGE_RGB whatever the source.
  jpeg.out_color_space = JCS_RGB;
  jpeg_start_decompress(&jpeg);
  if (!image_alloc(image, IMAGE_RGB, jpeg.output_width, jpeg.output_height, error)) {
    jpeg_destroy_decompress(&jpeg);
    return FALSE;
  }
  size_t stride = (size_t)image->width * 3;
  // The library advances output_scanline itself as it delivers rows.
  while (jpeg.output_scanline < jpeg.output_height) {
    JSAMPROW row = image->pixels + jpeg.output_scanline * stride;
    jpeg_read_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  return TRUE;
}

// Expects IMAGE_RGB or IMAGE_GRAY, which image_save makes sure of through image_format_holds; for
// these bpp is 3 or 1, matching the colour space.
static gboolean jpeg_save(FILE *file, const HostImage *image, std::string *error) {
  struct jpeg_compress_struct jpeg;
  JpegFailure failure;
  memset(&failure, 0, sizeof(failure));
  jpeg.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_failed;
  jpeg_create_compress(&jpeg);
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&jpeg);
    *error = failure.message;
    return FALSE;
  }
  jpeg_stdio_dest(&jpeg, file);
  jpeg.image_width = image->width;
  jpeg.image_height = image->height;
  jpeg.input_components = image->bpp;
  jpeg.in_color_space = image->type == IMAGE_GRAY ? JCS_GRAYSCALE : JCS_RGB;
  // Picks its defaults from in_color_space, so that comes first, and resets the quality, so that
  // comes after.
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, jpeg_quality, TRUE);
  jpeg_start_compress(&jpeg, TRUE);
  size_t stride = (size_t)image->width * image->bpp;
  while (jpeg.next_scanline < jpeg.image_height) {
    JSAMPROW row = image->pixels + jpeg.next_scanline * stride;
    jpeg_write_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  return TRUE;
}

/* ---- Files ---- */

gboolean image_load(const char *path, HostImage *image, std::string *error, std::string *notice) {
  // Zeroed first because the loaders may call image_free before they allocate. Pixels from an
  // earlier load are not freed here. After a failure pixels is NULL.
  memset(image, 0, sizeof(*image));
  struct stat info;
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = std::string("cannot read ") + path + ": it is a folder";
    return FALSE;
  }
  FILE *file = fopen(path, "rb");
  if (!file) {
    *error = std::string("cannot read ") + path + ": " + g_strerror(errno);
    return FALSE;
  }
  guchar magic[8] = {};
  size_t got = fread(magic, 1, sizeof(magic), file);
  rewind(file);
  gboolean ok;
  std::string why;
  // The content decides, not the extension, so a JPEG named .png still loads.
  if (got == sizeof(magic) && png_sig_cmp(magic, 0, sizeof(magic)) == 0)
    ok = png_load(file, image, &why, notice);
  else if (got >= 3 && magic[0] == 0xff && magic[1] == 0xd8 && magic[2] == 0xff)
    ok = jpeg_load(file, image, &why);
  else {
    ok = FALSE;
    why = "not a PNG or JPEG image";
  }
  fclose(file);
  if (!ok)
    *error = std::string(path) + ": " + why;
  return ok;
}

const char *image_format_for(const char *path) {
  const char *dot = strrchr(path, '.');
  const char *slash = strrchr(path, '/');
  // A dot before the last slash belongs to a folder: "shots.v2/photo" has no extension.
  if (!dot || (slash && dot < slash))
    return NULL;
  if (g_ascii_strcasecmp(dot, ".png") == 0)
    return "png";
  if (g_ascii_strcasecmp(dot, ".jpg") == 0 || g_ascii_strcasecmp(dot, ".jpeg") == 0)
    return "jpeg";
  return NULL;
}

// A NULL format, from an unknown extension, holds nothing. JPEG has neither alpha nor a palette;
// PNG takes every type.
gboolean image_format_holds(const char *format, ImageType type) {
  if (!format)
    return FALSE;
  if (strcmp(format, "jpeg") == 0)
    return type == IMAGE_RGB || type == IMAGE_GRAY;
  return TRUE;
}

// Writes a temporary file in the same folder and renames it over path, so a failure leaves an
// earlier file there untouched. The same folder matters because rename cannot cross file systems.
gboolean image_save(const char *path, const HostImage *image, std::string *error) {
  const char *format = image_format_for(path);
  if (!image_format_holds(format, image->type)) {
    *error = std::string("cannot write a ") + image_type_name(image->type) + " image to " + path;
    return FALSE;
  }
  gchar *folder = g_path_get_dirname(path);
  gchar *base = g_path_get_basename(path);
  std::string temporary = std::string(folder) + "/." + base + ".XXXXXX";
  g_free(folder);
  g_free(base);

  // Replaces the XXXXXX within the string, so temporary then holds the real name for the rename or
  // the unlink.
  gint fd = g_mkstemp(&temporary[0]);
  FILE *file = fd >= 0 ? fdopen(fd, "wb") : NULL;
  if (!file) {
    *error = std::string("cannot write ") + path + ": " + g_strerror(errno);
    if (fd >= 0) {
      close(fd);
      unlink(temporary.c_str());
    }
    return FALSE;
  }
  /* Large writes: a photo is tens of megabytes. */
  setvbuf(file, NULL, _IOFBF, 1 << 20);
  std::string why;
  gboolean ok =
      strcmp(format, "png") == 0 ? png_save(file, image, &why) : jpeg_save(file, image, &why);
  // Flushed first, because fsync only covers what has left the stdio buffer.
  if (ok && (fflush(file) != 0 || fsync(fileno(file)) != 0)) {
    ok = FALSE;
    why = g_strerror(errno);
  }
  /* mkstemp makes the file private; an image gets what the umask allows. */
  mode_t mask = umask(0);
  umask(mask);
  // With a umask of 022 the file gets 0644.
  fchmod(fileno(file), 0666 & ~mask);
  // Closes the file whether or not the write worked; ok is tested second so that an earlier cause
  // is kept.
  if (fclose(file) != 0 && ok) {
    ok = FALSE;
    why = g_strerror(errno);
  }
  if (ok && rename(temporary.c_str(), path) != 0) {
    ok = FALSE;
    why = g_strerror(errno);
  }
  if (!ok) {
    unlink(temporary.c_str());
    *error = std::string("cannot write ") + path + ": " + why;
  }
  return ok;
}
