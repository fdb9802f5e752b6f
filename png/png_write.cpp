/* The PNG writer. The zlib stream inside IDAT is cut by rows into pieces,
 * one or a few per worker thread; each piece is filtered and deflated on its
 * own, ending on a full flush (byte-aligned, no history carried over), so
 * that the pieces joined in order are one valid deflate stream, as pigz
 * does. The stream's Adler-32 is combined from the pieces' own. */
#include "png/png_write.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

/* A piece's filtered rows stay under this, so that a worker's buffers stay
 * small on a huge image and each piece fits ISA-L's 32-bit lengths and one
 * IDAT chunk. */
static const size_t piece_max_bytes = 64u << 20;

static const guchar png_signature[8] = { 137, 80, 78, 71, 13, 10, 26, 10 };

enum { FILTER_NONE = 0, FILTER_SUB = 1, FILTER_UP = 2, FILTER_AVG = 3, FILTER_PAETH = 4 };

static void put_be32(guchar *p, guint32 v) {
  p[0] = (guchar)(v >> 24);
  p[1] = (guchar)(v >> 16);
  p[2] = (guchar)(v >> 8);
  p[3] = (guchar)v;
}

/* The PNG CRC is the gzip one; ISA-L's folds with carry-less multiplies. */
static guint32 crc_update(guint32 crc, const guchar *p, size_t n) {
  return crc32_gzip_refl(crc, p, n);
}

/* Output */

static gboolean write_all(int fd, const guchar *p, size_t n, std::string *error) {
  while (n > 0) {
    ssize_t done = write(fd, p, n);
    if (done < 0) {
      if (errno == EINTR)
        continue;
      *error = std::string("can't write the PNG file: ") + g_strerror(errno);
      return FALSE;
    }
    if (done == 0) {
      *error = "can't write the PNG file: the device took no bytes";
      return FALSE;
    }
    p += done;
    n -= (size_t)done;
  }
  return TRUE;
}

static gboolean write_chunk(int fd, const char *type, const guchar *data, size_t length,
                            std::string *error) {
  guchar head[8];
  put_be32(head, (guint32)length);
  memcpy(head + 4, type, 4);
  guint32 crc = crc_update(0, head + 4, 4);
  crc = crc_update(crc, data, length);
  guchar tail[4];
  put_be32(tail, crc);
  return write_all(fd, head, 8, error) && write_all(fd, data, length, error) &&
         write_all(fd, tail, 4, error);
}

/* Chunk builders */

static gboolean check_keyword(const char *keyword, std::string *error) {
  size_t n = keyword ? strlen(keyword) : 0;
  if (n < 1 || n > 79) {
    *error = "a PNG keyword must have 1 to 79 characters";
    return FALSE;
  }
  for (size_t i = 0; i < n; i++) {
    guchar c = (guchar)keyword[i];
    if (!((c >= 32 && c <= 126) || c >= 161)) {
      *error = "a PNG keyword holds printable Latin-1 characters only";
      return FALSE;
    }
    if (c == ' ' && (i == 0 || i == n - 1 || keyword[i - 1] == ' ')) {
      *error = "a PNG keyword has no leading, trailing or doubled spaces";
      return FALSE;
    }
  }
  return TRUE;
}

static void set_type(PngChunk *chunk, const char *type) {
  memcpy(chunk->type, type, 5);
}

gboolean png_chunk_iccp(const char *name, const guchar *profile, size_t length, PngChunk *out,
                        std::string *error) {
  if (!check_keyword(name, error))
    return FALSE;
  if (length == 0 || length > (size_t)G_MAXINT32) {
    *error = "an ICC profile must have 1 byte to 2 GiB";
    return FALSE;
  }
  uLongf bound = compressBound((uLong)length);
  std::string data(name);
  data.push_back('\0');
  data.push_back('\0'); /* compression method: zlib */
  size_t head = data.size();
  data.resize(head + bound);
  if (compress2((Bytef *)&data[head], &bound, profile, (uLong)length, Z_BEST_COMPRESSION) != Z_OK) {
    *error = "can't compress the ICC profile";
    return FALSE;
  }
  data.resize(head + bound);
  set_type(out, "iCCP");
  out->data = std::move(data);
  return TRUE;
}

