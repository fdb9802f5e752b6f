/* The PNG writer. The zlib stream inside IDAT is cut by rows into pieces,
 * one or a few per worker thread (deflate.cpp), written through the
 * caller's sink in order as they are done; the stream's Adler-32 is
 * combined from the pieces' own. */
#include <errno.h>
#include <string.h>

#include <zlib.h>

#include "png/png_private.h"

/* A piece's filtered rows stay under this, so that a worker's buffers stay
 * small on a huge image and each piece fits ISA-L's 32-bit lengths and one
 * IDAT chunk. */
static const size_t piece_max_bytes = 64u << 20;

/* Where the file goes, and the first failure, which sticks: once a write
 * has failed nothing more goes to the sink. */
typedef struct {
  PngWriteFn sink;
  void *user;
  PngResult result;
  std::string *error;
} Output;

static gboolean output_fail(Output *out, PngResult result, const std::string &why) {
  if (out->result == PNG_OK) {
    out->result = result;
    *out->error = why;
  }
  return FALSE;
}

static gboolean output_put(Output *out, const void *bytes, size_t length) {
  if (out->result != PNG_OK)
    return FALSE;
  if (length == 0)
    return TRUE;
  /* Cleared, so that a sink that says no without a why is not blamed for
   * an old errno. */
  errno = 0;
  if (out->sink(out->user, bytes, length))
    return TRUE;
  int why = errno;
  return output_fail(out, PNG_WRITE_FAILED,
                     std::string(png_strerror(PNG_WRITE_FAILED)) + ": " +
                         (why ? g_strerror(why) : "the device took no bytes"));
}

static gboolean output_chunk(Output *out, const char *type, const guchar *data, size_t length) {
  guchar head[8];
  png_put_be32(head, (guint32)length);
  memcpy(head + 4, type, 4);
  guint32 crc = png_crc(0, head + 4, 4);
  crc = png_crc(crc, data, length);
  guchar tail[4];
  png_put_be32(tail, crc);
  return output_put(out, head, 8) && output_put(out, data, length) && output_put(out, tail, 4);
}

/* The last piece's IDAT closed with the whole stream's Adler-32, adler. */
static void piece_close(PngPiece *piece, guint32 adler) {
  guchar *tail = piece->idat + piece->idat_length;
  png_put_be32(tail, adler);
  png_put_be32(tail + 4, png_crc(piece->crc, tail, 4));
  piece->idat_length += 8;
}

/* The stream's Adler-32 over pieces [0, count), from their own. */
static guint32 pieces_adler(const PngWriteJob *job, size_t count) {
  guint32 adler = 1;
  for (size_t i = 0; i < count; i++)
    adler = (guint32)adler32_combine(adler, job->pieces[i].adler,
                                     (z_off_t)job->pieces[i].filtered_length);
  return adler;
}

/* Hands each piece from first on to the sink as soon as it and those
 * before it are done, the last one closed with the whole stream's
 * Adler-32; those before first are in the file already. */
static gboolean output_pieces(Output *out, PngWriteJob *job, size_t first) {
  guint32 adler = pieces_adler(job, first);
  for (size_t i = first; i < job->pieces.size(); i++) {
    PngPiece &piece = job->pieces[i];
    g_mutex_lock(&job->lock);
    while (!piece.done)
      g_cond_wait(&job->piece_done, &job->lock);
    g_mutex_unlock(&job->lock);
    if (!piece.error.empty())
      return output_fail(out, PNG_WRITE_FAILED, piece.error);
    adler = (guint32)adler32_combine(adler, piece.adler, (z_off_t)piece.filtered_length);
    if (piece.y1 == job->image->height)
      piece_close(&piece, adler);
    gboolean ok = output_put(out, piece.idat, piece.idat_length);
    png_piece_bytes_free(job, &piece);
    if (!ok)
      return FALSE;
  }
  return TRUE;
}

/* The job for an image that check_image passed: its filter rule, and its
 * rows cut into pieces, at least one per worker where the rows allow.
 * FALSE with *error when a row is too long to write. */
static gboolean plan_job(PngWriteJob *job, const PngImageDesc *image, gint workers,
                         std::string *error) {
  job->image = image;
  job->deflater = image->deflater;
  job->rule = image->filter_rule;
  /* Measured on photographs: zlib finds more in Avg's deltas, ISA-L's
   * quicker matcher in Paeth's. */
  if (job->rule == PNG_FILTER_RULE_AUTO)
    job->rule = job->deflater == PNG_DEFLATE_FASTEST ? PNG_FILTER_RULE_PAETH : PNG_FILTER_RULE_AVG;
  job->row_bytes = (size_t)image->width * (size_t)image->channels;
  if (job->row_bytes + 1 > (size_t)1 << 30) {
    *error = "a row of " + std::to_string(job->row_bytes) + " bytes is too long to write";
    return FALSE;
  }
  /* A piece holds whole rows: a row's filtered bytes are never split. */
  size_t rows_cap = MAX((size_t)1, piece_max_bytes / (job->row_bytes + 1));
  size_t count = MAX((size_t)workers, ((size_t)image->height + rows_cap - 1) / rows_cap);
  count = MIN(count, (size_t)image->height);
  job->pieces.resize(count);
  job->rows_most = 0;
  for (size_t p = 0; p < count; p++) {
    job->pieces[p].y0 = (gint)(p * (size_t)image->height / count);
    job->pieces[p].y1 = (gint)((p + 1) * (size_t)image->height / count);
    job->pieces[p].idat = NULL;
    job->pieces[p].done = FALSE;
    job->rows_most = MAX(job->rows_most, job->pieces[p].y1 - job->pieces[p].y0);
  }
  job->next_piece = 0;
  job->abort = FALSE;
  job->spare = NULL;
  job->spare_idat = NULL;
  job->keep_spares = FALSE;
  return TRUE;
}

