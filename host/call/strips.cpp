/* Strips as they are final: while the call runs, worker threads encode each
 * piece of the output file as soon as the drawable's bands it is made of
 * are decoded and released by the plug-in, from the drawable and shadow
 * rows combined as the merge combines them. The generations each piece was
 * made at are kept. Where OUTPUT is a file, the pieces go to its temporary
 * file in order as soon as they and those before them are encoded, each
 * piece's bytes let go of once there. Once the call has answered, a piece
 * whose bands the last merge took at other generations (written again, or
 * never merged) is let go of, for the save to make from the merged
 * drawable, and the file is cut back to the first such piece in it. */
#include <limits.h>

#include <vector>

#include "host/call/call_private.h"
#include "protocol/calls.h"

typedef enum {
  PIECE_WAITING, /* not encoded yet, or written again since */
  PIECE_BUSY,    /* a worker encodes it */
  PIECE_ENCODED, /* encoded at the generations kept */
  PIECE_PUT,     /* in the file, as encoded at them: never encoded again */
  PIECE_LEFT     /* could not be encoded here: the save makes it */
} PieceState;

typedef struct {
  gint from, to;     /* its rows */
  gint band0, bands; /* the bands of them */
  PieceState state;
  std::vector<guint32> generation; /* per band, as encoded */
} StripPiece;

typedef struct {
  ImageStrips *strips; /* lent by the caller */
  std::vector<StripPiece> pieces;
  std::vector<GThread *> workers;
  guint32 *page;    /* where the plug-in counts its releases */
  size_t stride;    /* bytes per row of the drawable */
  gboolean stop;    /* atomic: the workers end */
  gint put;         /* pieces in the file, under lock */
  gboolean putting; /* a worker writes the next, under lock */
  gboolean put_off; /* no more go to the file: it has none, or a write failed */
  GMutex lock;      /* the pieces' states */
} StripWatch;

static StripWatch watch;

/* Whether the piece's bands are final now and differ from what it was
 * encoded at; their generations in *now. */
static gboolean piece_due(const StripPiece *piece, std::vector<guint32> *now) {
  now->resize((size_t)piece->bands);
  for (gint i = 0; i < piece->bands; i++)
    if (!host_drawable_band_final(piece->band0 + i, &(*now)[(size_t)i]))
      return FALSE;
  return piece->state == PIECE_WAITING || *now != piece->generation;
}

/* The first piece due, made busy; -1 for none. */
static gint piece_claim(std::vector<guint32> *now) {
  g_mutex_lock(&watch.lock);
  gint found = -1;
  for (size_t i = 0; found < 0 && i < watch.pieces.size(); i++) {
    StripPiece *piece = &watch.pieces[i];
    if ((piece->state == PIECE_WAITING || piece->state == PIECE_ENCODED) && piece_due(piece, now))
      found = (gint)i;
  }
  if (found >= 0)
    watch.pieces[(size_t)found].state = PIECE_BUSY;
  g_mutex_unlock(&watch.lock);
  return found;
}

/* Writes the pieces whose turn has come, one worker at a time: the one
 * that finds the next piece encoded, with no other writing, writes it and
 * looks again, so that a piece encoded meanwhile is never left waiting. */
static void pieces_put(void) {
  for (;;) {
    g_mutex_lock(&watch.lock);
    gint index = watch.put;
    if (watch.putting || watch.put_off || index >= (gint)watch.pieces.size() ||
        watch.pieces[(size_t)index].state != PIECE_ENCODED) {
      g_mutex_unlock(&watch.lock);
      return;
    }
    watch.putting = TRUE;
    watch.pieces[(size_t)index].state = PIECE_PUT;
    g_mutex_unlock(&watch.lock);
    gboolean put = image_strips_put(watch.strips, index, host_drawable_image());
    g_mutex_lock(&watch.lock);
    watch.putting = FALSE;
    /* Its bytes are gone, in the file or not: one not there whole is the
     * save's to make. */
    if (!put)
      watch.pieces[(size_t)index].state = PIECE_LEFT;
    watch.put += put;
    watch.put_off = !put;
    g_mutex_unlock(&watch.lock);
  }
}

