/* The image folder's own entry points, shared by its files and by no one
 * else: the metadata as named fields, the JPEG facts,
 * the bridge to our PNG codec and the output formats. */
#ifndef TONEJOLT_HOST_IMAGE_IMAGE_PRIVATE_H
#define TONEJOLT_HOST_IMAGE_IMAGE_PRIVATE_H

#include <string>
#include <vector>

#include "host/image/fields.h"
#include "host/image/image.h"
#include "host/image/meta_bytes.h"
#include "host/io/io.h"
#include "jpeg/jpeg.h"

struct PngStripSet;
struct JpegStripSet;

/* ---- Images in memory (image.cpp) ---- */

/* The bytes of image's pixels; at least one. */
size_t image_bytes(const HostImage *image);
/* The image type of a file's bands: 1 grey to 4 RGBA. */
ImageType type_for_bands(gint bands);

/* ---- The metadata (metadata.cpp) ---- */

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

/* Whether a field is worth carrying: not the header's own, nor one that
 * describes how the input was stored rather than what it shows. */
gboolean field_is_carried(const char *name);
/* An ICC profile trimmed to the length its header gives; one shorter than
 * its header or than a header is dropped, and FALSE says so. */
gboolean icc_profile_fix(ImageFields *fields);
/* An orientation that came without EXIF put into an EXIF block. */
void orientation_as_exif(ImageFields *fields);
/* The JPEG comments, as jpeg-comment-N fields. */
void jpeg_comments_set(ImageFields *fields, const std::vector<std::string> &comments);
std::vector<std::string> jpeg_comments_of(const ImageMeta *meta);

/* What meta holds, as holds_* flags, and those flags named for a notice. */
gint meta_kinds(const ImageMeta *meta);
std::string kinds_named(gint kinds);
/* Whether a field goes into a format that holds these kinds. */
gboolean field_fits(const char *name, gint holds);

/* ---- JPEG facts that libvips does not give (jpeg_facts.cpp) ---- */

typedef struct {
  int tables[4][64]; /* natural order */
  gboolean present[4];
  gboolean wide[4]; /* stored at 16 bits a value */
  std::vector<std::string> comments;
  guchar frame;          /* the SOF marker's second byte (0xc0 baseline); 0 for none seen */
  guint32 width, height; /* as the frame declares them; height 0: given later by DNL */
  gint components;       /* in the frame; sampling kept for the first four */
  guchar sampling[4][2]; /* each component's horizontal and vertical factors */
  guchar table_of[4];    /* each component's quantisation table */
  guchar precision;      /* bits a sample, as the frame declares */
} JpegFacts;

/* Walks the markers before the first scan. Answers FALSE for what is not a
 * JPEG stream; stops quietly where the stream ends early. */
gboolean jpeg_facts_read(const guchar *bytes, size_t length, JpegFacts *facts);
/* The libjpeg quality whose tables are closest to the file's; 0 without. */
gint jpeg_quality_estimate(const JpegFacts *facts);
/* The tables and sampling of facts our writer can write again into *kept;
 * a part it cannot (16-bit or 12-bit tables, chromas on tables of their
 * own, sampling baseline libjpeg does not take) is left not kept. */
void jpeg_kept_of(const JpegFacts *facts, JpegKept *kept);

/* ---- EXIF facts read without libvips (exif_facts.cpp) ---- */

/* What IFD0 of an EXIF block says of how to show the picture. */
typedef struct {
  gboolean has_orientation;
  gint orientation; /* 1 to 8 */
  gboolean has_resolution;
  double xres, yres; /* pixels per millimetre */
} ExifFacts;

/* Reads the orientation and resolution of a TIFF-structured EXIF block
 * (after JPEG's "Exif\0\0" or not) as libvips reads them. FALSE where the
 * block, or those tags in it, are not plain enough to be sure of agreeing
 * with libvips: its reading is then the one to take. */
gboolean exif_facts_read(const guchar *data, size_t length, ExifFacts *facts);

/* ---- Sizes a file cannot hold, and the limit on pixels (sizes.cpp) ---- */

/* The refusal of a baseline or extended Huffman JPEG whose declared size
 * its bytes could not fill even at two bits a block; "" for one that may
 * be whole, and for every other file. */
std::string jpeg_shortfall(const guchar *bytes, size_t length);

/* The refusal of an image of more pixels than options allow (their
 * max_pixels, else what available memory holds), naming its size, the
 * memory it and its shadow would take (bpp bytes a pixel) and the limit;
 * "" for one within it. */
std::string pixels_refusal(gint width, gint height, gint bpp, const LoadOptions *options);

/* The refusal of an image larger than the host takes, its pixels counted
 * as the drawable holds them (bpp bytes each); "" for one it takes. */
std::string size_refusal(gint width, gint height, gint bpp);

/* ---- Reading (load.cpp) ---- */

/* Whether the first bytes of a stream (at least stream_head_bytes of them,
 * or all of a shorter one) open a file of a format tonejolt reads. */
