/* The PNG reader's rows phase: ISA-L inflates the image data a row at a
 * time into a small ring of rows on the calling thread, while worker
 * threads unfilter the rows inflated so far straight into the image's
 * buffer as a wavefront: each takes the next row to come and follows the
 * row above it a span at a time, waiting (on a futex, never a spin) until
 * that row is final past the span. The caller hears of the rows final from
 * the top, so that it may hand them out while the rest are decoded.
 *
 * Why a ring and not in place: a packed row y overwrites bytes the filtered
 * rows above it still hold, one row back for the top rows and more further
 * down, and a wavefront keeps the row above only a span or two ahead; the
 * ring keeps what is inflated apart from what is final, costs a few rows
 * (ISA-L keeps its own window, so it may write each row anywhere), and
 * leaves the buffer no larger than the pixels. */
#include <limits.h>
#include <linux/futex.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include "png/png_private.h"

enum {
  span_pixels = 256,         /* a worker's step along a row, and the lag behind the row above */
  ring_rows_most = 64,       /* the ring: enough rows for the workers to run ahead */
  ring_bytes_most = 4 << 20, /* ... in at most this much memory */
  workers_most = 4,          /* past this the inflate, on its one thread, is the floor */
  threaded_bytes_least = 1 << 20,
  threaded_width_least = 4 * span_pixels,
};

/* A row's progress once the inflate has failed: above every count, so that
 * a wait on it ends. */
static const guint32 abandoned = G_MAXUINT32;

/* A word that one thread raises and others wait to reach, with a count of
 * its waiters so that a raise makes a system call only when one sleeps.
 * Sequentially consistent on both sides: a waiter that counts itself and
 * then sees the old value, and a raiser that stores and then sees no
 * waiter, cannot both happen, and futex_wait gives up if the word moved. */
static void word_wait(guint32 *word, guint32 *sleepers, guint32 least) {
  while (__atomic_load_n(word, __ATOMIC_SEQ_CST) < least) {
    __atomic_add_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
    guint32 seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    if (seen < least)
      syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, NULL, NULL, 0);
    __atomic_sub_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
  }
}

static void word_raise(guint32 *word, guint32 *sleepers, guint32 value) {
  __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(sleepers, __ATOMIC_SEQ_CST) > 0)
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
}

/* The inflate, fed the IDAT chunks one after another: ISA-L, until it
 * finds damage. It inflates ahead of the bytes asked for, so the damage it
 * reports may lie past them; from there zlib, which stops where the damage
 * is, inflates the stream again from its start, the bytes already taken
 * dropped, so that a file is refused for damage in its rows only. */