static gpointer strip_worker(gpointer) {
  std::vector<guchar> rows;
  std::vector<guint32> now;
  for (;;) {
    /* Seen before the look: a release after it ends the wait at once. */
    guint32 seen = __atomic_load_n(calls_releases(watch.page), __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&watch.stop, __ATOMIC_ACQUIRE))
      return NULL;
    gint index = piece_claim(&now);
    if (index < 0) {
      calls_releases_wait(watch.page, seen);
      continue;
    }
    /* One waiter is woken at a time: the next looks for more. */
    calls_releases_raise(watch.page, 1);
    StripPiece *piece = &watch.pieces[(size_t)index];
    /* Rows all of one memory (all the shadow's, say, with no selection)
     * are read where they are: no copy a worker holds of a piece's rows. */
    const guchar *at = NULL;
    size_t stride = 0;
    if (!host_drawable_rows_in_place(piece->from, piece->to, &at, &stride)) {
      rows.resize((size_t)(piece->to - piece->from) * watch.stride);
      host_drawable_rows_merged(piece->from, piece->to, rows.data());
      at = rows.data();
      stride = watch.stride;
    }
    gboolean encoded = image_strips_encode(watch.strips, index, at, stride);
    g_mutex_lock(&watch.lock);
    piece->state = encoded ? PIECE_ENCODED : PIECE_LEFT;
    piece->generation = now;
    g_mutex_unlock(&watch.lock);
    pieces_put();
  }
}

gboolean call_strips_start(ImageStrips *strips) {
  const HostImage *image = host_drawable_image();
  watch.strips = strips;
  watch.page = host_drawable_rows_page();
  watch.stride = (size_t)image->width * image->bpp;
  watch.stop = FALSE;
  watch.put = 0;
  watch.putting = FALSE;
  watch.put_off = !image_strips_in_file(strips);
  watch.pieces.assign((size_t)image_strips_count(strips), StripPiece{});
  for (size_t i = 0; i < watch.pieces.size(); i++) {
    StripPiece *piece = &watch.pieces[i];
    image_strips_rows(strips, (gint)i, &piece->from, &piece->to);
    piece->band0 = piece->from / calls_band_rows;
    piece->bands = (piece->to - 1) / calls_band_rows - piece->band0 + 1;
    piece->state = PIECE_WAITING;
  }
  g_mutex_init(&watch.lock);
  /* A few keep up with a pass and leave the cores to it and the decoder;
   * what is left at the end the save makes on every core. */
  gint count = MIN(MAX(host_workers() - 2, 1), 4);
  count = MIN(count, (gint)watch.pieces.size());

  for (gint i = 0; i < count; i++) {
    GThread *thread = g_thread_try_new("tonejolt-strips", strip_worker, NULL, NULL);
    if (thread)
      watch.workers.push_back(thread);
  }
  if (!watch.workers.empty())
    return TRUE;
  g_mutex_clear(&watch.lock);
  watch.strips = NULL;
  return FALSE;
}

/* Whether the piece's bytes, in memory or in the file, are those of the
 * drawable as last merged. */
static gboolean piece_kept(const StripPiece *piece) {
  gboolean kept = piece->state == PIECE_ENCODED || piece->state == PIECE_PUT;
  for (gint b = 0; kept && b < piece->bands; b++)
    kept = host_drawable_band_merged_at(piece->band0 + b, piece->generation[(size_t)b]);
  return kept;
}

gint call_strips_end(gboolean answered) {
  if (!watch.strips)
    return 0;
  gint kept_count = 0;
  __atomic_store_n(&watch.stop, TRUE, __ATOMIC_RELEASE);
  calls_releases_raise(watch.page, INT_MAX);
  for (GThread *thread : watch.workers)
    g_thread_join(thread);
  watch.workers.clear();
  /* The file keeps what came before the first piece in it not kept, and
   * anything after a write that failed half way is cut off. */
  gint keep_put = watch.put;
  for (size_t i = 0; answered && i < watch.pieces.size(); i++) {
    gboolean kept = piece_kept(&watch.pieces[i]);
    if (!kept && (gint)i < keep_put)
      keep_put = (gint)i;
    if (!kept)
      image_strips_forget(watch.strips, (gint)i);
    kept_count += kept;
  }
  if (answered)
    image_strips_unput(watch.strips, keep_put);
  g_mutex_clear(&watch.lock);
  watch.pieces.clear();
  watch.strips = NULL;
  return kept_count;
}