gboolean image_head_fits(const guchar *head, size_t length);

/* Reads input (named name in messages) as image_load reads a file, the
 * pages libvips's option string pages gives ("": the first; "n=-1": all,
 * one under another; "page=2": the third), and the file's page count into
 * count where it is not NULL. FALSE with a one-line message in error. */
gboolean image_load_bytes(const WholeBytes *input, const char *name, const char *pages,
                          const LoadOptions *options, HostImage *image, std::string *error,
                          std::string *notice, gint *count);

/* Says that the image_load under way refuses its image for its colour
 * model (image_load_refused_model). */
void load_refused_model_set(void);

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

/* image_load_bytes's header phase: all of it but the rows, which *rows
 * (new) decodes into image's pixels; input must outlive it. FALSE with the
 * message, and *rows NULL. */
gboolean image_load_open(const WholeBytes *input, const char *name, const char *pages,
                         const LoadOptions *options, HostImage *image, std::string *error,
                         std::string *notice, gint *count, ImageRows **rows);

/* ---- A JPEG's header by our own code (jpeg_header.cpp) ---- */

typedef enum { JPEG_HEADER_LOADED, JPEG_HEADER_LEFT, JPEG_HEADER_REFUSED } JpegHeaderResult;

/* image_load_open's header phase for a JPEG without libvips: LOADED, with
 * image allocated, its metadata as libvips's loader would have made it and
 * rows told to have our reader decode it; LEFT for a file whose header (or
 * a reading of it by our reader) is not plain enough to be sure of
 * agreeing with libvips; REFUSED with the refusal in why (too large,
 * damaged by its size, over the memory). */
JpegHeaderResult jpeg_header_load(const WholeBytes *input, const LoadOptions *options,
                                  HostImage *image, ImageRows *rows, std::string *why,
                                  std::string *notice);

/* ---- Our own PNG codec (png_bridge.cpp) ---- */

typedef enum { PNG_LOADED, PNG_LEFT_TO_LIBVIPS, PNG_REFUSED } PngLoadResult;

/* Decodes a PNG file by our own reader into image, all but the last step:
 * PNG_LOADED, with image allocated and its metadata filled in, rows told
 * what png_rows_read needs (the rows already decoded where damage is
 * accepted, so that libvips may still take a file ours refuses); PNG_LEFT_TO_LIBVIPS for a
 * file it does not decode (and a damaged one, when damage is accepted:
 * libvips reads what it can); PNG_REFUSED with the reason in why. */
PngLoadResult png_load(const WholeBytes *input, const LoadOptions *options, HostImage *image,
                       ImageRows *rows, std::string *why);
/* The rows png_load left, inflated and unfiltered into the pixels top to
 * bottom, rows_done told as they are final, and the memory past them given
 * back. FALSE with the reason in why: what the inflate finds refused as the
 * header phase refused it before the rows were streamed. */
gboolean png_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *why);
/* Writes image as PNG to fd, its metadata too unless strip; FALSE with a
 * one-line cause. */
gboolean png_write_fd(int fd, const HostImage *image, gboolean strip, std::string *error);
/* png_write_fd in two halves: the pieces of image planned, its metadata
 * made (NULL with a one-line cause where the writer refuses it), then the
 * pieces not yet encoded made from image's pixels and the file written. */
PngStripSet *png_strips_for(const HostImage *image, gboolean strip, std::string *error);
gboolean png_strips_write_fd(int fd, PngStripSet *set, const HostImage *image, std::string *error);

/* ---- Our own JPEG codec (jpeg_bridge.cpp) ---- */

/* Whether our reader decodes input into image as allocated: a JPEG it
 * takes whose decoded samples are exactly the drawable's pixels (its
 * size, and 1 channel for grey, 3 for YCbCr and RGB). Can't fail. */
gboolean jpeg_reader_takes(const WholeBytes *input, const HostImage *image);
/* Decodes the JPEG file rows names into its pixels (allocated for it: no
 * copy is made), on every core where restart markers allow, rows_done
 * told as rows become final (it may be NULL); damage is taken as
 * rows->accept_damaged says. FALSE with libjpeg's words for what it found
 * in why. */
gboolean jpeg_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *why);

/* Whether our writer takes image as it is: grey or RGB, without alpha,
 * at most 65535 pixels a side. */
gboolean jpeg_writer_takes(const HostImage *image);
/* Writes image as a baseline JPEG to fd: with the input JPEG's own tables
 * where input_tables and its meta kept them, else the standard ones scaled
 * to quality (1 to 100); its chroma sampled as the input's where kept, else
 * at 4:2:0 where subsample; its metadata spliced in unless strip. FALSE
 * with a one-line cause. */
gboolean jpeg_write_fd(int fd, const HostImage *image, gint quality, gboolean subsample,
                       gboolean input_tables, gboolean strip, std::string *error);
/* jpeg_write_fd in two halves, as png_strips_for and png_strips_write_fd. */
JpegStripSet *jpeg_strips_for(const HostImage *image, gint quality, gboolean subsample,
                              gboolean input_tables, std::string *error);
