/* Images as the rest of the host sees them: the record of pixels in shared
 * memory and what the file said besides them, and reading, checking and
 * writing image files. How the metadata is held is this folder's own. */
#ifndef TONEJOLT_HOST_IMAGE_IMAGE_H
#define TONEJOLT_HOST_IMAGE_IMAGE_H

#include <stddef.h>

#include <string>
#include <vector>

#include <glib.h>

#include "host/io/io.h"

/* ---- The image record ---- */

typedef enum {
  IMAGE_RGB,
  IMAGE_RGBA,
  IMAGE_GRAY,
  IMAGE_GRAYA,
  IMAGE_INDEXED, /* drawables only: no file is read as indexed */
  IMAGE_INDEXEDA
} ImageType;

/* EXIF, ICC, XMP, IPTC, text... as the image folder keeps them: opaque. */
typedef struct ImageFields ImageFields;

/* A JPEG input's quantisation tables and chroma sampling, as our writer
 * can write them again; each part kept only where baseline libjpeg takes it. */
typedef struct {
  gint components;             /* the frame's: 1 grey, 3 colour; 0 when not a JPEG */
  gboolean tables_kept;        /* 8-bit tables, one for luma and one both chromas share */
  guint tables[2][64];         /* luma's and chroma's, natural (row by row) order */
  gboolean sampling_kept;      /* colour, chroma 1 x 1 and luma 1 or 2 across and down */
  gint h_sampling, v_sampling; /* luma's */
} JpegKept;

/* What a file said besides its pixels, carried to the file written from it. */
typedef struct {
  ImageFields *fields;      /* owned; or NULL */
  double xres, yres;        /* pixels per millimetre; 0 when unknown */
  char format[8];           /* the input's format as an extension ("jpg", "png"); "" unknown */
  gint jpeg_quality;        /* estimated from the quantisation tables; 0 when not a JPEG */
  gboolean jpeg_subsampled; /* the chroma was stored at lower resolution */
  JpegKept jpeg_kept;       /* the input JPEG's tables and sampling */
  gint page_height;         /* pages of this height, one under another; 0: one page */
} ImageMeta;

typedef struct {
  ImageType type;
  gint width, height; /* pixels */
  gint bpp;           /* bytes per pixel */
  guchar *pixels;     /* rows top to bottom, width * bpp bytes each; owned */
  gint fd;            /* the shared memory that holds pixels; 0 for none */
  ImageMeta meta;     /* owned */
} HostImage;

/* The largest width or height the host takes, and the most bytes of pixels
 * (width x height x bytes a pixel, as the drawable holds them: 2 GiB). */
enum { max_image_side = 262144 };
static const size_t max_image_bytes = (size_t)1 << 31;

gint image_type_bpp(ImageType type);
const char *image_type_name(ImageType type);

/* Makes an image of the given size and type, its pixels zeroed in shared
 * memory (so that a plug-in can map them) and no metadata. Answers FALSE, with a message in error,
 * when the pixels do not fit in memory. */
gboolean image_alloc(HostImage *image, ImageType type, gint width, gint height, std::string *error);
void image_free(HostImage *image);

/* A copy of from's pixels (no metadata) in new shared memory; FALSE, with a
 * message, when it does not fit. */
gboolean image_copy_pixels(const HostImage *from, HostImage *to, std::string *error);

/* Lets go of meta's fields and empties it. Can't fail. */
void image_meta_clear(ImageMeta *meta);

/* The orientation a file gave its pixels, 1 to 8 as EXIF numbers them; 1
 * for none. Can't fail. */
gint image_orientation(const HostImage *image);
/* The rectangle x, y, w, h of the picture as shown (the stored pixels
 * turned as the orientation says) in the stored pixels, where the drawable
 * has them. Can't fail. */
void image_rect_stored(const HostImage *image, const gint shown[4], gint stored[4]);

/* ---- Image files ---- */

/* Loads the libvips module and starts libvips, once, for a program that
 * will need them anyway (the viewer); argv0 may be NULL. The reads and
 * writes that need libvips load it themselves: a plain PNG or JPEG read
 * and written as PNG or JPEG never does.
 * A module that cannot be loaded is said by the first read or write that
 * needs it. */
void image_io_init(const char *argv0);

typedef struct {
  gboolean to_rgb;             /* grey and CMYK become RGB, through the embedded profile */
  gboolean accept_damaged;     /* take what can be read of a damaged file */
  guint64 max_pixels;          /* refuse an image of more; 0: what available memory holds */
  const char *max_pixels_from; /* what set max_pixels, in a refusal; NULL: --max-pixels */
} LoadOptions;

/* What a read came to: the image (or its header, its rows to come), a
 * file one of our readers leaves to libvips (never answered outside the
 * image folder), a file that cannot be read, or an image read and refused
 * for its colour model (CMYK without to_rgb), which the procedure does not
 * take: a refusal of the image, not of the file. */
