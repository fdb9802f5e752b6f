/* Writing 8-bit PNG files fast: each row filtered, the rows cut into one
 * piece per worker thread, each piece deflated on its own by ISA-L and the
 * pieces joined into one zlib stream. Standalone: it knows no host image
 * record, only a pixel buffer and a list of metadata chunks. */
#ifndef TONEJOLT_PNG_WRITE_H
#define TONEJOLT_PNG_WRITE_H

#include <stddef.h>

#include <string>
#include <vector>

#include <glib.h>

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
  PNG_DEFLATE_FASTEST    /* ISA-L level 1: four times quicker, some 2% larger */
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
 * sets a one-line *error and returns FALSE, leaving *out unchanged. */

/* iCCP from a profile's name (a PNG keyword: 1 to 79 printable Latin-1
 * characters, no leading, trailing or doubled spaces) and its bytes, which
 * the builder compresses with zlib. */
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

/* Writing */

/* The number of worker threads png_write_image uses when asked for 0: the
 * processor count. */
gint png_write_default_workers(void);

/* Writes the whole PNG file (signature to IEND) to fd from its current
 * position. metadata may be NULL. workers is the number of threads that
 * filter and deflate, 0 for png_write_default_workers(); the file's bytes
 * depend on it, its pixels do not. Handles short writes and EINTR. Returns
 * TRUE when every byte was written; otherwise sets a one-line *error and
 * returns FALSE, having written part of the file (the caller writes to a
 * temporary file and renames it on success). Holds at most one piece's
 * filtered rows and compressed bytes per worker, plus compressed pieces
 * that wait for their turn to be written. Thread-safe: no global state. */
gboolean png_write_image(int fd, const PngImageDesc *image, const PngMetadata *metadata,
                         gint workers, std::string *error);

#endif
