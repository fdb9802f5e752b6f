/* Our own JPEG codec on libjpeg-turbo. The writer: 8-bit grey and RGB
 * pixels encoded in strips of MCU rows, one compressor a strip on every
 * worker thread, joined with restart markers into one baseline file handed
 * to a callback. The reader: 8-bit Huffman-coded grey, YCbCr and RGB files
 * decoded into the caller's buffer on every worker thread: in strips where
 * restart markers cut the file, else in bands or by component. GLib and
 * libjpeg only: it knows no host image record. */
#ifndef TONEJOLT_JPEG_JPEG_H
#define TONEJOLT_JPEG_JPEG_H

#include <stddef.h>

#include <string>

#include <glib.h>

/* What a write came to. */
enum JpegResult {
  JPEG_OK = 0,      /* the sink took every byte */
  JPEG_INVALID,     /* the image or its settings can't go in a baseline JPEG; nothing written */
  JPEG_WRITE_FAILED /* the encoder or the sink failed, or memory or a thread ran out */
};

/* A one-line text for a result, e.g. "can't write the JPEG file". Static
 * storage; can't fail. */
const char *jpeg_strerror(JpegResult result);

/* Takes length bytes of the file, in order; FALSE stops the write (errno
 * left as the sink's failure left it). */
typedef gboolean (*JpegWriteFn)(void *user, const void *bytes, size_t length);

/* The pixels and how they are encoded. */
struct JpegImageDesc {
  const guchar *pixels; /* rows top to bottom; borrowed */
  gint width, height;
  gint channels;    /* 1 grey, 3 RGB (stored as YCbCr) */
  size_t rowstride; /* bytes from one row to the next */
  gint quality;     /* 1 to 100: libjpeg's scaling of the standard tables */
  /* Luma's sampling factors, chroma's being 1 x 1: 1 x 1 for 4:4:4, 2 x 1
   * for 4:2:2, 2 x 2 for 4:2:0. Ignored for grey. */
  gint h_sampling, v_sampling;
  /* Tables of the caller's instead of the scaled standard ones: luma's and
   * chroma's, natural (row by row) order, clamped to 1..255. */
  gboolean has_tables;
  guint tables[2][64];
};

/* Encodes image as a baseline JPEG (SOI, DQT, SOF0, DHT, DRI, SOS, the
 * entropy-coded rows with a restart marker every MCU row, EOI: no JFIF or
 * other segment, which the caller splices in after SOI) on up
 * to workers threads (at least one: the caller counts the cores it may
 * use), and hands the bytes to sink. The
 * decoded pixels are those of one libjpeg-turbo encode with the same
 * settings and a restart marker every MCU row. JPEG_INVALID or
 * JPEG_WRITE_FAILED with a one-line message in *error. */
JpegResult jpeg_write_image(JpegWriteFn sink, void *user, const JpegImageDesc *image, gint workers,
                            std::string *error);

/* ---- Reading ----
 * Baseline, extended and progressive Huffman-coded files, 8 bits a sample,
 * grey or three components (YCbCr, or RGB as libjpeg tells them apart, by
 * the Adobe marker's transform and the component ids). The rest (arithmetic
 * coding, 12-bit, CMYK and YCCK, lossless, hierarchical) is the caller's
 * general loader's. The pixels are those of one libjpeg-turbo decode with
 * default settings (JDCT_ISLOW, fancy upsampling). */

/* What a read came to: three ends, so that a caller with a general loader
 * knows when to fall back to it. */
enum JpegReadResult {
  JPEG_READ_DECODED = 0, /* every row is in the caller's buffer */
  JPEG_READ_NOT_HANDLED, /* a file this reader does not decode: use another loader */
  JPEG_READ_DAMAGED      /* libjpeg warned or failed: refuse the file */
};

/* What a file's header says, once the reader takes it. */
struct JpegReadInfo {
  gint width, height;
  gint channels; /* 1 grey, 3 RGB */
  gboolean progressive;
  guint restart_interval; /* MCUs between restart markers; 0 for none */
};

/* Told that rows 0 .. rows - 1 of the buffer are final: rows grows from
 * call to call, the last call giving the image's height. Called on any of
 * the reader's threads, never twice at once. */
typedef void (*JpegRowsFn)(void *user, gint rows);