gboolean png_chunk_exif(const guchar *exif, size_t length, PngChunk *out, std::string *error) {
  static const guchar app1_header[6] = { 'E', 'x', 'i', 'f', 0, 0 };
  if (length >= 6 && memcmp(exif, app1_header, 6) == 0) {
    exif += 6;
    length -= 6;
  }
  if (length < 8 || !((exif[0] == 'I' && exif[1] == 'I') || (exif[0] == 'M' && exif[1] == 'M'))) {
    *error = "EXIF data must start with a TIFF header (II or MM)";
    return FALSE;
  }
  if (length > (size_t)G_MAXINT32) {
    *error = "EXIF data over 2 GiB";
    return FALSE;
  }
  set_type(out, "eXIf");
  out->data.assign((const char *)exif, length);
  return TRUE;
}

gboolean png_chunk_text(const char *keyword, const std::string &latin1, PngChunk *out,
                        std::string *error) {
  if (!check_keyword(keyword, error))
    return FALSE;
  if (latin1.find('\0') != std::string::npos) {
    *error = "PNG text holds no NUL bytes";
    return FALSE;
  }
  if (latin1.size() > (size_t)G_MAXINT32 - 80) {
    *error = "PNG text over 2 GiB";
    return FALSE;
  }
  set_type(out, "tEXt");
  out->data = std::string(keyword) + '\0' + latin1;
  return TRUE;
}

gboolean png_chunk_itxt(const char *keyword, const std::string &utf8, PngChunk *out,
                        std::string *error) {
  if (!check_keyword(keyword, error))
    return FALSE;
  if (utf8.size() > (size_t)G_MAXINT32 - 84) {
    *error = "PNG text over 2 GiB";
    return FALSE;
  }
  /* With a length, g_utf8_validate also refuses NUL bytes, which iTXt
   * text may not hold. */
  if (!utf8.empty() && !g_utf8_validate(utf8.data(), (gssize)utf8.size(), NULL)) {
    *error = "iTXt text must be UTF-8 without NUL bytes";
    return FALSE;
  }
  std::string data(keyword);
  /* The keyword's NUL, no compression, method 0, empty language tag and
   * translated keyword, each ended by NUL. */
  static const char fields[5] = { 0, 0, 0, 0, 0 };
  data.append(fields, 5);
  data += utf8;
  set_type(out, "iTXt");
  out->data = std::move(data);
  return TRUE;
}

gboolean png_chunk_xmp(const std::string &xmp, PngChunk *out, std::string *error) {
  return png_chunk_itxt("XML:com.adobe.xmp", xmp, out, error);
}

void png_chunk_phys(guint32 x_pixels_per_metre, guint32 y_pixels_per_metre, PngChunk *out) {
  guchar data[9];
  put_be32(data, x_pixels_per_metre);
  put_be32(data + 4, y_pixels_per_metre);
  data[8] = 1; /* unit: metre */
  set_type(out, "pHYs");
  out->data.assign((const char *)data, 9);
}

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

/* Pieces and workers */

struct Piece {
  gint y0, y1;            /* rows [y0, y1) */
  guchar *idat;           /* a whole IDAT chunk, the last one without its CRC */
  size_t idat_length;     /* bytes at idat; the last piece's lack Adler-32 and CRC */
  guint32 crc;            /* the last piece's running CRC, for the Adler-32 to extend */
  guint32 adler;          /* Adler-32 of the piece's filtered bytes */
  size_t filtered_length; /* bytes of filtered rows */
  gboolean done;
  std::string error;
};

struct WriteJob {
  const PngImageDesc *image;
  PngFilterRule rule;
  PngDeflater deflater;
  size_t row_bytes; /* width * channels */
  std::vector<Piece> pieces;
  gint next_piece; /* the next piece a worker takes, under lock */
  gboolean abort;  /* set when the writer gives up, under lock */
  GMutex lock;
  GCond piece_done;
};

/* Filters and deflates one piece into one IDAT chunk. The first piece
 * carries the zlib header, the last leaves room for the Adler-32, which
 * only the writer knows. */
