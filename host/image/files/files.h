/* The files room's face for the rest of the image folder: reading a file
 * whole or in its two phases, OUTPUT's format and save options, writing,
 * strip by strip, and TIFF pages of different sizes. */
#ifndef TONEJOLT_HOST_IMAGE_FILES_FILES_H
#define TONEJOLT_HOST_IMAGE_FILES_FILES_H

#include <string>
#include <vector>

#include "host/image/codecs/codecs.h"
#include "host/image/image_private.h"
#include "host/image/metadata/metadata.h"

/* ---- Reading (load.cpp) ---- */

/* The page image_load_bytes reads: 1 and up the one page (a file of one
 * page has only the first), or every page of one size, one under another. */
enum { PAGES_ROLL = 0 };

/* Reads input (named name in messages) as image_load reads a file, the
 * page numbered page (PAGES_ROLL: all), and the file's page count into
 * count where it is not NULL. Not LOAD_LOADED with a one-line message in
 * error. */
LoadResult image_load_bytes(const WholeBytes *input, const char *name, gint page,
                            const LoadOptions *options, HostImage *image, std::string *error,
                            std::string *notice, gint *count);

/* image_load_bytes's header phase: all of it but the rows, which *rows
 * (new) decodes into image's pixels; input must outlive it. Not LOAD_LOADED
 * with the message, and *rows NULL. */
LoadResult image_load_open(const WholeBytes *input, const char *name, gint page,
                           const LoadOptions *options, HostImage *image, std::string *error,
                           std::string *notice, gint *count, ImageRows **rows);

/* Lets go of rows (new from image_load_open) without decoding what libvips
 * holds of them; our own readers' rows, a file of one page, are decoded
 * and dropped. Can't fail. */
void image_rows_drop(ImageRows *rows);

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

/* ---- The formats (formats.cpp) ---- */

/* Whether the first bytes of a stream (at least stream_head_bytes of them,
 * or all of a shorter one) open a file of a format tonejolt reads. */
gboolean image_head_fits(const guchar *head, size_t length);
/* Whether the format holds several pages. */
gboolean format_holds_pages(const OutputFormat *format);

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
 * value of its type and in its range, as libvips reads them, and one it
 * does what it says for on our 8-bit images; if not, a message naming the
 * option. Nothing is written. */
gboolean save_options_valid(const OutputFormat *format, const OutputName &name, std::string *error);

/* A JPEG's chroma sampling: [subsample-mode=]'s three, or as the input's. */
enum { SUBSAMPLE_OFF = 0, SUBSAMPLE_ON = 1, SUBSAMPLE_AUTO = 2, SUBSAMPLE_INPUT = 3 };

/* What OUTPUT's brackets ask that our own writers do exactly as libvips's
 * savers document it. */
typedef struct {
  gboolean ours;  /* every option is one of these, for our PNG or JPEG writer */
  gboolean strip; /* [strip], which is --strip for every format */
  gint level;     /* PNG [compression=]: zlib's level, 0 to 9; -1 for the writer's own */
  gint filter;    /* PNG [filter=]: a PngFilterRule; 0 for the writer's own */
  gint quality;   /* JPEG [Q=]: 1 to 100; 0 for none given */
  gint subsample; /* JPEG [subsample-mode=]: SUBSAMPLE_* */
} OwnSave;

/* Reads the bracket options (text) for the format of suffix. Can't fail:
 * an option it does not know, or a value it does not take, leaves ours
 * FALSE, for libvips's saver to judge. */
void own_save_read(const char *suffix, const std::string &options, OwnSave *own);
/* options with what name's brackets ask of them: [strip] as --strip. */
SaveOptions save_options_folded(const SaveOptions *options, const OutputName &name);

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

#endif