/* Whether jpeg_read_image decodes the file in bytes[0 .. length): TRUE with
 * *info filled in, from the header alone; FALSE with a one-line *why for a
 * file it leaves to another loader (one whose header libjpeg warns about or
 * refuses included). Allocates no pixels. Thread-safe. */
gboolean jpeg_read_probe(const guchar *bytes, size_t length, JpegReadInfo *info, std::string *why);

/* Decodes the file into pixels, which holds info.height rows of rowstride
 * >= info.width * info.channels bytes (the caller's; nothing else is
 * allocated at its size), on up to workers threads (at least one): in
 * strips of MCU rows where restart markers cut the file, in bands that each
 * thread skips to where a one-scan file has none, by component where it is
 * progressive; rows (may be NULL) is told as rows become final. A libjpeg warning is
 * JPEG_READ_DAMAGED, unless accept_damaged: the warnings are then taken
 * and what libjpeg made of the data is kept. An error that stops libjpeg
 * is JPEG_READ_DAMAGED either way, as is a NULL or too narrow buffer.
 * JPEG_READ_NOT_HANDLED for a file jpeg_read_probe does not take. Either
 * failure sets a one-line *error: for damage, libjpeg's own words. Rows
 * told final stay as they were told whatever the end. Thread-safe. */
JpegReadResult jpeg_read_image(const guchar *bytes, size_t length, guchar *pixels, size_t rowstride,
                               gint workers, gboolean accept_damaged, JpegRowsFn rows, void *user,
                               std::string *error);

/* ---- Writing strip by strip ----
 * The file jpeg_write_image writes, its strips encoded one at a time, in
 * any order and on any thread, as their rows are ready, the rest at the
 * end: the same strips, the same bytes. */

struct JpegStripSet;

/* Plans the strips of image (its pixels not read, and may be NULL); the
 * set copies the description. JPEG_INVALID with a one-line *error as
 * jpeg_write_image, *set untouched. */
JpegResult jpeg_strips_begin(const JpegImageDesc *image, JpegStripSet **set, std::string *error);
/* The count of strips. Can't fail. */
gint jpeg_strips_count(const JpegStripSet *set);
/* The rows strip (0 to count - 1) is made of, [*from, *to). Can't fail. */
void jpeg_strips_rows(const JpegStripSet *set, gint strip, gint *from, gint *to);
/* Encodes strip from rows (row *from first, stride bytes a row), in place
 * of any bytes it had. Thread-safe for distinct strips, not alongside
 * jpeg_strips_finish. JPEG_WRITE_FAILED with a one-line *error: the strip
 * then has no bytes. */
JpegResult jpeg_strips_encode(JpegStripSet *set, gint strip, const guchar *rows, size_t stride,
                              std::string *error);
/* Lets go of the strip's bytes: jpeg_strips_finish makes them again. */
void jpeg_strips_forget(JpegStripSet *set, gint strip);
/* Writes strip, encoded and next in turn (count of strips put so far),
 * through sink as jpeg_strips_finish would (strip 0's first call the
 * headers alone), and lets go of its bytes. JPEG_INVALID for a strip out
 * of turn or without bytes, nothing written; JPEG_WRITE_FAILED with a
 * one-line *error when the sink refused (part of it may be out:
 * jpeg_strips_unput it). Not alongside the strip's encode or the finish. */
JpegResult jpeg_strips_put(JpegStripSet *set, gint strip, JpegWriteFn sink, void *user,
                           std::string *error);
/* The file holds only what came before strip: the strips put from there
 * on, which have no bytes, are made again by jpeg_strips_finish and
 * written after. Can't fail. */
void jpeg_strips_unput(JpegStripSet *set, gint strip);
/* The count of strips jpeg_strips_finish would make from the pixels:
 * neither put nor with bytes. Can't fail. */
gint jpeg_strips_left(const JpegStripSet *set);
/* Encodes the strips that have no bytes from pixels (the whole image,
 * rowstride bytes a row) on up to workers threads (at least one) and
 * writes the file through sink, as jpeg_write_image does, from the first
 * strip not put on (EOI ends it). Once a set. The sink's first call
 * holds the file's headers alone (SOI to the first SOS) when no strip
 * was put, so that a caller may splice segments in after SOI. */
JpegResult jpeg_strips_finish(JpegStripSet *set, const guchar *pixels, size_t rowstride,
                              gint workers, JpegWriteFn sink, void *user, std::string *error);
/* Frees the set (NULL is nothing). Can't fail. */
void jpeg_strips_free(JpegStripSet *set);

#endif