static gboolean build_piece(WriteJob *job, Piece *piece, std::vector<guchar> *filtered,
                            guchar *level_buf, std::string *error) {
  const PngImageDesc *image = job->image;
  size_t n = job->row_bytes;
  size_t bpp = (size_t)image->channels;
  size_t rows = (size_t)(piece->y1 - piece->y0);
  size_t length = rows * (n + 1);
  filtered->resize(length);
  for (size_t r = 0; r < rows; r++) {
    size_t y = (size_t)piece->y0 + r;
    const guchar *cur = image->pixels + y * image->rowstride;
    const guchar *prev = y > 0 ? cur - image->rowstride : NULL;
    filter_row(job->rule, cur, prev, filtered->data() + r * (n + 1), n, bpp);
  }
  piece->filtered_length = length;
  piece->adler = (guint32)adler32_z(1, filtered->data(), length);

  gboolean first = piece->y0 == 0;
  gboolean last = piece->y1 == image->height;
  /* Stored blocks bound what deflate may add: 5 bytes each 65535, plus
   * slack for the block headers of a flush. */
  size_t bound = length + (length / 65535 + 1) * 5 + 64;
  size_t head = 8 + (first ? 2 : 0);
  size_t room = head + bound + 4 + 4;
  guchar *idat = (guchar *)g_try_malloc(room);
  if (!idat) {
    *error = "out of memory for " + std::to_string(room) + " bytes of compressed rows";
    return FALSE;
  }
  memcpy(idat + 4, "IDAT", 4);
  if (first) {
    /* Deflate, 32 KiB window, fastest level; 0x7801 is a multiple of 31. */
    idat[8] = 0x78;
    idat[9] = 0x01;
  }
  size_t produced = 0;
  if (job->deflater == PNG_DEFLATE_FASTEST) {
    isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    stream.next_in = filtered->data();
    stream.avail_in = (uint32_t)length;
    stream.next_out = idat + head;
    stream.avail_out = (uint32_t)bound;
    stream.level = 1;
    stream.level_buf = level_buf;
    stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.end_of_stream = last ? 1 : 0;
    stream.flush = last ? NO_FLUSH : FULL_FLUSH;
    int status = isal_deflate_stateless(&stream);
    if (status != COMP_OK || stream.avail_in != 0) {
      g_free(idat);
      *error = "deflate failed (ISA-L status " + std::to_string(status) + ")";
      return FALSE;
    }
    produced = stream.total_out;
  } else {
    z_stream z;
    memset(&z, 0, sizeof(z));
    /* Raw deflate: the zlib header and Adler-32 are the whole stream's. */
    int status = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (status == Z_OK) {
      z.next_in = filtered->data();
      z.avail_in = (uInt)length;
      z.next_out = idat + head;
      z.avail_out = (uInt)bound;
      status = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
      produced = z.total_out;
      deflateEnd(&z);
    }
    if ((status != Z_OK && status != Z_STREAM_END) || z.avail_in != 0) {
      g_free(idat);
      *error = "deflate failed (zlib status " + std::to_string(status) + ")";
      return FALSE;
    }
  }
  size_t data_length = (head - 8) + produced + (last ? 4 : 0);
  put_be32(idat, (guint32)data_length);
  guint32 crc = crc_update(0, idat + 4, 4 + data_length - (last ? 4 : 0));
  if (last) {
    piece->crc = crc;
    piece->idat_length = 8 + data_length - 4;
  } else {
    put_be32(idat + 8 + data_length, crc);
    piece->idat_length = 8 + data_length + 4;
  }
  /* Give back what deflate did not use: a piece may wait a while for its
   * turn to be written. */
  piece->idat = (guchar *)g_realloc(idat, 8 + data_length + 4);
  return TRUE;
}