gboolean jpeg_strips_write_fd(int fd, JpegStripSet *set, const HostImage *image, gboolean strip,
                              std::string *error);

/* ---- A save made strip by strip (save_strips.cpp) ---- */

/* One writer's set of pieces: PNG's or JPEG's. */
struct ImageStrips {
  PngStripSet *png;
  JpegStripSet *jpeg;
  gboolean strip;    /* the metadata left out */
  ReplaceFile *file; /* OUTPUT's temporary file while pieces go to it; or NULL */
  gint put;          /* pieces in it, in order */
  off_t *at;         /* where each piece began in it; -1 before */
};

/* Writes the file of strips's pieces, those not encoded made from image's
 * pixels, to fd; FALSE with a one-line cause. */
gboolean image_strips_write_fd(int fd, ImageStrips *strips, const HostImage *image,
                               std::string *error);
/* strips (a record on the caller's stack) made the caller's to free, with
 * output's temporary file opened for its pieces where output is a file
 * (not "-") that the pieces may go to as they come: a JPEG whose metadata
 * needs the whole file first keeps them until the end. NULL is nothing. */
ImageStrips *image_strips_made(const ImageStrips *strips, const std::string &output,
                               const HostImage *image);
/* The rest of the file written there, then put in place as output_replace
 * does; FALSE with its one-line message, nothing left. Once. */
gboolean image_strips_file_save(ImageStrips *strips, const std::string &output,
                                const HostImage *image, std::string *error);
/* jpeg_strips_put through the metadata's splice, to fd. */
gboolean jpeg_strips_put_fd(int fd, JpegStripSet *set, gint piece, const HostImage *image,
                            gboolean strip, std::string *error);

/* ---- Output formats (formats.cpp) ---- */

typedef struct {
  const char *extension;
  const char *suffix; /* libvips's name of the format, as an extension */
  gboolean alpha;     /* can hold an alpha channel */
  gboolean lossy;     /* takes a quality */
  gint holds;         /* holds_* flags */
} OutputFormat;

/* OUTPUT as the file name and the libvips options in brackets after it. */
typedef struct {
  std::string file;
  std::string options; /* between the brackets; "" for none */
} OutputName;

OutputName output_name_split(const char *output);
/* The format name is written in; NULL, with a message, for none that can
 * be written. */
const OutputFormat *output_format_for(const OutputName &name, const SaveOptions *options,
                                      std::string *error);
/* The format OUTPUT is written in, checked as image_output_check says
 * (image may be NULL), its name and options in *name; NULL with a message
 * naming OUTPUT. What options ask that has no effect on it is named in
 * warning where warning is not NULL. */
const OutputFormat *output_checked(const char *output, const SaveOptions *options,
                                   const HostImage *image, OutputName *name, std::string *error,
                                   std::string *warning);
/* Whether the format holds image as the save will write it: an alpha
 * channel it has no place for is dropped where every pixel is opaque, and
 * flattened where options ask; if not, a message. */
gboolean format_takes(const OutputFormat *format, const HostImage *image,
                      const SaveOptions *options, std::string *error);
/* Whether image has an alpha channel that format has no place for. */
gboolean alpha_goes(const OutputFormat *format, const HostImage *image);
/* Whether the quality reaches the pixels of this format: a lossy one, or
 * TIFF with a lossy compression in the brackets. */
gboolean quality_applies(const OutputFormat *format, const OutputName &name);

/* ---- Save options (save_options.cpp) ---- */

/* One option between OUTPUT's brackets: name=value, or name alone. */
typedef struct {
  std::string name, value;
  gboolean has_value;
} SaveOption;

/* The options, split at the commas outside quotes. */
std::vector<SaveOption> save_options_split(const std::string &text);
/* Whether text names the option. */
gboolean save_option_given(const std::string &text, const char *name);
/* Whether each of name's options is one the format's saver takes, with a
 * value of its type and in its range, as libvips reads them; if not, a
 * message naming the option. Nothing is written. */
gboolean save_options_valid(const OutputFormat *format, const OutputName &name, std::string *error);

/* ---- Writing (save.cpp) ---- */

/* The quality a lossy format is written at: --quality's, else the input
 * JPEG's estimate, else libvips's usual 92. */
gint save_quality(const HostImage *image, const SaveOptions *options);
/* Whether a JPEG is written with its chroma subsampled: as the input JPEG
 * was, and not for what was no JPEG. */
gboolean save_subsampled(const HostImage *image);

/* Has write put the file's content on a descriptor: OUTPUT's file replaced
 * atomically, or standard output for "-". FALSE with a one-line message. */
gboolean output_replace(const OutputName &name, ContentWriter write, void *data,
                        std::string *error);

/* Writes pages of different sizes or kinds as one TIFF, a directory a
 * page, by libtiff; FALSE with a one-line message, nothing left. */
gboolean tiff_pages_save(const OutputName &name, const HostPages *pages, const SaveOptions *options,
                         std::string *error);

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
