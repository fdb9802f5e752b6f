/* What the image folder's rooms share, and no one else: the records every
 * reader and writer passes (the rows still to decode, a format and its
 * name), images in memory, the sizes a file cannot hold, upright pixels. */
#ifndef TONEJOLT_HOST_IMAGE_IMAGE_PRIVATE_H
#define TONEJOLT_HOST_IMAGE_IMAGE_PRIVATE_H

#include <string>
#include <vector>

#include "host/image/image.h"
#include "host/io/io.h"

struct PngRows;

/* ---- Images in memory (image.cpp) ---- */

/* The bytes of image's pixels; at least one. */
size_t image_bytes(const HostImage *image);
/* The image type of a file's bands: 1 grey to 4 RGBA. */
ImageType type_for_bands(gint bands);

/* ---- The records the rooms pass ---- */

/* What a format can hold of an image's metadata, and what an image has. */
enum {
  holds_exif = 1,
  holds_icc = 2,
  holds_xmp = 4,
  holds_iptc = 8,
  holds_text = 16,
  holds_segments = 32,  /* every JPEG application segment */
  holds_thumbnail = 64, /* the EXIF block's IFD1 thumbnail, with the block */
};

typedef struct {
  const char *extension;
  const char *suffix; /* libvips's name of the format, as an extension */
  gboolean alpha;     /* can hold an alpha channel */
  gboolean lossy;     /* takes a quality */
  gint holds;         /* holds_* flags */
  /* libvips's saver encodes as libvips computes the image (so that its
   * progress is the write's), not the whole image afterwards */
  gboolean streamed;
} OutputFormat;

/* OUTPUT as the file name and the libvips options in brackets after it. */
typedef struct {
  std::string file;
  std::string options; /* between the brackets; "" for none */
} OutputName;

/* What image_rows_read decodes from: which reader, where its rows go, and
 * what it keeps until then. */
struct ImageRows {
  WholeBytes input; /* the file's bytes, when image_pages_open gave them over */
  std::string name; /* the file, in messages */
  gboolean accept_damaged;
  guchar *pixels; /* the page's, lent */
  gint width, height, bpp;
  struct _VipsImage
      *vips; /* libvips's rows, made ones the drawable holds; NULL: our own reader's */
  const guchar *jpeg_file; /* a JPEG file our reader decodes; NULL: not ours */
  size_t jpeg_length;
  gint fd;             /* the pixels' memory, cut back once our PNG reader is done */
  size_t mapped;       /* bytes mapped at pixels for our PNG reader */
  struct PngRows *png; /* our PNG reader's rows still to inflate; NULL once decoded */
};

/* Has rows decode into image's pixels, at its size. Can't fail. */
void rows_lend_pixels(ImageRows *rows, const HostImage *image);

/* ---- Sizes a file cannot hold, and the limit on pixels (sizes.cpp) ---- */

/* Whether a baseline or extended Huffman JPEG's bytes could fill its
 * declared size at two bits a block; FALSE with the refusal of one that
 * could not (every other file may be whole). */
gboolean jpeg_size_filled(const guchar *bytes, size_t length, std::string *error);

/* Whether an image is within the pixels options allow (their max_pixels,
 * else what available memory holds); FALSE with the refusal naming its
 * size, the memory it and its shadow would take (bpp bytes a pixel) and
 * the limit. */
gboolean pixels_within_limit(gint width, gint height, gint bpp, const LoadOptions *options,
                             std::string *error);

/* Whether the host takes an image of this size, its pixels counted as the
 * drawable holds them (bpp bytes each); FALSE with the refusal. */
gboolean size_taken(gint width, gint height, gint bpp, std::string *error);

/* ---- Upright pixels (upright.cpp) ---- */

/* Whether image must be turned upright to show in format as the input
 * did: its orientation is not the stored one and the file written keeps
 * none (strip, or the format has no place for it). Why, for the notice. */
gboolean upright_needed(const HostImage *image, const OutputFormat *format,
                        const SaveOptions *options, std::string *why);
/* A copy of from (pixels and metadata) turned as its orientation says,
 * its orientation then the stored one; FALSE with a one-line message. */
gboolean image_upright_copy(const HostImage *from, HostImage *to, std::string *error);

#endif