static gpointer worker_main(gpointer data) {
  WriteJob *job = (WriteJob *)data;
  std::vector<guchar> filtered;
  guchar *level_buf = (guchar *)g_try_malloc(ISAL_DEF_LVL1_DEFAULT);
  for (;;) {
    g_mutex_lock(&job->lock);
    gint index = job->next_piece;
    if (job->abort || index >= (gint)job->pieces.size()) {
      g_mutex_unlock(&job->lock);
      break;
    }
    job->next_piece++;
    g_mutex_unlock(&job->lock);

    Piece *piece = &job->pieces[(size_t)index];
    std::string error;
    if (!level_buf)
      error = "out of memory for the deflate state";
    else
      build_piece(job, piece, &filtered, level_buf, &error);
    /* A piece is the writer's again once done is set. */
    g_mutex_lock(&job->lock);
    piece->error = std::move(error);
    piece->done = TRUE;
    g_cond_broadcast(&job->piece_done);
    g_mutex_unlock(&job->lock);
  }
  g_free(level_buf);
  return NULL;
}

gint png_write_default_workers(void) {
  return MAX(1, (gint)g_get_num_processors());
}

static gboolean check_image(const PngImageDesc *image, std::string *error) {
  if (!image->pixels || image->width < 1 || image->height < 1) {
    *error = "a PNG image needs pixels and at least one row and column";
    return FALSE;
  }
  if (image->channels < 1 || image->channels > 4) {
    *error = "a PNG image has 1 to 4 channels, not " + std::to_string(image->channels);
    return FALSE;
  }
  if ((size_t)image->width * (size_t)image->channels > image->rowstride) {
    *error = "the row stride is shorter than a row";
    return FALSE;
  }
  return TRUE;
}

/* The colour chunks must come before PLTE and IDAT, the others anywhere
 * before IDAT will do; only one of each colour chunk, and only one of
 * iCCP and sRGB. */
static gboolean order_metadata(const PngMetadata *metadata, std::vector<const PngChunk *> *order,
                               std::string *error) {
  static const char *const colour[] = { "iCCP", "sRGB", "gAMA", "cHRM", "sBIT" };
  static const char *const single[] = { "iCCP", "sRGB", "gAMA", "cHRM", "sBIT",
                                        "pHYs", "eXIf", "tIME", "bKGD" };
  if (!metadata)
    return TRUE;
  for (const PngChunk &chunk : metadata->chunks) {
    for (int i = 0; i < 4; i++)
      if (!g_ascii_isalpha(chunk.type[i])) {
        *error = "a PNG chunk type is four ASCII letters";
        return FALSE;
      }
    if (!g_ascii_islower(chunk.type[0])) {
      *error = std::string("the writer makes the critical chunks itself, not ") + chunk.type;
      return FALSE;
    }
    if (chunk.data.size() > (size_t)G_MAXINT32) {
      *error = std::string("a ") + chunk.type + " chunk over 2 GiB";
      return FALSE;
    }
  }
  for (const char *type : single) {
    int count = 0;
    for (const PngChunk &chunk : metadata->chunks)
      count += memcmp(chunk.type, type, 4) == 0;
    if (count > 1) {
      *error = std::string("more than one ") + type + " chunk";
      return FALSE;
    }
  }
  gboolean iccp = FALSE, srgb = FALSE;
  for (const PngChunk &chunk : metadata->chunks) {
    iccp = iccp || memcmp(chunk.type, "iCCP", 4) == 0;
    srgb = srgb || memcmp(chunk.type, "sRGB", 4) == 0;
  }
  if (iccp && srgb) {
    *error = "a PNG file has an iCCP or an sRGB chunk, not both";
    return FALSE;
  }
  for (int pass = 0; pass < 2; pass++)
    for (const PngChunk &chunk : metadata->chunks) {
      gboolean is_colour = FALSE;
      for (const char *type : colour)
        is_colour = is_colour || memcmp(chunk.type, type, 4) == 0;
      if (is_colour == (pass == 0))
        order->push_back(&chunk);
    }
  return TRUE;
}

static gboolean write_pieces(int fd, WriteJob *job, std::string *error) {
  guint32 adler = 1;
  for (Piece &piece : job->pieces) {
    g_mutex_lock(&job->lock);
    while (!piece.done)
      g_cond_wait(&job->piece_done, &job->lock);
    g_mutex_unlock(&job->lock);
    if (!piece.error.empty()) {
      *error = piece.error;
      return FALSE;
    }
    adler = (guint32)adler32_combine(adler, piece.adler, (z_off_t)piece.filtered_length);
    if (piece.y1 == job->image->height) {
      guchar *tail = piece.idat + piece.idat_length;
      put_be32(tail, adler);
      put_be32(tail + 4, crc_update(piece.crc, tail, 4));
      piece.idat_length += 8;
    }
    gboolean ok = write_all(fd, piece.idat, piece.idat_length, error);
    g_free(piece.idat);
    piece.idat = NULL;
    if (!ok)
      return FALSE;
  }
  return TRUE;
}