typedef enum { LOAD_LOADED, LOAD_LEFT_TO_LIBVIPS, LOAD_REFUSED, LOAD_REFUSED_MODEL } LoadResult;

/* Reads the image at path ("-": standard input), its type sniffed from the
 * content, with its metadata. A pipe or a device is read as standard input
 * is, and refused from its first bytes when they begin no format read. Colour images come in as RGB
 * or RGBA, grey ones as GRAY or GRAYA; 16 bits are reduced to 8, with a notice in notice. On
 * failure (not an image, damaged, too large, over max_pixels, CMYK without to_rgb) answers
 * LOAD_REFUSED or LOAD_REFUSED_MODEL with a one-line message in error, and image holds nothing.
 * options may be NULL for the defaults. */
LoadResult image_load(const char *path, HostImage *image, std::string *error, std::string *notice,
                      const LoadOptions *options = NULL);

typedef struct {
  const char *format;   /* an extension naming the format for "-"; NULL: the input's */
  gint quality;         /* for the lossy formats; 0: the input's, else the default */
  gboolean strip;       /* write no metadata */
  gboolean flatten;     /* an alpha a format has no place for: put on background */
  guint8 background[3]; /* red, green, blue */
} SaveOptions;

/* A colour as --flatten takes it: #rrggbb, white or black, into rgb;
 * FALSE with a one-line message for another. */
gboolean image_colour_parse(const char *text, guint8 rgb[3], std::string *error);

/* OUTPUT's file, without the [options] after it (which may hold a path
 * of their own, a profile's). Can't fail. */
std::string image_output_file(const char *output);

/* Whether OUTPUT (with any [options] after it) names a format that can be
 * written, in agreement with options->format, with options its saver takes
 * and a quality given once; and, where image is not NULL, one that holds
 * image as options would write it. If not, a one-line message in error,
 * OUTPUT named first. */
gboolean image_output_check(const char *output, const SaveOptions *options, const HostImage *image,
                            std::string *error);

/* What reading and writing a file of a format cost, in times the pass
 * takes: how the progress line shares itself among the stages. */
typedef struct {
  double reading, writing;
} ImageStageCost;

/* The costs of the format format names or, where it is NULL, path's
 * extension (before any [options]); what most formats cost for a name
 * that says none. Can't fail. */
ImageStageCost image_stage_cost(const char *path, const char *format);

/* The names of the formats OUTPUT can be written in, as --format takes
 * them, in the order they are listed. */
std::vector<std::string> image_format_names(void);
/* The names of every format read, written or not ("png", "jpeg", "bmp",
 * ...), as a file's extension gives them, in the table's order. */
std::vector<std::string> image_read_names(void);
/* The quality a save without one given writes a JPEG at: the input JPEG's
 * estimate from its tables, else libvips's usual 92; 0 where OUTPUT's
 * extension names no JPEG. Can't fail. */
gint image_jpeg_quality(const char *output, const HostImage *image);

/* Writes the image to output ("-": standard output), in the format its
 * extension names, with libvips's save options in brackets after the name
 * (those our own PNG and JPEG writers do not take loading libvips),
 * and the image's metadata unless options say strip. A file is written
 * atomically (atomic_replace: a temporary file in the same folder renamed
 * over output). On failure answers FALSE with a message, and nothing is
 * left at output that was not there. What the format cannot hold of the
 * metadata, and an option that has no effect on it, are named in notice.
 * options may be NULL for the defaults. */
gboolean image_save(const char *output, const HostImage *image, std::string *error,
                    std::string *notice = NULL, const SaveOptions *options = NULL);
/* An OUTPUT that exists keeps its permission bits (and owner and group
 * where allowed); one that is a symbolic link is written through, its
 * target replaced. */

/* ---- Files of several pages (pages.cpp) ---- */

/* Every page of a file, in order, each an image with its own metadata (a
 * GIF's or a WebP's delays and loop count are in every page's). */
typedef struct {
  std::vector<HostImage> pages; /* owned */
  gint count;                   /* the file's pages; more than pages holds under --page */
} HostPages;

/* Reads the pages of the file at path as image_load reads one: all of
 * them, or only the page'th (from 1) when page is not 0. Not LOAD_LOADED,
 * with a one-line message, when a page cannot be read or there is no such
 * page; pages then holds nothing. */
LoadResult image_pages_load(const char *path, gint page, HostPages *pages, std::string *error,
                            std::string *notice, const LoadOptions *options = NULL);
void image_pages_free(HostPages *pages);

/* ---- Reading in two phases: the header, then the rows ---- */

/* Said as the rows come: rows 0 to rows - 1 of the image are final. */
typedef void (*ImageRowsFn)(void *user, gint rows);