typedef struct {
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

/* At least this much is dropped at once: an IDAT chunk is often 8 KB. */
static const size_t drop_bytes_least = (size_t)1 << 20;

/* Drops the file's pages before the one piece begins in, where the
 * caller's bytes allow it (png_rows_drop_read_pages). */
static void pages_drop_before(Inflate *in, const guchar *piece) {
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const guchar *to = (const guchar *)((guintptr)piece / page * page);
  if (!in->drop_pages)
    return;
  if (!in->kept_from)
    in->kept_from = to;
  if (to >= in->kept_from + drop_bytes_least &&
      madvise((void *)in->kept_from, (size_t)(to - in->kept_from), MADV_DONTNEED) == 0)
    in->kept_from = to;
}

typedef enum {
  TAKE_OK,     /* all the bytes asked for */
  TAKE_ENDED,  /* fewer: the stream finished, or its data ran out */
  TAKE_DAMAGED /* the data does not inflate; why says how */
} Take;

/* zlib's part: the next n bytes of its stream to out (NULL: dropped). */
static Take zlib_take(Inflate *in, guchar *out, size_t n) {
  z_stream *zs = &in->zs;
  guchar scratch[4096];
  while (n > 0) {
    if (zs->avail_in == 0 && in->next_piece < in->idat->size()) {
      const PngIdatRef &piece = (*in->idat)[in->next_piece++];
      zs->next_in = (Bytef *)piece.data;
      zs->avail_in = piece.length;
      continue;
    }
    uInt slice = (uInt)MIN(n, out ? (size_t)1 << 30 : sizeof(scratch));
    zs->next_out = out ? out : scratch;
    zs->avail_out = slice;
    int status = inflate(zs, Z_NO_FLUSH);
    size_t produced = slice - zs->avail_out;
    n -= produced;
    out = out ? out + produced : NULL;
    in->zs_ended = status == Z_STREAM_END;
    if (status == Z_STREAM_END || (status == Z_BUF_ERROR && zs->avail_in == 0))
      return n > 0 ? TAKE_ENDED : TAKE_OK;
    if (status == Z_NEED_DICT) {
      in->why = "the image data asks for a preset dictionary";
      return TAKE_DAMAGED;
    }
    if (status != Z_OK) {
      gboolean check = zs->msg && strcmp(zs->msg, "incorrect data check") == 0;
      in->why = check ? "the image data's checksum is wrong" : "the image data does not inflate";
      return TAKE_DAMAGED;
    }
  }
  return TAKE_OK;
}

/* ISA-L's damage: zlib from the stream's start to the bytes taken. */
static Take zlib_resume(Inflate *in) {
  in->by_zlib = TRUE;
  in->next_piece = 0;
  memset(&in->zs, 0, sizeof(in->zs));
  if (inflateInit(&in->zs) != Z_OK) {
    in->why = "out of memory for the inflate";
    return TAKE_DAMAGED;
  }
  return zlib_take(in, NULL, in->taken);
}

/* Inflates the next n bytes of the image data to out. */
static Take inflate_take(Inflate *in, guchar *out, size_t n) {
  inflate_state *z = &in->z;
  z->next_out = out;
  size_t asked = n, taken_before = in->taken;
  while (n > 0 && !in->by_zlib) {
    if (z->block_state == ISAL_BLOCK_FINISH)
      return TAKE_ENDED;
    /* With no input left, ISA-L may still hold output it inflated ahead:
     * only a call that gives nothing says the data ran out. */
    if (z->avail_in == 0 && in->next_piece < in->idat->size()) {
      const PngIdatRef &piece = (*in->idat)[in->next_piece++];
      pages_drop_before(in, piece.data);
      z->next_in = (uint8_t *)piece.data;
      z->avail_in = piece.length;
      continue;
    }
    /* ISA-L counts output in 32 bits: hand it the bytes in slices. */
    guint32 slice = (guint32)MIN(n, (size_t)1 << 30);
    guint32 in_before = z->avail_in;
    z->avail_out = slice;
    int status = isal_inflate(z);
    size_t produced = slice - z->avail_out;
    if (status < 0) {
      in->taken = taken_before;
      Take resumed = zlib_resume(in);
      if (resumed != TAKE_OK)
        return resumed == TAKE_ENDED ? TAKE_DAMAGED : resumed;
      n = asked;
      break;
    }
    n -= produced;
    in->taken += produced;
    if (status == ISAL_NEED_DICT)
      in->why = "the image data asks for a preset dictionary";
    else if (produced == 0 && z->avail_in == in_before && in_before == 0)
      return TAKE_ENDED;
    else if (produced == 0 && z->avail_in == in_before && z->block_state != ISAL_BLOCK_FINISH)
      in->why = "the image data does not inflate";
    if (!in->why.empty())
      return TAKE_DAMAGED;
  }
  if (n > 0 && in->by_zlib) {
    Take take = zlib_take(in, out + (asked - n), n);
    if (take == TAKE_OK)
      in->taken += n;
    return take;
  }
  return TAKE_OK;
}

/* What the image data holds past the rows, read as libpng reads it: past
 * the stream's end nothing counts; more rows than the image's are inflated
 * to the stream's end, damage there a warning only, but data that stops
 * before that end an error. TRUE for a file libpng takes. */
static gboolean inflate_rest(Inflate *in, gboolean *surplus, std::string *why) {
  guchar scratch[32768];
  Take take = inflate_take(in, scratch, 1);
  if (take == TAKE_DAMAGED) {
    *why = in->why;
    return FALSE;
  }
  if (take == TAKE_OK) {
    *surplus = TRUE;
    while ((take = inflate_take(in, scratch, sizeof(scratch))) == TAKE_OK) {
    }
    if (take == TAKE_DAMAGED)
      return TRUE;
  }
  if (in->by_zlib ? in->zs_ended : in->z.block_state == ISAL_BLOCK_FINISH)
    return TRUE;
  *why = "the image data ends early";
  return FALSE;
}

/* The rows phase's shared state. */
typedef struct {
  PngRows *rows;
  size_t row, bpp; /* bytes a row, a pixel */
  guchar *ring;    /* ring_rows inflated rows, each with its filter byte */
  guint32 ring_rows;
  size_t slot;       /* bytes from one ring row to the next, with slack */
  guchar *zeros;     /* the row above the top one */
  gboolean threaded; /* else each row is unfiltered once inflated, with no waits */
  gboolean pairs;    /* unthreaded: the rows are unfiltered two at a time, from the top */
  guint32 *progress; /* threaded: each row's pixels final, or abandoned */
  guint32 *sleepers; /* threaded: the waiters on each progress word */
  guint32 inflated;  /* rows in the ring (abandoned once the inflate fails) */
  guint32 inflated_sleepers;
  guint32 next_row; /* the next row a worker takes */
  guint32 stopped;  /* the inflate failed: the workers leave */
  guint32 told;     /* the rows the caller has heard are final */
  PngRowsFn done;
  void *user;
} Wave;

/* Unfilters row y from the ring into the buffer, a span at a time, each
 * span once the row above is final past it and the pixel its loads run
 * into. FALSE when the inflate failed meanwhile. */
static gboolean row_unfilter(Wave *w, guint32 y) {
  const guchar *src = w->ring + (size_t)(y % w->ring_rows) * w->slot;
  guchar filter = src[0];
  guchar *dst = w->rows->buffer + (size_t)y * w->row;
  const guchar *prev = y > 0 ? dst - w->row : w->zeros;
  gboolean above = w->threaded && y > 0 && filter >= 2;
  guint32 width = w->rows->width;
  for (guint32 x0 = 0; x0 < width; x0 += span_pixels) {
    guint32 x1 = MIN(width, x0 + (guint32)span_pixels);
    if (above) {
      word_wait(&w->progress[y - 1], &w->sleepers[y - 1], MIN(width, x1 + 1));
      if (__atomic_load_n(&w->stopped, __ATOMIC_SEQ_CST))
        return FALSE;
    }
    png_unfilter_span(filter, dst, src + 1, prev, x0 * w->bpp, x1 * w->bpp, w->bpp);
    if (w->threaded)
      word_raise(&w->progress[y], &w->sleepers[y], x1);
  }
  return TRUE;
}

/* Unfilters rows y and y + 1 from the ring into the buffer, where no
 * worker does: two Paeth rows in one go, the lower a pixel behind the
 * upper, others one after the other. */
static void pair_unfilter(Wave *w, guint32 y) {
  const guchar *src0 = w->ring + (size_t)(y % w->ring_rows) * w->slot;
  const guchar *src1 = w->ring + (size_t)((y + 1) % w->ring_rows) * w->slot;
  guchar filter0 = src0[0], filter1 = src1[0];
  guchar *dst0 = w->rows->buffer + (size_t)y * w->row, *dst1 = dst0 + w->row;
  const guchar *prev = y > 0 ? dst0 - w->row : w->zeros;
  size_t end = w->row, bpp = w->bpp;
  if (filter0 == 4 && filter1 == 4) {
    png_unfilter_paeth_pair(dst0, dst1, src0 + 1, src1 + 1, prev, end, bpp);
  } else {
    png_unfilter_span(filter0, dst0, src0 + 1, prev, 0, end, bpp);
    png_unfilter_span(filter1, dst1, src1 + 1, dst0, 0, end, bpp);
  }
}

/* A worker: takes the rows in turn, each once it is inflated. */
static gpointer unfilter_worker(gpointer data) {
  Wave *w = (Wave *)data;
  for (;;) {
    guint32 y = __atomic_fetch_add(&w->next_row, 1, __ATOMIC_SEQ_CST);
    if (y >= w->rows->height)
      return NULL;
    word_wait(&w->inflated, &w->inflated_sleepers, y + 1);
    if (__atomic_load_n(&w->stopped, __ATOMIC_SEQ_CST) || !row_unfilter(w, y)) {
      word_raise(&w->progress[y], &w->sleepers[y], abandoned);
      return NULL;
    }
  }
}

/* Tells the caller of the rows final from the top since it last heard. */
static void rows_tell(Wave *w) {
  guint32 n = w->told;
  while (n < w->rows->height &&
         __atomic_load_n(&w->progress[n], __ATOMIC_SEQ_CST) == w->rows->width)
    n++;
  if (n > w->told && w->done)
    w->done(w->user, (gint)n);
  w->told = n;
}

/* Inflates every row into the ring, each as soon as the row that held its
 * place there is final, checks its filter byte, and hands it on: to the
 * workers, or unfiltered here. FALSE with why. */
static gboolean rows_inflate(Wave *w, Inflate *in, std::string *why) {
  for (guint32 y = 0; y < w->rows->height; y++) {
    guchar *slot = w->ring + (size_t)(y % w->ring_rows) * w->slot;
    if (w->threaded && y >= w->ring_rows) {
      rows_tell(w);
      word_wait(&w->progress[y - w->ring_rows], &w->sleepers[y - w->ring_rows], w->rows->width);
    }
    Take take = inflate_take(in, slot, w->row + 1);
    if (take != TAKE_OK) {
      *why = take == TAKE_DAMAGED ? in->why : "the image data ends early";
      return FALSE;
    }
    if (slot[0] > 4) {
      *why = "row " + std::to_string(y) + " has filter " + std::to_string(slot[0]);
      return FALSE;
    }
    if (w->threaded) {
      word_raise(&w->inflated, &w->inflated_sleepers, y + 1);
      rows_tell(w);
    } else if (!w->pairs || y % 2 == 1 || y + 1 == w->rows->height) {
      /* An upper row of a pair waits in the ring for the one below; the
       * last of an odd height goes alone. */
      if (w->pairs && y % 2 == 1)
        pair_unfilter(w, y - 1);
      else
        row_unfilter(w, y);
      w->told = y + 1;
      if (w->done)
        w->done(w->user, (gint)w->told);
    }
  }
  return TRUE;
}

gint png_read_workers(const PngRows *rows, gint cores) {
  size_t row = (size_t)rows->width * (size_t)rows->channels;
  if (cores < 2 || row * rows->height < threaded_bytes_least || rows->width < threaded_width_least)
    return 0;
  return MIN((gint)workers_most, cores - 1);
}

/* Where the rows are unfiltered on the inflate's thread: in pairs where
 * they can be, which on one core takes some 40% less time than a row at a
 * time, and a ring of no more rows than that. Not beside workers: with
 * the inflate on another core, pairs made the whole read a third slower
 * (measured), though the workers only keep up with the inflate there. */
static void wave_unthreaded(Wave *w, gboolean unthreaded) {
  w->pairs = unthreaded && png_unfilter_pairs(w->bpp) && w->ring_rows >= 2;
  if (!unthreaded)
    return;
  w->threaded = FALSE;
  w->ring_rows = w->pairs ? 2 : 1;
}

/* Has the memory the wave needs, threaded or not; FALSE when it can't. */
static gboolean wave_new(Wave *w, PngRows *rows, gint workers) {
  memset(w, 0, sizeof(*w));
  w->rows = rows;
  w->bpp = (size_t)rows->channels;
  w->row = (size_t)rows->width * w->bpp;
  w->slot = w->row + 1 + png_read_slack;
  w->ring_rows =
      (guint32)MIN((size_t)rows->height, MIN((size_t)ring_rows_most, ring_bytes_most / w->slot));
  w->threaded = workers > 0 && w->ring_rows >= 2;
  wave_unthreaded(w, !w->threaded);
  w->ring = (guchar *)g_try_malloc0(w->ring_rows * w->slot);
  w->zeros = (guchar *)g_try_malloc0(w->row + png_read_slack);
  if (w->threaded) {
    w->progress = g_try_new0(guint32, rows->height);
    w->sleepers = g_try_new0(guint32, rows->height);
  }
  return w->ring && w->zeros && (!w->threaded || (w->progress && w->sleepers));
}

static void wave_free(Wave *w) {
  g_free(w->ring);
  g_free(w->zeros);
  g_free(w->progress);
  g_free(w->sleepers);
}

PngResult png_read_rows(PngRows *rows, gint workers, PngRowsFn done, void *user, gboolean *surplus,
                        std::string *error) {
  if (surplus)
    *surplus = FALSE;
  Wave w;
  Inflate *in = new Inflate();
  gboolean ok = wave_new(&w, rows, workers);
  std::string why = "out of memory for the rows being decoded";
  w.done = done;
  w.user = user;
  std::vector<GThread *> threads;
  for (gint i = 0; ok && w.threaded && i < workers; i++)
    if (GThread *thread = g_thread_try_new("tonejolt-unfilter", unfilter_worker, &w, NULL))
      threads.push_back(thread);
  /* No thread to be had: the rows unfiltered here, as on one core. */
  if (ok && w.threaded && threads.empty())
    wave_unthreaded(&w, TRUE);
  if (ok) {
    isal_inflate_init(&in->z);
    in->z.crc_flag = ISAL_ZLIB;
    in->idat = &rows->idat;
    in->drop_pages = rows->drop_pages;
    gboolean more = FALSE;
    ok = rows_inflate(&w, in, &why) && inflate_rest(in, &more, &why);
    if (surplus)
      *surplus = more;
  }
  if (!ok) {
    __atomic_store_n(&w.stopped, 1, __ATOMIC_SEQ_CST);
    word_raise(&w.inflated, &w.inflated_sleepers, abandoned);
  }
  for (GThread *thread : threads)
    g_thread_join(thread);
  if (ok && w.threaded)
    rows_tell(&w);
  wave_free(&w);
  if (in->by_zlib)
    inflateEnd(&in->zs);
  delete in;
  delete rows;
  if (!ok)
    *error = std::string(png_strerror(PNG_DAMAGED)) + ": " + why;
  return ok ? PNG_OK : PNG_DAMAGED;
}
