/* What the codec's files share and its callers never see: the one PNG
 * signature, CRC and keyword rule that reading and writing both hold to,
 * the reader's chunk walk, unfiltering and rows phase, the writer's
 * pieces. Included from png/ only. */
#ifndef TONEJOLT_PNG_PNG_PRIVATE_H
#define TONEJOLT_PNG_PNG_PRIVATE_H

#include <stddef.h>

#include <string>
#include <vector>

#include <glib.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include "png/png.h"

/* ---- Shared by reading and writing (png.cpp) ---- */

extern const guchar png_signature[8];

/* The chunk CRC of bytes, continuing crc (0 to start). Can't fail. */
guint32 png_crc(guint32 crc, const guchar *bytes, size_t length);

guint32 png_get_be32(const guchar *p);
void png_put_be32(guchar *p, guint32 value);

/* The longest keyword, in bytes; the shortest is 1. */
static const size_t png_keyword_max = 79;

/* TRUE when a keyword of length bytes is as long as the rule allows. */
gboolean png_keyword_length_ok(size_t length);

/* The whole keyword rule: 1 to 79 printable Latin-1 characters, no leading,
 * trailing or doubled spaces. TRUE, or FALSE with a one-line *error naming
 * the first part of the rule the keyword breaks. */
gboolean png_keyword_check(const guchar *keyword, size_t length, std::string *error);

/* ---- Reading (read_chunks.cpp, read.cpp, unfilter.cpp, rows.cpp, inflate.cpp) ---- */

/* Loads of a pixel's 4 bytes may run up to 3 bytes past a row's end. */
static const size_t png_read_slack = 16;

struct PngIdatRef {
  const guchar *data;
  guint32 length;
};

/* What the chunk walk gathers. */
struct PngReadState {
  PngReadLimits limits;
  size_t metadata_bytes; /* kept so far, decompressed */
  gboolean seen_ihdr, seen_idat, idat_ended;
  guint32 width, height;
  gint channels;
  std::vector<PngIdatRef> idat;
  PngDecoded *out;
  std::string *error;
};

/* Each sets *st->error to why and answers its result; png_read_damaged
 * puts png_strerror(PNG_DAMAGED) before why. */
PngResult png_read_fail(PngReadState *st, PngResult result, const std::string &why);
PngResult png_read_damaged(PngReadState *st, const std::string &why);
PngResult png_read_not_handled(PngReadState *st, const std::string &why);

/* Checks the signature and every chunk up to IEND (length, CRC, place),
 * keeping IHDR's fields, the IDAT pieces and the metadata in *st. PNG_OK
 * when the file has its image data and the reader can decode it. */
PngResult png_read_chunks(PngReadState *st, const guchar *bytes, size_t length);

/* Whether idat_bytes of deflated data could inflate to the rows (each
 * with its filter byte, pass by pass where interlaced) of an image of this
 * size: FALSE, with a one-line why, when deflate's best ratio cannot reach
 * them. Can't fail. */
gboolean png_rows_fit(guint32 width, guint32 height, guint32 bits_per_pixel, gboolean interlaced,
                      size_t idat_bytes, std::string *why);

/* Undoes filter (0 to 4) on bytes [x0, x1) of a row, bpp bytes a pixel,
 * from src to dst, which must not overlap; dst's bytes before x0 are
 * final, x0 and x1 are multiples of bpp. prev is the final row above, or
 * zeros. src and prev may be read up to png_read_slack bytes past x1, dst
 * from x0 - bpp to x0 + bpp. Can't fail. */
void png_unfilter_span(guchar filter, guchar *dst, const guchar *src, const guchar *prev, size_t x0,
                       size_t x1, size_t bpp);

/* Whether png_unfilter_paeth_pair takes rows of bpp bytes a pixel here. */
gboolean png_unfilter_pairs(size_t bpp);

/* Undoes Paeth on two whole rows of n bytes in one go, the upper (dst0,
 * src0) and the one below it (dst1, src1). prev is the final row above the
 * upper one, or zeros. Reads as png_unfilter_span does. Only where
 * png_unfilter_pairs(bpp). */
void png_unfilter_paeth_pair(guchar *dst0, guchar *dst1, const guchar *src0, const guchar *src1,
                             const guchar *prev, size_t n, size_t bpp);

/* Whether png_unfilter_paeth_quad takes rows of bpp bytes a pixel here. */
gboolean png_unfilter_quads(size_t bpp);

/* Undoes Paeth on four whole rows of n bytes in one go: row k's at dst +
 * k * dst_stride, from src + k * src_stride. prev is the final row above
 * the first, or zeros. Reads as png_unfilter_span does. Only where
 * png_unfilter_quads(bpp). */
void png_unfilter_paeth_quad(guchar *dst, size_t dst_stride, const guchar *src, size_t src_stride,
                             const guchar *prev, size_t n, size_t bpp);

/* The forms of the unfiltering, each the one before and more. */
typedef enum {
  UNFILTER_SSE2,
  UNFILTER_SSE41,
  UNFILTER_AVX2,
  UNFILTER_BEST = UNFILTER_AVX2
} PngUnfilterForms;

/* For tests: the forms up to most only, where the machine has them, or
 * all it has again (UNFILTER_BEST). */
void png_unfilter_forms_most(PngUnfilterForms most);

/* What the header phase leaves for the rows phase (png_read_rows). */
struct PngRows {
  std::vector<PngIdatRef> idat; /* in the caller's bytes */
  guchar *buffer;               /* the caller's, the rows to be packed at its start */
  guint32 width, height;
  gint channels;
  gboolean drop_pages; /* png_rows_drop_read_pages */
};