/* The rows of a file still to be decoded into its image's pixels: the
 * file's bytes and the reader that decodes them. Opaque. */
typedef struct ImageRows ImageRows;

/* image_pages_load's header phase: the file read, its size, type and
 * metadata, every refusal image_pages_load makes before the rows (too
 * large, CMYK, no such page...), and its pages allocated. Where the file
 * gives one page whose rows can come as they are decoded, pages->pages[0]
 * holds that page with its pixels still to come, and *rows is what
 * image_rows_read decodes them from (pass the page on as it likes, but keep
 * its pixels mapped until then); else every page is read whole, as
 * image_pages_load reads them, and *rows is NULL. Not LOAD_LOADED, with the
 * one-line message image_pages_load gives; pages then holds nothing. */
LoadResult image_pages_open(const char *path, gint page, HostPages *pages, ImageRows **rows,
                            std::string *error, std::string *notice,
                            const LoadOptions *options = NULL);

/* The rows phase: decodes the rows into the page's pixels, top to bottom,
 * telling rows_done (which may be NULL) on this thread as each strip is
 * final, and frees rows. FALSE with the one-line message image_pages_load
 * gives a file damaged in its rows; the pixels then hold nothing of use. */
gboolean image_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *error);

/* image_output_check for every page, and whether OUTPUT's format holds as
 * many pages, of these sizes; if not, a one-line message in error. */
gboolean image_pages_output_check(const char *output, const SaveOptions *options,
                                  const HostPages *pages, const char *input, std::string *error);

/* Whether image_pages_output_check reads the pages' pixels, not only their
 * shape: an alpha channel OUTPUT's format has no place for is dropped only
 * where every pixel is opaque. */
gboolean image_pages_check_reads_pixels(const char *output, const SaveOptions *options,
                                        const HostPages *pages);

/* ---- A save made while the pixels are still being made ---- */

/* The pieces of the file our own writers make of an image of this shape
 * and metadata, each encoded as soon as its rows are final, the file
 * written only at the end (image_strips_save). */
typedef struct ImageStrips ImageStrips;

/* The strips of the file output would be, as image_save would write it;
 * NULL where the save is not one our PNG or JPEG writer makes from the
 * pixels as they are (another format, libvips's options, pixels turned
 * upright or an alpha taken off first). The image's pixels are not read. */
ImageStrips *image_strips_begin(const char *output, const HostImage *image,
                                const SaveOptions *options = NULL);
/* The count of pieces, and the rows piece i is made of, [*from, *to). */
gint image_strips_count(const ImageStrips *strips);
void image_strips_rows(const ImageStrips *strips, gint piece, gint *from, gint *to);
/* Encodes piece from rows (row *from first, stride bytes a row), in
 * place of any bytes it had; FALSE, the piece without bytes, when memory
 * runs out. Thread-safe for distinct pieces. */
gboolean image_strips_encode(ImageStrips *strips, gint piece, const guchar *rows, size_t stride);
/* Lets go of the piece's bytes: the save makes them again. */
void image_strips_forget(ImageStrips *strips, gint piece);
/* Writes piece, encoded and the next in order, to OUTPUT's temporary
 * file (image, the drawable, gives the metadata) and lets go of its bytes;
 * FALSE where strips have no file or the write failed (the file then
 * holds part of it: image_strips_unput it). Not alongside its encode. */
gboolean image_strips_put(ImageStrips *strips, gint piece, const HostImage *image);
/* The temporary file cut back to what came before piece: the pieces from
 * there on are made again by the save. Can't fail. */
void image_strips_unput(ImageStrips *strips, gint piece);
/* Whether strips write to OUTPUT's temporary file. */
gboolean image_strips_in_file(const ImageStrips *strips);
/* Whether the save needs no pixels: every piece is encoded or put. */
gboolean image_strips_complete(const ImageStrips *strips);
/* The count of pieces put. */
gint image_strips_put_count(const ImageStrips *strips);
/* image_save of image with strips (begun for it, its pieces' bytes those
 * of image's pixels where they have some): the pieces left encoded, the
 * file written. Once. */
gboolean image_strips_save(ImageStrips *strips, const char *output, const HostImage *image,
                           std::string *error, std::string *notice = NULL,
                           const SaveOptions *options = NULL);
/* Frees strips (NULL is nothing). Can't fail. */
void image_strips_free(ImageStrips *strips);

/* Writes every page to output, in order, as image_save writes one; pages
 * whose orientation OUTPUT cannot keep are turned upright first, in place.
 * FALSE with a message, nothing left at output. */
gboolean image_pages_save(const char *output, HostPages *pages, std::string *error,
                          std::string *notice = NULL, const SaveOptions *options = NULL);

#endif
