/* Reading the plain PNG files fast: 8-bit, non-interlaced grey, grey +
 * alpha, RGB and RGBA, from bytes in memory. Everything else is left to the
 * caller's general loader. A pure function over the bytes: it trusts none
 * of them, checks every length, CRC and limit before it allocates or copies,
 * and touches no file, no global state. */
#ifndef TONEJOLT_PNG_READ_H
#define TONEJOLT_PNG_READ_H

#include <stddef.h>

#include <string>
#include <vector>

#include <glib.h>

enum PngReadResult {
  PNG_READ_DECODED = 0, /* *out holds the image and its metadata */
  PNG_READ_NOT_HANDLED, /* a PNG this reader does not decode: use another loader */
  PNG_READ_DAMAGED      /* not a PNG, damaged, or over a limit: refuse the file */
};

/* What a file may ask for before it is refused. */
struct PngReadLimits {
  guint32 max_width;         /* pixels */
  guint32 max_height;        /* rows */
  size_t max_pixel_bytes;    /* width * height * channels */
  size_t max_metadata_bytes; /* all kept metadata together, decompressed */
};

/* One text chunk, whichever of tEXt, zTXt and iTXt held it. */
struct PngText {
  std::string keyword;            /* Latin-1 as in the file */
  std::string text;               /* UTF-8: tEXt and zTXt text is converted from Latin-1 */
  std::string language;           /* iTXt language tag, else empty */
  std::string translated_keyword; /* iTXt, UTF-8, else empty */
  char type[5];                   /* the chunk it came from, e.g. "iTXt" */
};

struct PngDecoded {
  guchar *pixels; /* g_malloc'd; rows top to bottom, no padding; g_free it */
  gint width;
  gint height;
  gint channels;    /* 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA */
  size_t rowstride; /* width * channels */

  gboolean has_icc;
  std::string icc_name;    /* Latin-1 profile name */
  std::string icc_profile; /* the profile's bytes, decompressed */
  gboolean has_exif;
  std::string exif; /* eXIf data as in the file, from the TIFF header on */
  gboolean has_phys;
  guint32 phys_x, phys_y;     /* pixels per unit */
  guchar phys_unit;           /* 0 unknown (aspect ratio only), 1 metre */
  std::vector<PngText> texts; /* in file order; XMP is keyword "XML:com.adobe.xmp" */
};

/* Limits for an image of at most max_pixel_bytes bytes and 64 MiB metadata,
 * width and height each at most 2^31 - 1. Can't fail. */
PngReadLimits png_read_default_limits(size_t max_pixel_bytes);

/* Decodes the PNG file in bytes[0 .. length). On PNG_READ_DECODED fills *out
 * (the caller frees out->pixels with g_free, or calls png_decoded_clear).
 * On PNG_READ_NOT_HANDLED (16-bit, palette, 1/2/4-bit, interlaced, a tRNS
 * colour key, animation, an unknown critical chunk, more image data than
 * the rows need) and on PNG_READ_DAMAGED sets a one-line *error saying why
 * and leaves *out empty. A file over a limit is PNG_READ_DAMAGED, refused
 * before its pixels are allocated. Metadata chunks the reader does not keep
 * are checked (length, CRC) and skipped. Thread-safe. */
PngReadResult png_read_image(const guchar *bytes, size_t length, PngReadLimits limits,
                             PngDecoded *out, std::string *error);

/* Where png_read_image_into puts the pixels. Called once, after every
 * chunk has been checked and before any pixel is inflated, with the image's
 * size and the bytes the buffer must hold (more than the pixels: the rows
 * are inflated with their filter bytes and unfiltered in place). Returns a
 * buffer of at least bytes bytes, owned by the caller, or NULL to refuse the
 * image. */
typedef guchar *(*PngBufferFn)(void *user, gint width, gint height, gint channels, size_t bytes);

/* The bytes the buffer of an image of this size must hold. Can't fail. */
size_t png_read_buffer_bytes(gint width, gint height, gint channels);

/* png_read_image, the pixels decoded into the buffer that get_buffer gives
 * (packed rows at its start) instead of one of the reader's own: out->pixels
 * stays NULL. On anything but PNG_READ_DECODED the buffer, if one was
 * given, holds nothing of use and the caller still owns it; a NULL from
 * get_buffer answers PNG_READ_DAMAGED. */
PngReadResult png_read_image_into(const guchar *bytes, size_t length, PngReadLimits limits,
                                  PngBufferFn get_buffer, void *user, PngDecoded *out,
                                  std::string *error);

/* Frees the pixels and empties *decoded. Can't fail. */
void png_decoded_clear(PngDecoded *decoded);

#endif