/* Starts up to workers threads on the job. Fewer only make it slower;
 * none is a failure, with the reason in *error. */
static void start_workers(PngWriteJob *job, gint workers, std::vector<GThread *> *threads,
                          std::string *error) {
  gint thread_count = (gint)MIN((size_t)workers, job->pieces.size());
  for (gint i = 0; i < thread_count; i++) {
    GError *gerror = NULL;
    GThread *thread = g_thread_try_new("png-write", png_write_worker, job, &gerror);
    if (!thread) {
      if (threads->empty())
        *error = std::string("can't start a PNG worker thread: ") + gerror->message;
      g_error_free(gerror);
      break;
    }
    threads->push_back(thread);
  }
}

/* The signature, IHDR and the metadata chunks: all before IDAT. */
static gboolean output_head(Output *out, PngWriteJob *job,
                            const std::vector<const PngChunk *> &order) {
  const PngImageDesc *image = job->image;
  guchar ihdr[13];
  png_put_be32(ihdr, (guint32)image->width);
  png_put_be32(ihdr + 4, (guint32)image->height);
  static const guchar colour_type[5] = { 0, 0, 4, 2, 6 };
  ihdr[8] = 8;
  ihdr[9] = colour_type[image->channels];
  ihdr[10] = ihdr[11] = ihdr[12] = 0; /* deflate, adaptive filters, no interlace */
  gboolean ok =
      output_put(out, png_signature, sizeof(png_signature)) && output_chunk(out, "IHDR", ihdr, 13);
  for (size_t i = 0; ok && i < order.size(); i++)
    ok = output_chunk(out, order[i]->type, (const guchar *)order[i]->data.data(),
                      order[i]->data.size());
  return ok;
}

/* Everything from the first piece not in the file yet (first) to IEND,
 * the pieces as they come; the head too when none is. */
static gboolean output_file(Output *out, PngWriteJob *job,
                            const std::vector<const PngChunk *> &order, size_t first) {
  return (first > 0 || output_head(out, job, order)) && output_pieces(out, job, first) &&
         output_chunk(out, "IEND", NULL, 0);
}

/* A write made piece by piece: the job's cut planned once, for the pieces
 * given before the rest are made at the end. */
struct PngStripSet {
  PngImageDesc image; /* its pixels unused: each piece's rows are given */
  PngMetadata metadata;
  gint workers;
  gint put;     /* pieces in the file already, written by png_strips_put */
  gint encodes; /* begun by png_strips_encode, under the job's lock */
  PngWriteJob job;
};

PngResult png_strips_begin(const PngImageDesc *image, const PngMetadata *metadata, gint workers,
                           PngStripSet **out, std::string *error) {
  static const guchar any = 0;
  PngStripSet *set = new PngStripSet;
  set->image = *image;
  set->image.pixels = &any;
  set->metadata = metadata ? *metadata : PngMetadata{};
  set->workers = MAX(workers, 1);
  set->put = 0;
  set->encodes = 0;
  std::vector<const PngChunk *> order;
  if (!png_image_check(&set->image, error) || !png_metadata_order(&set->metadata, &order, error) ||
      !plan_job(&set->job, &set->image, set->workers, error)) {
    delete set;
    return PNG_INVALID;
  }
  g_mutex_init(&set->job.lock);
  g_cond_init(&set->job.piece_done);
  set->job.keep_spares = TRUE;
  *out = set;
  return PNG_OK;
}

gint png_strips_count(const PngStripSet *set) {
  return (gint)set->job.pieces.size();
}

void png_strips_rows(const PngStripSet *set, gint piece, gint *from, gint *to) {
  const PngPiece *p = &set->job.pieces[(size_t)piece];
  *from = MAX(p->y0 - 1, 0);
  *to = p->y1;
}

static void scratch_drop(PngScratch *scratch) {
  if (scratch)
    png_scratch_free(scratch);
  delete scratch;
}