gboolean png_write_image(int fd, const PngImageDesc *image, const PngMetadata *metadata,
                         gint workers, std::string *error) {
  std::vector<const PngChunk *> order;
  if (!check_image(image, error) || !order_metadata(metadata, &order, error))
    return FALSE;
  if (workers <= 0)
    workers = png_write_default_workers();

  WriteJob job;
  job.image = image;
  job.deflater = image->deflater;
  job.rule = image->filter_rule;
  /* Measured on photographs: zlib finds more in Avg's deltas, ISA-L's
   * quicker matcher in Paeth's. */
  if (job.rule == PNG_FILTER_RULE_AUTO)
    job.rule = job.deflater == PNG_DEFLATE_FASTEST ? PNG_FILTER_RULE_PAETH : PNG_FILTER_RULE_AVG;
  job.row_bytes = (size_t)image->width * (size_t)image->channels;
  if (job.row_bytes + 1 > (size_t)1 << 30) {
    *error = "a row of " + std::to_string(job.row_bytes) + " bytes is too long to write";
    return FALSE;
  }
  /* A piece holds whole rows: a row's filtered bytes are never split. */
  size_t rows_cap = MAX((size_t)1, piece_max_bytes / (job.row_bytes + 1));
  size_t count = MAX((size_t)workers, ((size_t)image->height + rows_cap - 1) / rows_cap);
  count = MIN(count, (size_t)image->height);
  job.pieces.resize(count);
  for (size_t p = 0; p < count; p++) {
    job.pieces[p].y0 = (gint)(p * (size_t)image->height / count);
    job.pieces[p].y1 = (gint)((p + 1) * (size_t)image->height / count);
    job.pieces[p].idat = NULL;
    job.pieces[p].done = FALSE;
  }
  job.next_piece = 0;
  job.abort = FALSE;
  g_mutex_init(&job.lock);
  g_cond_init(&job.piece_done);

  guchar ihdr[13];
  put_be32(ihdr, (guint32)image->width);
  put_be32(ihdr + 4, (guint32)image->height);
  static const guchar colour_type[5] = { 0, 0, 4, 2, 6 };
  ihdr[8] = 8;
  ihdr[9] = colour_type[image->channels];
  ihdr[10] = ihdr[11] = ihdr[12] = 0; /* deflate, adaptive filters, no interlace */

  std::vector<GThread *> threads;
  gint thread_count = (gint)MIN((size_t)workers, count);
  for (gint i = 0; i < thread_count; i++) {
    GError *gerror = NULL;
    GThread *thread = g_thread_try_new("png-write", worker_main, &job, &gerror);
    if (!thread) {
      /* Fewer workers only make it slower; none make it impossible. */
      if (threads.empty())
        *error = std::string("can't start a PNG worker thread: ") + gerror->message;
      g_error_free(gerror);
      break;
    }
    threads.push_back(thread);
  }
  gboolean ok = !threads.empty();
  ok = ok && write_all(fd, png_signature, 8, error) && write_chunk(fd, "IHDR", ihdr, 13, error);
  for (size_t i = 0; ok && i < order.size(); i++)
    ok = write_chunk(fd, order[i]->type, (const guchar *)order[i]->data.data(),
                     order[i]->data.size(), error);
  ok = ok && write_pieces(fd, &job, error) && write_chunk(fd, "IEND", NULL, 0, error);
  g_mutex_lock(&job.lock);
  job.abort = TRUE;
  g_mutex_unlock(&job.lock);
  for (GThread *thread : threads)
    g_thread_join(thread);
  for (Piece &piece : job.pieces)
    g_free(piece.idat);
  g_mutex_clear(&job.lock);
  g_cond_clear(&job.piece_done);
  return ok;
}
