/* The PNG writer's workers: each takes a piece of rows, filters it and
 * deflates it on its own into one IDAT chunk, ending on a full flush
 * (byte-aligned, no history carried over), so that the pieces joined in
 * order are one valid deflate stream, as pigz does. */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include "png/png_private.h"

enum { FILTER_NONE = 0, FILTER_SUB = 1, FILTER_UP = 2, FILTER_AVG = 3, FILTER_PAETH = 4 };

/* Filters. The encoder's filters read only source rows, so every byte is
 * independent and the loops vectorise; target_clones builds an AVX2 copy
 * beside the baseline SSE2 one and picks at load time. */

__attribute__((target_clones("avx2", "default"))) static void
filter_sub(const guchar *cur, guchar *out, size_t n, size_t bpp) {
  for (size_t i = 0; i < bpp; i++)
    out[i] = cur[i];
  for (size_t i = bpp; i < n; i++)
    out[i] = (guchar)(cur[i] - cur[i - bpp]);
}

__attribute__((target_clones("avx2", "default"))) static void
filter_avg(const guchar *cur, const guchar *prev, guchar *out, size_t n, size_t bpp) {
  for (size_t i = 0; i < bpp; i++)
    out[i] = (guchar)(cur[i] - (prev[i] >> 1));
  for (size_t i = bpp; i < n; i++)
    out[i] = (guchar)(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
}

__attribute__((target_clones("avx2", "default"))) static void
filter_paeth(const guchar *cur, const guchar *prev, guchar *out, size_t n, size_t bpp) {
  for (size_t i = 0; i < bpp; i++)
    out[i] = (guchar)(cur[i] - prev[i]);
  for (size_t i = bpp; i < n; i++) {
    gint16 a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
    gint16 pa = (gint16)abs(b - c), pb = (gint16)abs(a - c), pc = (gint16)abs(a + b - 2 * c);
    gint16 pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    out[i] = (guchar)(cur[i] - pred);
  }
}

/* Filters one row into out[0] (the filter byte) and out[1 .. n]. */
static void filter_row(PngFilterRule rule, const guchar *cur, const guchar *prev, guchar *out,
                       size_t n, size_t bpp) {
  if (!prev || rule == PNG_FILTER_RULE_SUB) {
    /* On the top row Paeth is Sub, and Sub is the cheapest to undo. */
    out[0] = FILTER_SUB;
    filter_sub(cur, out + 1, n, bpp);
  } else if (rule == PNG_FILTER_RULE_AVG) {
    out[0] = FILTER_AVG;
    filter_avg(cur, prev, out + 1, n, bpp);
  } else {
    out[0] = FILTER_PAETH;
    filter_paeth(cur, prev, out + 1, n, bpp);
  }
}

/* Filters the piece's rows into filtered, with the filter byte before
 * each row, and notes their Adler-32. */
static void filter_piece(const PngWriteJob *job, PngPiece *piece, const guchar *top, size_t stride,
                         guchar *filtered) {
  size_t n = job->row_bytes;
  size_t bpp = (size_t)job->image->channels;
  size_t rows = (size_t)(piece->y1 - piece->y0);
  for (size_t r = 0; r < rows; r++) {
    const guchar *cur = top + r * stride;
    const guchar *prev = piece->y0 + r > 0 ? cur - stride : NULL;
    filter_row(job->rule, cur, prev, filtered + r * (n + 1), n, bpp);
  }
  piece->filtered_length = rows * (n + 1);
  /* ISA-L's: a vector loop, some times zlib's speed on a photograph. */
  piece->adler = isal_adler32(1, filtered, piece->filtered_length);
}

static size_t page_round(size_t bytes) {
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return (bytes + page - 1) / page * page;
}

/* Fresh pages of their own, NULL when there are none: big buffers that
 * live a piece or two. In the allocator's heap, freed ones stayed there
 * and raised a photograph's peak memory by several megabytes. */
static guchar *pages_new(size_t bytes) {
  void *at = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? NULL : (guchar *)at;
}

static const size_t level_buf_bytes = ISAL_DEF_LVL1_DEFAULT;

/* The filtered rows of the job's longest piece: sized for them, one
 * scratch serves every piece. */
static size_t filtered_most(const PngWriteJob *job) {
  return (size_t)job->rows_most * (job->row_bytes + 1);
}

/* Stored blocks bound what deflate may add to length bytes: 5 bytes each
 * 65535, plus slack for the block headers of a flush. */
static size_t deflate_bound(const PngWriteJob *job, size_t length) {
  /* zlib above level 1 ends a block at every 16 Ki symbols, stored or
   * not: its own deflateBound, with the same slack. */
  if (job->deflater == PNG_DEFLATE_LEVEL)
    return length + (length >> 12) + (length >> 14) + (length >> 25) + 13 + 64;
  return length + (length / 65535 + 1) * 5 + 64;
}

/* The pages for an IDAT chunk of any of the job's pieces: its head (with
 * the zlib header), the deflated rows, room for the Adler-32 and the CRC. */
static size_t idat_room(const PngWriteJob *job) {
  return page_round(8 + 2 + deflate_bound(job, filtered_most(job)) + 4 + 4);
}

/* Pages for a piece's IDAT chunk: those of a piece already written where
 * the job keeps them, for a deflate that writes there takes no faults. */
static guchar *idat_pages(PngWriteJob *job) {
  g_mutex_lock(&job->lock);
  guchar *idat = job->spare_idat;
  job->spare_idat = NULL;
  g_mutex_unlock(&job->lock);
  return idat ? idat : pages_new(idat_room(job));
}

void png_piece_bytes_free(PngWriteJob *job, PngPiece *piece) {
  if (!piece->idat)
    return;
  g_mutex_lock(&job->lock);
  if (job->keep_spares && !job->spare_idat) {
    job->spare_idat = piece->idat;
    piece->idat = NULL;
  }
  g_mutex_unlock(&job->lock);
  if (piece->idat)
    munmap(piece->idat, idat_room(job));
  piece->idat = NULL;
}

void png_spares_free(PngWriteJob *job) {
  g_mutex_lock(&job->lock);
  guchar *idat = job->spare_idat;
  job->spare_idat = NULL;
  job->keep_spares = FALSE;
  g_mutex_unlock(&job->lock);
  if (idat)
    munmap(idat, idat_room(job));
}

/* scratch with room for the job's longest piece; FALSE with a one-line
 * *error when memory runs out. */
static gboolean scratch_fit(const PngWriteJob *job, PngScratch *scratch, std::string *error) {
  size_t bytes = filtered_most(job);
  size_t need = page_round(page_round(level_buf_bytes) + bytes);
  if (scratch->mapped >= need)
    return TRUE;
  png_scratch_free(scratch);
  scratch->at = pages_new(need);
  if (!scratch->at) {
    *error = "out of memory for " + std::to_string(bytes) + " bytes of filtered rows";
    return FALSE;
  }
  scratch->mapped = need;
  return TRUE;
}

void png_scratch_free(PngScratch *scratch) {
  if (scratch->at)
    munmap(scratch->at, scratch->mapped);
  scratch->at = NULL;
  scratch->mapped = 0;
}

/* Raw deflate of in[0 .. length) into out[0 .. bound), the last piece
 * ending the stream, the others on a full flush. Sets *produced, or a
 * one-line *error and returns FALSE. */
static gboolean deflate_isal(const guchar *in, size_t length, guchar *out, size_t bound,
                             gboolean last, guchar *level_buf, size_t *produced,
                             std::string *error) {
  /* Where the record lives can change a piece's bytes (deflate_record.cpp),
   * and so can what it held: the init leaves some of the internal state as
   * it finds it, and that state, with a level buffer that last held other
   * data, makes other matches. */
  isal_zstream *record = png_isal_record_take();
  isal_zstream anywhere;
  isal_zstream &stream = record ? *record : anywhere;
  memset(&stream, 0, sizeof(stream));
  isal_deflate_stateless_init(&stream);
  stream.next_in = (guchar *)in;
  stream.avail_in = (uint32_t)length;
  stream.next_out = out;
  stream.avail_out = (uint32_t)bound;
  stream.level = 1;
  stream.level_buf = level_buf;
  stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream.gzip_flag = IGZIP_DEFLATE;
  stream.end_of_stream = last ? 1 : 0;
  stream.flush = last ? NO_FLUSH : FULL_FLUSH;
  int status = isal_deflate_stateless(&stream);
  size_t produced_here = stream.total_out;
  gboolean all_in = stream.avail_in == 0;
  png_isal_record_give(record);
  if (status != COMP_OK || !all_in) {
    *error = "deflate failed (ISA-L status " + std::to_string(status) + ")";
    return FALSE;
  }
  *produced = produced_here;
  return TRUE;
}

/* deflate_isal's contract, by zlib at level (0 to 9) with strategy. */
static gboolean deflate_zlib(const guchar *in, size_t length, gint level, int strategy, guchar *out,
                             size_t bound, gboolean last, size_t *produced, std::string *error) {
  z_stream z;
  memset(&z, 0, sizeof(z));
  /* Raw deflate: the zlib header and Adler-32 are the whole stream's. */
  int status = deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  if (status == Z_OK) {
    z.next_in = (Bytef *)in;
    z.avail_in = (uInt)length;
    z.next_out = out;
    z.avail_out = (uInt)bound;
    status = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
    *produced = z.total_out;
    deflateEnd(&z);
  }
  if ((status != Z_OK && status != Z_STREAM_END) || z.avail_in != 0) {
    *error = "deflate failed (zlib status " + std::to_string(status) + ")";
    return FALSE;
  }
  return TRUE;
}

/* Filters and deflates one piece into one IDAT chunk, in scratch. The
 * first piece carries the zlib header, the last leaves room for the
 * Adler-32, which only the writer knows. */
static gboolean build_piece(PngWriteJob *job, PngPiece *piece, const guchar *top, size_t stride,
                            PngScratch *scratch, std::string *error) {
  if (!scratch_fit(job, scratch, error))
    return FALSE;
  guchar *level_buf = scratch->at;
  guchar *filtered = scratch->at + page_round(level_buf_bytes);
  filter_piece(job, piece, top, stride, filtered);
  size_t length = piece->filtered_length;
  gboolean first = piece->y0 == 0;
  gboolean last = piece->y1 == job->image->height;
  size_t bound = deflate_bound(job, length);
  size_t head = 8 + (first ? 2 : 0);
  guchar *idat = idat_pages(job);
  if (!idat) {
    *error = "out of memory for " + std::to_string(idat_room(job)) + " bytes of compressed rows";
    return FALSE;
  }
  memcpy(idat + 4, "IDAT", 4);
  /* A level asked for is libpng's: zlib at that level with the strategy
   * libpng takes for filtered rows (on photographs smaller than our own
   * way from level 3 up, where zlib's default strategy is not even at 9). */
  gint level = job->deflater == PNG_DEFLATE_LEVEL ? job->image->level : 1;
  int strategy = job->deflater == PNG_DEFLATE_LEVEL ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  if (first) {
    /* Deflate, 32 KiB window, and zlib's word for the level (0x7801,
     * 0x785e, 0x789c and 0x78da are multiples of 31). */
    static const guchar level_bytes[] = { 0x01, 0x5e, 0x9c, 0xda };
    idat[8] = 0x78;
    idat[9] = level_bytes[level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3];
  }
  size_t produced = 0;
  gboolean ok =
      job->deflater == PNG_DEFLATE_FASTEST
          ? deflate_isal(filtered, length, idat + head, bound, last, level_buf, &produced, error)
          : deflate_zlib(filtered, length, level, strategy, idat + head, bound, last, &produced,
                         error);
  if (!ok) {
    munmap(idat, idat_room(job));
    return FALSE;
  }
  size_t data_length = (head - 8) + produced + (last ? 4 : 0);
  png_put_be32(idat, (guint32)data_length);
  guint32 crc = png_crc(0, idat + 4, 4 + data_length - (last ? 4 : 0));
  if (last) {
    piece->crc = crc;
    piece->idat_length = 8 + data_length - 4;
  } else {
    png_put_be32(idat + 8 + data_length, crc);
    piece->idat_length = 8 + data_length + 4;
  }
  /* The pages deflate did not touch cost nothing while the piece waits
   * for its turn to be written. */
  piece->idat = idat;
  return TRUE;
}

gpointer png_write_worker(gpointer data) {
  PngWriteJob *job = (PngWriteJob *)data;
  PngScratch scratch = {};
  for (;;) {
    g_mutex_lock(&job->lock);
    gint index = job->next_piece;
    if (job->abort || index >= (gint)job->pieces.size()) {
      g_mutex_unlock(&job->lock);
      break;
    }
    job->next_piece++;
    g_mutex_unlock(&job->lock);

    PngPiece *piece = &job->pieces[(size_t)index];
    /* Encoded before the job began: its bytes wait already. */
    if (piece->done)
      continue;
    std::string error;
    const guchar *top = job->pixels + (size_t)piece->y0 * job->rowstride;
    build_piece(job, piece, top, job->rowstride, &scratch, &error);
    /* A piece is the writer's again once done is set. */
    g_mutex_lock(&job->lock);
    piece->error = std::move(error);
    piece->done = TRUE;
    g_cond_broadcast(&job->piece_done);
    g_mutex_unlock(&job->lock);
  }
  png_scratch_free(&scratch);
  return NULL;
}

gboolean png_piece_encode(PngWriteJob *job, PngPiece *piece, const guchar *top, size_t stride,
                          PngScratch *scratch, std::string *error) {
  return build_piece(job, piece, top, stride, scratch, error);
}