PngResult png_strips_encode(PngStripSet *set, gint piece, const guchar *rows, size_t stride,
                            std::string *error) {
  png_strips_forget(set, piece);
  PngWriteJob *job = &set->job;
  PngPiece *p = &job->pieces[(size_t)piece];
  const guchar *top = rows + (p->y0 > 0 ? stride : 0);
  /* Pieces encoded as they come are mostly encoded one at a time: one
   * spare scratch serves them, and only one held at once makes another;
   * each written piece leaves its pages to the next. Once the last piece
   * has begun, nothing is kept for another: the run's memory is at its
   * peak by then. */
  g_mutex_lock(&job->lock);
  PngScratch *scratch = job->spare;
  job->spare = NULL;
  set->encodes++;
  gboolean last = set->encodes >= (gint)job->pieces.size();
  if (last)
    job->keep_spares = FALSE;
  g_mutex_unlock(&job->lock);
  if (!scratch)
    scratch = new PngScratch();
  gboolean encoded = png_piece_encode(job, p, top, stride, scratch, error);
  g_mutex_lock(&job->lock);
  if (!job->spare && job->keep_spares)
    std::swap(job->spare, scratch);
  g_mutex_unlock(&job->lock);
  scratch_drop(scratch);
  if (last)
    png_spares_free(job);
  if (!encoded)
    return PNG_WRITE_FAILED;
  p->done = TRUE;
  return PNG_OK;
}

void png_strips_forget(PngStripSet *set, gint piece) {
  PngPiece *p = &set->job.pieces[(size_t)piece];
  png_piece_bytes_free(&set->job, p);
  p->done = FALSE;
}

PngResult png_strips_put(PngStripSet *set, gint piece, PngWriteFn sink, void *user,
                         std::string *error) {
  PngWriteJob *job = &set->job;
  PngPiece *p = &job->pieces[(size_t)piece];
  Output out = { sink, user, PNG_OK, error };
  if (piece != set->put || !p->done || !p->idat) {
    output_fail(&out, PNG_INVALID, "a PNG piece is put in its turn, once encoded");
    return out.result;
  }
  std::vector<const PngChunk *> order;
  png_metadata_order(&set->metadata, &order, error);
  if (piece == 0 && !output_head(&out, job, order))
    return out.result;
  if (p->y1 == set->image.height)
    piece_close(p, pieces_adler(job, job->pieces.size()));
  output_put(&out, p->idat, p->idat_length);
  /* Its bytes are the file's now; done stays, with its Adler-32. One
   * that did not go out whole is made again by png_strips_finish. */
  png_piece_bytes_free(job, p);
  if (out.result == PNG_OK)
    set->put++;
  else
    p->done = FALSE;
  return out.result;
}

void png_strips_unput(PngStripSet *set, gint piece) {
  for (gint i = piece; i < set->put; i++)
    png_strips_forget(set, i);
  set->put = MIN(set->put, piece);
}

gint png_strips_left(const PngStripSet *set) {
  gint left = 0;
  for (size_t i = (size_t)set->put; i < set->job.pieces.size(); i++)
    left += !set->job.pieces[i].done;
  return left;
}

PngResult png_strips_finish(PngStripSet *set, const guchar *pixels, size_t rowstride,
                            PngWriteFn sink, void *user, std::string *error) {
  PngWriteJob *job = &set->job;
  std::vector<const PngChunk *> order;
  png_metadata_order(&set->metadata, &order, error);
  /* The workers have scratches of their own. */
  scratch_drop(job->spare);
  job->spare = NULL;
  png_spares_free(job);
  job->pixels = pixels;
  job->rowstride = rowstride;
  /* The pieces put are done, their bytes gone: no worker takes them. */
  job->next_piece = set->put;
  gint left = 0;
  for (const PngPiece &piece : job->pieces)
    left += !piece.done;
  std::vector<GThread *> threads;
  start_workers(job, MIN(set->workers, left), &threads, error);
  Output out = { sink, user, PNG_OK, error };
  if (left > 0 && threads.empty())
    out.result = PNG_WRITE_FAILED;
  else
    output_file(&out, job, order, (size_t)set->put);
  g_mutex_lock(&job->lock);
  job->abort = TRUE;
  g_mutex_unlock(&job->lock);
  for (GThread *thread : threads)
    g_thread_join(thread);
  return out.result;
}

void png_strips_free(PngStripSet *set) {
  if (!set)
    return;
  /* Nothing kept from now on: each piece's pages go straight back. */
  png_spares_free(&set->job);
  for (PngPiece &piece : set->job.pieces)
    png_piece_bytes_free(&set->job, &piece);
  scratch_drop(set->job.spare);
  g_mutex_clear(&set->job.lock);
  g_cond_clear(&set->job.piece_done);
  delete set;
}

PngResult png_write_image(PngWriteFn sink, void *user, const PngImageDesc *image,
                          const PngMetadata *metadata, gint workers, std::string *error) {
  PngStripSet *set = NULL;
  if (!image->pixels) {
    *error = "a PNG image needs pixels and at least one row and column";
    return PNG_INVALID;
  }
  PngResult result = png_strips_begin(image, metadata, workers, &set, error);
  if (result == PNG_OK)
    result = png_strips_finish(set, image->pixels, image->rowstride, sink, user, error);
  png_strips_free(set);
  return result;
}
