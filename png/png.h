/* The standalone PNG codec: plain 8-bit PNG files read fast from bytes in
 * memory, and written fast with the rows deflated on every worker thread,
 * the bytes handed to a callback. GLib only: it knows no host image record,
 * only pixel buffers, metadata chunks and one result enum. */
#ifndef TONEJOLT_PNG_PNG_H
#define TONEJOLT_PNG_PNG_H

#include <stddef.h>

#include <string>
#include <vector>

#include <glib.h>

/* ---- Results ---- */

/* What a read or a write came to. Reading has three ends, so that a
 * caller with a general loader knows when to fall back to it. */
enum PngResult {
  PNG_OK = 0,      /* read: *out holds the image; write: the sink took every byte */
  PNG_NOT_HANDLED, /* read: a PNG this reader does not decode: use another loader */
  PNG_DAMAGED,     /* read: not a PNG, damaged, or over a limit: refuse the file */
  PNG_INVALID,     /* write: the image or a chunk can't go in a PNG file; nothing written */
  PNG_WRITE_FAILED /* write: the sink refused bytes, or memory or a thread ran out */
};

/* A one-line text for a result, e.g. "damaged PNG file". The reader's
 * message for damage found in the file, and the writer's for a sink that
 * refused, are this text, ": " and the details, so that a caller may cut
 * it off. Static storage; can't fail. */
const char *png_strerror(PngResult result);

/* TRUE when bytes[0 .. length) starts with the PNG signature. Can't fail. */
gboolean png_has_signature(const guchar *bytes, size_t length);

/* ---- Reading ----
 * 8-bit, non-interlaced grey, grey + alpha, RGB and RGBA; everything else
 * is left to the caller's general loader. A pure function over the bytes:
 * it trusts none of them, checks every length, CRC and limit before it
 * allocates or copies, and touches no file, no global state. */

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

/* Deflate's best: no stream inflates to more than this many bytes for each
 * byte of its own. */
enum { png_deflate_max_ratio = 1032 };

/* Whether the image data of the PNG file in bytes[0 .. length), its IDAT
 * chunks summed from their lengths, could inflate to the rows its IHDR
 * declares, at any bit depth, colour type and interlacing: FALSE, with a
 * one-line *why, for a file that certainly cannot; TRUE for one that may,
 * and for one whose chunks do not walk (a reader says what is wrong with
 * it). Checks no CRC and allocates nothing. Thread-safe. */
gboolean png_data_can_fill(const guchar *bytes, size_t length, std::string *why);

/* Decodes the PNG file in bytes[0 .. length). On PNG_OK fills *out (the
 * caller frees out->pixels with g_free, or calls png_decoded_clear). On
 * PNG_NOT_HANDLED (16-bit, palette, 1/2/4-bit, interlaced, a tRNS colour
 * key, animation, an unknown critical chunk, more image data than the rows
 * need) and on PNG_DAMAGED sets a one-line *error saying why and leaves
 * *out empty. A file over a limit, and one whose image data could not
 * inflate to its rows (png_data_can_fill), is PNG_DAMAGED, refused before
 * its pixels are allocated. Metadata chunks the reader does not keep are checked
 * (length, CRC) and skipped. Thread-safe. */
PngResult png_read_image(const guchar *bytes, size_t length, PngReadLimits limits, PngDecoded *out,
                         std::string *error);

/* Where png_read_image_into puts the pixels. Called once, after every
 * chunk has been checked and before any pixel is inflated, with the image's
 * size and the bytes the buffer must hold (a little more than the pixels,
 * for loads that run past a row's end). Returns a buffer of at least bytes
 * bytes, owned by the caller, or NULL to refuse the image. */
typedef guchar *(*PngBufferFn)(void *user, gint width, gint height, gint channels, size_t bytes);

/* The bytes the buffer of an image of this size must hold. Can't fail. */
size_t png_read_buffer_bytes(gint width, gint height, gint channels);

/* png_read_image, the pixels decoded into the buffer that get_buffer gives
 * (packed rows at its start) instead of one of the reader's own: out->pixels
 * stays NULL. On anything but PNG_OK the buffer, if one was given, holds
 * nothing of use and the caller still owns it; a NULL from get_buffer
 * answers PNG_DAMAGED. */
PngResult png_read_image_into(const guchar *bytes, size_t length, PngReadLimits limits,
                              PngBufferFn get_buffer, void *user, PngDecoded *out,
                              std::string *error);

/* Said as the rows come: rows 0 to rows - 1 are final. */
typedef void (*PngRowsFn)(void *user, gint rows);

/* What png_read_header leaves for png_read_rows: where the image data lies
 * in the file's bytes, and the buffer. */
typedef struct PngRows PngRows;

/* png_read_image_into in two halves, for a caller that hands out rows as
 * they are decoded. The first, the header phase, is all that the chunks
 * alone tell: every chunk checked, the limits and png_data_can_fill held
 * to, get_buffer's buffer had, out's size and metadata filled in, *rows
 * (new) left for the second half. It answers as png_read_image_into does
 * for all of that; what only the inflate finds comes from the second. On
 * anything but PNG_OK, *rows is NULL and out is empty. */
