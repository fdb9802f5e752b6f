/* The PNG reader's rows phase: the image data inflated (inflate.cpp) a row
 * at a time into a small ring of rows on the calling thread, while worker
 * threads unfilter the rows inflated so far straight into the image's
 * buffer as a wavefront: each takes the next row to come and follows the
 * row above it a span at a time, waiting (a moment's spin, then a futex)
 * until that row is final past the span. With no workers the calling
 * thread unfilters the rows itself, four or two at a time where it can.
 * The caller hears of the rows final from the top, so that it may hand
 * them out while the rest are decoded.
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
#include <sys/syscall.h>
#include <unistd.h>

#include "png/png_private.h"

enum {
  span_pixels = 256,         /* a worker's step along a row, and the lag behind the row above */
  ring_rows_most = 64,       /* the ring: enough rows for the workers to run ahead */
  ring_bytes_most = 4 << 20, /* ... in at most this much memory */
  workers_most = 2,          /* two keep up with the inflate, on its one thread (measured) */
  spin_microseconds = 100,   /* a wait's spin before it sleeps: some four rows' inflate */
  threaded_bytes_least = 1 << 20,
  threaded_width_least = 4 * span_pixels,
};

/* A moment's rest in a spin, which leaves the core's other thread the
 * pipeline. */
static inline void spin_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/* A row's progress once the inflate has failed: above every count, so that
 * a wait on it ends. */
static const guint32 abandoned = G_MAXUINT32;

/* A word that one thread raises and others wait to reach, with a count of
 * its waiters so that a raise makes a system call only when one sleeps.
 * Sequentially consistent on both sides: a waiter that counts itself and
 * then sees the old value, and a raiser that stores and then sees no
 * waiter, cannot both happen, and futex_wait gives up if the word moved.
 * A wait first spins for up to spin_microseconds: the waits here are for
 * the next row or span, a row's inflate or less, and a worker woken from
 * its sleep for every row cost the inflate's thread, which does the
 * waking, a tenth of the whole read (measured). */
static void word_wait(guint32 *word, guint32 *sleepers, guint32 least) {
  if (__atomic_load_n(word, __ATOMIC_SEQ_CST) >= least)
    return;
  gint64 spin_until = g_get_monotonic_time() + spin_microseconds;
  while (__atomic_load_n(word, __ATOMIC_SEQ_CST) < least && g_get_monotonic_time() < spin_until)
    for (int i = 0; i < 32; i++)
      spin_pause();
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

/* The rows phase's shared state. */
typedef struct {
  PngRows *rows;
  size_t row, bpp; /* bytes a row, a pixel */
  guchar *ring;    /* ring_rows inflated rows, each with its filter byte */
  guint32 ring_rows;
  size_t slot;       /* bytes from one ring row to the next, with slack */
  guchar *zeros;     /* the row above the top one */
  gboolean threaded; /* else each row is unfiltered once inflated, with no waits */
  guint32 group;     /* unthreaded: the rows unfiltered at a time, from the top: 1, 2 or 4 */
  guint32 *progress; /* threaded: each row's pixels final, or abandoned */
  guint32 *sleepers; /* threaded: the waiters on each progress word */
  guint32 *inflated; /* threaded: each row in the ring, 1, or abandoned */
  guint32 *inflated_sleepers;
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

/* Unfilters rows [y0, y1), a group, from the ring into the buffer, where
 * no worker does: four Paeth rows in one go where the group is four such,
 * else in pairs and the odd one alone. */
static void group_unfilter(Wave *w, guint32 y0, guint32 y1) {
  const guchar *src = w->ring + (size_t)(y0 % w->ring_rows) * w->slot;
  gboolean paeth = y1 - y0 == 4;
  for (guint32 k = 0; paeth && k < 4; k++)
    paeth = src[k * w->slot] == 4;
  if (paeth) {
    guchar *dst = w->rows->buffer + (size_t)y0 * w->row;
    const guchar *prev = y0 > 0 ? dst - w->row : w->zeros;
    png_unfilter_paeth_quad(dst, w->row, src + 1, w->slot, prev, w->row, w->bpp);
    return;
  }
  guint32 y = y0;
  for (; y + 1 < y1; y += 2)
    pair_unfilter(w, y);
  if (y < y1)
    row_unfilter(w, y);
}

/* A worker: takes the rows in turn, each once it is inflated. */
static gpointer unfilter_worker(gpointer data) {
  Wave *w = (Wave *)data;
  for (;;) {
    guint32 y = __atomic_fetch_add(&w->next_row, 1, __ATOMIC_SEQ_CST);
    if (y >= w->rows->height)
      return NULL;
    word_wait(&w->inflated[y], &w->inflated_sleepers[y], 1);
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
      word_raise(&w->inflated[y], &w->inflated_sleepers[y], 1);
      rows_tell(w);
    } else if (y % w->group == w->group - 1 || y + 1 == w->rows->height) {
      /* The rows of a group wait in the ring for its last; the last
       * group may be short. */
      group_unfilter(w, y - y % w->group, y + 1);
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

/* Where the rows are unfiltered on the inflate's thread: in fours or pairs
 * where they can be, which on one core take some 65% and 40% less time
 * than a row at a time, and a ring of no more rows than that. Not beside
 * workers: with the inflate on another core, pairs made the whole read a
 * third slower (measured), though the workers only keep up with the
 * inflate there. */
static void wave_unthreaded(Wave *w, gboolean unthreaded) {
  w->group = 1;
  if (!unthreaded)
    return;
  if (png_unfilter_quads(w->bpp) && w->ring_rows >= 4)
    w->group = 4;
  else if (png_unfilter_pairs(w->bpp) && w->ring_rows >= 2)
    w->group = 2;
  w->threaded = FALSE;
  w->ring_rows = w->group;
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
    w->inflated = g_try_new0(guint32, rows->height);
    w->inflated_sleepers = g_try_new0(guint32, rows->height);
  }
  return w->ring && w->zeros &&
         (!w->threaded || (w->progress && w->sleepers && w->inflated && w->inflated_sleepers));
}

static void wave_free(Wave *w) {
  g_free(w->ring);
  g_free(w->zeros);
  g_free(w->progress);
  g_free(w->sleepers);
  g_free(w->inflated);
  g_free(w->inflated_sleepers);
}

PngResult png_read_rows(PngRows *rows, gint workers, PngRowsFn done, void *user, gboolean *surplus,
                        std::string *error) {
  if (surplus)
    *surplus = FALSE;
  Wave w;
  Inflate *in = inflate_new();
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
    inflate_begin(in, rows);
    gboolean more = FALSE;
    ok = rows_inflate(&w, in, &why) && inflate_rest(in, &more, &why);
    if (surplus)
      *surplus = more;
  }
  if (!ok) {
    __atomic_store_n(&w.stopped, 1, __ATOMIC_SEQ_CST);
    /* Any row a worker may wait for; none started where the words could
     * not be had. */
    for (guint32 y = 0; w.inflated && w.inflated_sleepers && y < rows->height; y++)
      word_raise(&w.inflated[y], &w.inflated_sleepers[y], abandoned);
  }
  for (GThread *thread : threads)
    g_thread_join(thread);
  if (ok && w.threaded)
    rows_tell(&w);
  wave_free(&w);
  inflate_free(in);
  delete rows;
  if (!ok)
    *error = std::string(png_strerror(PNG_DAMAGED)) + ": " + why;
  return ok ? PNG_OK : PNG_DAMAGED;
}