/* ---- The rows phase's inflate (inflate.cpp) ---- */

/* The inflate, fed the IDAT chunks one after another: ISA-L, until it
 * finds damage. It inflates ahead of the bytes asked for, so the damage it
 * reports may lie past them; from there zlib, which stops where the damage
 * is, inflates the stream again from its start, the bytes already taken
 * dropped, so that a file is refused for damage in its rows only. */
typedef struct Inflate {
  inflate_state z;
  const std::vector<PngIdatRef> *idat;
  size_t next_piece;
  size_t taken;     /* bytes handed out so far */
  gboolean by_zlib; /* ISA-L found damage: zlib's stream from here */
  z_stream zs;
  gboolean zs_ended;       /* zlib came to the stream's end */
  std::string why;         /* TAKE_DAMAGED's */
  gboolean drop_pages;     /* png_rows_drop_read_pages */
  const guchar *kept_from; /* the first page of the file's bytes not dropped yet */
} Inflate;

typedef enum {
  TAKE_OK,     /* all the bytes asked for */
  TAKE_ENDED,  /* fewer: the stream finished, or its data ran out */
  TAKE_DAMAGED /* the data does not inflate; why says how */
} Take;

/* A new inflate, begun on rows's image data, and its end. Can't fail. */
Inflate *inflate_new(void);
void inflate_begin(Inflate *in, const PngRows *rows);
void inflate_free(Inflate *in);
/* Inflates the next n bytes of the image data to out. */
Take inflate_take(Inflate *in, guchar *out, size_t n);
/* Whether the image data past the rows reads as libpng reads it: *surplus
 * where it held more; FALSE with why. */
gboolean inflate_rest(Inflate *in, gboolean *surplus, std::string *why);

/* ---- Writing (write.cpp, deflate.cpp, deflate_record.cpp, write_chunks.cpp) ---- */

/* Whether image can be written: pixels, 1 to 4 channels, a stride that
 * holds a row; FALSE with a one-line message. */
gboolean png_image_check(const PngImageDesc *image, std::string *error);
/* The metadata's chunks in the order they go before IDAT (the colour
 * chunks first), checked: ancillary types, one of each that may come
 * once, not iCCP and sRGB both; FALSE with a one-line message. */
gboolean png_metadata_order(const PngMetadata *metadata, std::vector<const PngChunk *> *order,
                            std::string *error);

/* Rows [y0, y1) of the image, filtered and deflated into one IDAT chunk. */
struct PngPiece {
  gint y0, y1;            /* rows [y0, y1) */
  guchar *idat;           /* a whole IDAT chunk, the last one without its CRC */
  size_t idat_length;     /* bytes at idat; the last piece's lack Adler-32 and CRC */
  guint32 crc;            /* the last piece's running CRC, for the Adler-32 to extend */
  guint32 adler;          /* Adler-32 of the piece's filtered bytes */
  size_t filtered_length; /* bytes of filtered rows */
  gboolean done;
  std::string error;
};

/* A piece's working memory, the deflate's level buffer and then its
 * filtered rows, in pages of its own: kept from one piece to the next, as
 * fresh memory takes a page fault for each of its pages. Zeroed, it has
 * none. */
struct PngScratch {
  guchar *at;
  size_t mapped;
};

struct PngWriteJob {
  const PngImageDesc *image; /* its shape; the workers' rows are pixels, rowstride apart */
  const guchar *pixels;
  size_t rowstride;
  PngFilterRule rule; /* never PNG_FILTER_RULE_AUTO */
  PngDeflater deflater;
  size_t row_bytes; /* width * channels */
  std::vector<PngPiece> pieces;
  gint next_piece;      /* the next piece a worker takes, under lock */
  gboolean abort;       /* set when the writer gives up, under lock */
  gint rows_most;       /* the rows of the longest piece */
  PngScratch *spare;    /* one piece encoded alone left it for the next, under lock */
  guchar *spare_idat;   /* a written piece's IDAT pages, for the next, under lock */
  gboolean keep_spares; /* whether written pieces leave them, under lock */
  GMutex lock;
  GCond piece_done;
};

/* Lets go of piece's IDAT bytes, if it has them: their pages kept for the
 * next piece where the job keeps spares, else given back. */
void png_piece_bytes_free(PngWriteJob *job, PngPiece *piece);

/* Gives back the job's spare pages and keeps none from now on. */
void png_spares_free(PngWriteJob *job);

/* Gives back scratch's memory and leaves it with none. */
void png_scratch_free(PngScratch *scratch);

/* A worker thread's body (data is the PngWriteJob): takes pieces in turn
 * until none is left or the job is aborted, encodes each not yet done from
 * the job's pixels, and marks it done, with its error if it failed. */
gpointer png_write_worker(gpointer data);

/* Encodes piece from its rows, top being its first row's first byte and
 * the row above at top - stride where it has one, in scratch's memory;
 * FALSE with a one-line *error when memory runs out. Does not mark it
 * done. Thread-safe for distinct pieces and scratches. */
gboolean png_piece_encode(PngWriteJob *job, PngPiece *piece, const guchar *top, size_t stride,
                          PngScratch *scratch, std::string *error);

struct isal_zstream;

/* An ISA-L stream record for one deflate, at an address that makes the
 * same rows give the same bytes wherever it runs; NULL when none could be
 * mapped (a record anywhere then does, its bytes now and then other ones).
 * Thread-safe. */
isal_zstream *png_isal_record_take(void);
/* Keeps record, from png_isal_record_take or NULL, for the next deflate. */
void png_isal_record_give(isal_zstream *record);

#endif