PngResult png_read_header(const guchar *bytes, size_t length, PngReadLimits limits,
                          PngBufferFn get_buffer, void *user, PngDecoded *out, PngRows **rows,
                          std::string *error);

/* The second half, the rows phase: inflates the image data on the calling
 * thread while workers other threads unfilter the rows inflated so far
 * into the buffer (below 1: none, the calling thread unfilters the rows as
 * they are inflated; png_read_workers gives the count worth having), and
 * calls done(user, n) (done
 * may be NULL) on the calling thread as rows 0 to n - 1 are final. Frees
 * rows; the file's bytes must last until it returns. PNG_OK; PNG_DAMAGED
 * with a one-line *error as png_read_image words it (data that does not
 * inflate or ends early, a wrong checksum, a filter over 4, no memory),
 * the buffer then holding nothing of use. When the data holds more than
 * the rows, *surplus (may be NULL) is set TRUE: the rows are exact and the
 * rest is inflated to its end as libpng does, its damage ignored; only
 * data that stops before the stream's end is PNG_DAMAGED then. */
PngResult png_read_rows(PngRows *rows, gint workers, PngRowsFn done, void *user, gboolean *surplus,
                        std::string *error);
/* The workers worth having for png_read_rows on a process that may run on
 * cores cores: none (0) for an image too small or narrow to gain from them,
 * or on one core. Can't fail. */
gint png_read_workers(const PngRows *rows, gint cores);

/* Has png_read_rows drop the pages of the file's bytes that the inflate
 * has gone past, so that a large file does not stay resident while its
 * rows are decoded. Only for bytes that are a read-only private mapping of
 * a file: a later read maps them again from the file, where bytes of the
 * caller's own memory would read back as zeros. Can't fail. */
void png_rows_drop_read_pages(PngRows *rows);

/* Frees what png_read_header left, for a caller that reads no rows. NULL
 * is taken. Can't fail. */
void png_rows_free(PngRows *rows);

/* Frees the pixels and empties *decoded. Can't fail. */
void png_decoded_clear(PngDecoded *decoded);

/* ---- Writing ----
 * Each row filtered, the rows cut into one piece per worker thread, each
 * piece deflated on its own and the pieces joined into one zlib stream. */

/* Which filter the rows get. */
enum PngFilterRule {
  PNG_FILTER_RULE_AUTO = 0, /* the one that suits the deflater: Avg for zlib, Paeth for ISA-L */
  PNG_FILTER_RULE_PAETH,    /* Paeth on every row */
  PNG_FILTER_RULE_AVG,      /* Avg on every row */
  PNG_FILTER_RULE_SUB       /* Sub on every row: what libpng does when told to use Sub */
};
/* The top row always gets Sub, which is what Paeth is there. */

/* Which deflate runs in each worker. */
enum PngDeflater {
  PNG_DEFLATE_SMALL = 0, /* zlib level 1: no larger than libpng level 1 with Sub */
  PNG_DEFLATE_FASTEST,   /* ISA-L level 1: four times quicker, some 2% larger */
  PNG_DEFLATE_LEVEL      /* zlib at the description's level, as libpng's compression level */
};

/* The pixels to write: 8 bits a sample, rows top to bottom. */
struct PngImageDesc {
  const guchar *pixels; /* first byte of the top row */
  gint width;           /* pixels, 1 ... 2^31 - 1 */
  gint height;          /* rows, 1 ... 2^31 - 1 */
  gint channels;        /* 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA */
  size_t rowstride;     /* bytes from one row to the next, >= width * channels */
  PngFilterRule filter_rule;
  PngDeflater deflater;
  gint level; /* PNG_DEFLATE_LEVEL's zlib level, 0 (stored) to 9: zlib fails another */
};

/* One ancillary chunk, ready to write: its type and its data, without the
 * length and CRC that the writer adds. */
struct PngChunk {
  char type[5];     /* four ASCII letters and a NUL, e.g. "iCCP" */
  std::string data; /* the chunk's data bytes */
};

/* The chunks to write between IHDR and IDAT. The writer puts the colour
 * chunks (iCCP, sRGB, gAMA, cHRM, sBIT) first and keeps the given order
 * otherwise. */
struct PngMetadata {
  std::vector<PngChunk> chunks;
};

/* Chunk builders. Each checks its input, fills *out and returns TRUE, or
 * sets a one-line *error and returns FALSE, leaving *out unchanged. A PNG
 * keyword is 1 to 79 printable Latin-1 characters, with no leading,
 * trailing or doubled spaces. */

/* iCCP from a profile's name (a PNG keyword) and its bytes, which the
 * builder compresses with zlib. */
gboolean png_chunk_iccp(const char *name, const guchar *profile, size_t length, PngChunk *out,
                        std::string *error);

/* eXIf from raw EXIF bytes (a TIFF header onwards); a leading "Exif\0\0"
 * header, as JPEG files and libvips keep it, is dropped. */
gboolean png_chunk_exif(const guchar *exif, size_t length, PngChunk *out, std::string *error);

/* tEXt: a keyword and Latin-1 text without NUL bytes. */
gboolean png_chunk_text(const char *keyword, const std::string &latin1, PngChunk *out,
                        std::string *error);

/* iTXt, uncompressed, no language tag: a keyword and UTF-8 text. */
gboolean png_chunk_itxt(const char *keyword, const std::string &utf8, PngChunk *out,
                        std::string *error);

/* XMP as iTXt under the keyword "XML:com.adobe.xmp". */
gboolean png_chunk_xmp(const std::string &xmp, PngChunk *out, std::string *error);

/* pHYs in pixels per metre. Can't fail. */
void png_chunk_phys(guint32 x_pixels_per_metre, guint32 y_pixels_per_metre, PngChunk *out);

/* Where the writer's bytes go: called on the thread that called
 * png_write_image, in file order, never with length 0. Returns TRUE once it
 * has taken all length bytes; FALSE stops the write, with errno saying why
 * where there is a why (as write(2) leaves it), else left alone. */
typedef gboolean (*PngWriteFn)(void *user, const void *bytes, size_t length);

/* Writes the whole PNG file (signature to IEND) through sink. metadata may
 * be NULL. workers is the number of threads that filter and deflate (below
 * 1 taken as 1). The file's bytes depend on it, its pixels do not: an
 * image is cut into at least workers pieces, each deflated on its own, so
 * the same rows give the same bytes wherever the same count is passed (the
 * host passes the machine's processors, not the fewer a process may be kept
 * to, so that its files do not change with taskset).
 * Returns PNG_OK when the sink took every byte; PNG_INVALID for an image
 * or chunks a PNG file can't hold, before any byte goes out; or
 * PNG_WRITE_FAILED when the sink refused bytes or memory or a thread ran
 * out, maybe after part of the file went out (a caller writing a file
 * writes a temporary one and renames it on success). Either failure sets a
 * one-line *error. Holds at most one piece's filtered rows and compressed
 * bytes per worker, plus compressed pieces that wait for their turn to be
 * written.
 * Thread-safe: no global state. */
PngResult png_write_image(PngWriteFn sink, void *user, const PngImageDesc *image,
                          const PngMetadata *metadata, gint workers, std::string *error);

/* ---- Writing piece by piece ----
 * The file png_write_image writes, its pieces encoded one at a time, in any
 * order and on any thread, as their rows are ready, the rest at the end:
 * the same cut, the same bytes. */

struct PngStripSet;

/* Plans the pieces of image as png_write_image cuts them for workers;
 * image->pixels is not read and may be NULL.
 * The set copies the description and the metadata. PNG_INVALID with a
 * one-line *error as png_write_image, *set untouched. */
PngResult png_strips_begin(const PngImageDesc *image, const PngMetadata *metadata, gint workers,
                           PngStripSet **set, std::string *error);
/* The count of pieces. Can't fail. */
gint png_strips_count(const PngStripSet *set);
/* The rows piece (0 to count - 1) is made of, [*from, *to): its own and
 * the one above them, which its first row's filter reads. Can't fail. */
void png_strips_rows(const PngStripSet *set, gint piece, gint *from, gint *to);
/* Encodes piece from rows (row *from of png_strips_rows first, stride
 * bytes from one to the next), in place of any bytes it had. Thread-safe
 * for distinct pieces, not alongside png_strips_finish. PNG_WRITE_FAILED
 * with a one-line *error when memory runs out: the piece has no bytes. */
PngResult png_strips_encode(PngStripSet *set, gint piece, const guchar *rows, size_t stride,
                            std::string *error);
/* Lets go of the piece's bytes: png_strips_finish makes them again. */
void png_strips_forget(PngStripSet *set, gint piece);
/* Writes piece, encoded and next in turn (count of pieces put so far),
 * through sink, after the file's head (signature to the last chunk
 * before IDAT) when it is the first, and lets go of its bytes: the set
 * keeps what png_strips_finish needs of it. PNG_INVALID for a piece out
 * of turn or without bytes, nothing written; PNG_WRITE_FAILED when the
 * sink refused (part of it may be out: png_strips_unput it). Not
 * alongside png_strips_encode of the same piece or png_strips_finish. */
PngResult png_strips_put(PngStripSet *set, gint piece, PngWriteFn sink, void *user,
                         std::string *error);
/* The file holds only what came before piece (its head too, unless piece
 * is 0): the pieces put from there on are made again by png_strips_finish
 * and written after. Can't fail. */
void png_strips_unput(PngStripSet *set, gint piece);
/* The count of pieces png_strips_finish would make from the pixels:
 * neither put nor with bytes. Can't fail. */
gint png_strips_left(const PngStripSet *set);
/* Encodes the pieces that have no bytes from pixels (the whole image,
 * rowstride bytes a row) on the set's workers and writes the file through
 * sink, as png_write_image does, from the first piece not put on (the
 * head too if none is). Once a set. */
PngResult png_strips_finish(PngStripSet *set, const guchar *pixels, size_t rowstride,
                            PngWriteFn sink, void *user, std::string *error);
/* Frees the set (NULL is nothing). Can't fail. */
void png_strips_free(PngStripSet *set);

#endif
