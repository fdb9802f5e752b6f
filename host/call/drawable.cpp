/* The one drawable of a call: its pixels and its shadow copy, both in
 * memory the plug-in maps, the count of its rows that are final (whole, or
 * raised by a decoder while the call runs), the selection and the merge;
 * the answers to what the plug-in asks of them are in drawable_serve.cpp. */
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "host/image/image.h"
#include "host/call/call_private.h"
#include "protocol/calls.h"

static HostDrawable host;

HostDrawable *drawable_record(void) {
  return &host;
}

/* ---- The mark of its final rows ---- */

/* Its own pages rather than some after the pixels: each decoder sizes and
 * maps the pixels' memory its own way (the PNG reader's holds the filter
 * bytes too, and is cut back once decoded), the plug-in maps them read-only
 * to their exact size, and the mark must be there before any of that. */
gboolean rows_mark_new(RowsMark *mark, gint height, std::string *error) {
  mark->bytes = calls_rows_page_bytes(height);
  mark->fd = shared_memory_new("tonejolt-rows", mark->bytes, (void **)&mark->count);
  if (mark->fd >= 0)
    return TRUE;
  mark->fd = 0;
  mark->count = NULL;
  *error = "cannot run: no memory for the count of the drawable's rows";
  return FALSE;
}

void rows_mark_raise(RowsMark *mark, guint32 rows) {
  calls_rows_raise(mark->count, rows);
  /* The strips outside the selection wait for the rows alone. */
  calls_releases_raise(mark->count, 1);
}

void rows_mark_free(RowsMark *mark) {
  if (mark->count)
    munmap(mark->count, mark->bytes);
  if (mark->fd > 0)
    close(mark->fd);
  mark->fd = 0;
  mark->count = NULL;
}

void host_drawable_rows_by(const RowsMark *mark) {
  host.rows = mark;
}

gboolean host_drawable_rows_final(void) {
  return !host.rows || !host.rows->count ||
         __atomic_load_n(host.rows->count, __ATOMIC_ACQUIRE) >= (guint32)host.image.height;
}

/* Shared memory let go of: a shadow, which the plug-in wrote, or the
 * drawable's pixels once the output no longer needs them. */
typedef struct {
  guchar *at;
  size_t bytes;
  gint fd;
} MemoryGone;

static gpointer memory_unmap(gpointer data) {
  MemoryGone *gone = (MemoryGone *)data;
  if (gone->at)
    munmap(gone->at, gone->bytes);
  if (gone->fd > 0)
    close(gone->fd);
  g_free(gone);
  return NULL;
}

/* On a thread of its own when later: giving back a photograph's pages
 * takes some milliseconds the file's writing need not wait for. */
static void memory_give_back(guchar *at, size_t bytes, gint fd, gboolean later) {
  MemoryGone *gone = g_new(MemoryGone, 1);
  *gone = { at, bytes, fd };
  GThread *thread = later ? g_thread_try_new("tonejolt-free", memory_unmap, gone, NULL) : NULL;
  if (thread)
    g_thread_unref(thread);
  else
    memory_unmap(gone);
}

static void shadow_free(gboolean later) {
  if (!host.shadow)
    return;
  shared_memory_settle();
  memory_give_back(host.shadow, MAX(host.shadow_stride * host.image.height, (size_t)1),
                   host.shadow_fd, later);
  host.shadow = NULL;
  host.shadow_fd = 0;
}

static gboolean selection_span(gint py, gint *xs, gint *xe);

/* Which bands the merge writes to: those with a row inside the selection. */
static void bands_touched(void) {
  gint bands = (host.image.height + calls_band_rows - 1) / calls_band_rows;
  host.touched.assign((size_t)MAX(bands, 0), 0);
  for (gint py = 0; py < host.image.height; py++) {
    gint xs, xe;
    if (selection_span(py, &xs, &xe))
      host.touched[(size_t)(py / calls_band_rows)] = 1;
  }
  host.merged = FALSE;
  host.merged_generation.assign(host.touched.size(), 0);
}

void host_drawable_set(HostImage *image, SelectionKind kind, gint x, gint y, gint w, gint h) {
  image_free(&host.image);
  shadow_free(FALSE);
  host.image = *image;
  memset(image, 0, sizeof(*image));
  /* Rows padded to whole cache lines: a pass must take each region's own
   * rowstride, and this one differs from the drawable's. */
  host.shadow_stride = ((size_t)host.image.width * host.image.bpp + 63) / 64 * 64;
  host.shadow_fd = shared_memory_new("tonejolt-shadow", host.shadow_stride * host.image.height,
                                     (void **)&host.shadow);
  host.selection = kind;
  host.sel_x = x;
  host.sel_y = y;
  host.sel_w = w;
  host.sel_h = h;
  host.undo_steps = 0;
  /* As image_alloc refuses an image, not an end of the host: the call that
   * would use the drawable is refused with this. */
  host.present = host.shadow_fd >= 0;
  host.refusal.clear();
  bands_touched();
  /* A mark of its own each time: its bands are the image's, none handed out. */
  rows_mark_free(&host.whole);
  std::string no_mark;
  if (host.present && !rows_mark_new(&host.whole, host.image.height, &no_mark)) {
    host.present = FALSE;
    host.refusal = no_mark;
    return;
  }
  if (host.whole.count)
    rows_mark_raise(&host.whole, (guint32)host.image.height);
  host.rows = &host.whole;
  if (!host.present) {
    host.shadow_fd = 0;
    host.refusal = "cannot run: no memory for the shadow of a " + std::to_string(host.image.width) +
                   " x " + std::to_string(host.image.height) + " image";
  }
}

gboolean host_drawable_ready(std::string *error) {
  if (host.refusal.empty())
    return TRUE;
  *error = host.refusal;
  return FALSE;
}

void host_drawable_share_as(gint pixels_fd, gint shadow_fd, gint rows_fd) {
  host.pixels_fd_number = pixels_fd;
  host.shadow_fd_number = shadow_fd;
  host.rows_fd_number = rows_fd;
}

gint host_drawable_fd(gint which) {
  return which == 0 ? host.image.fd : which == 1 ? host.shadow_fd : host.rows->fd;
}

HostImage *host_drawable_image(void) {
  return &host.image;
}

void host_drawable_take(HostImage *image) {
  *image = host.image;
  shadow_free(TRUE);
  memset(&host.image, 0, sizeof(host.image));
  host.rows = &host.whole;
  host.present = FALSE;
  host.refusal = "cannot run: there is no drawable";
}

void host_drawable_take_shape(HostImage *image) {
  host_drawable_take(image);
  memory_give_back(image->pixels, MAX((size_t)image->width * image->height * image->bpp, (size_t)1),
                   image->fd, TRUE);
  image->pixels = NULL;
  image->fd = 0;
}

gint host_undo_steps(void) {
  return host.undo_steps;
}

gboolean drawable_is_ours(gint32 drawable_id) {
  return host.present && drawable_id == host_drawable_id;
}

size_t drawable_stride(void) {
  return (size_t)host.image.width * host.image.bpp;
}

/* The columns xs to xe - 1 of row py that the selection covers, clipped to
 * the drawable; FALSE where it covers none. The one definition of "inside"
 * for the bounds and the merge alike. */
static gboolean selection_span(gint py, gint *xs, gint *xe) {
  gint left = 0, right = host.image.width;
  if (host.selection != SELECTION_NONE) {
    if (py < host.sel_y || py >= host.sel_y + host.sel_h)
      return FALSE;
    left = host.sel_x;
    right = host.sel_x + host.sel_w;
  }
  if (host.selection == SELECTION_ELLIPSE) {
    /* Pixel centres inside the ellipse inscribed in the rectangle. */
    double ry = host.sel_h / 2.0, rx = host.sel_w / 2.0;
    double dy = (py + 0.5 - (host.sel_y + ry)) / ry;
    if (dy * dy > 1.0)
      return FALSE;
    double half = rx * sqrt(1.0 - dy * dy);
    double cx = host.sel_x + rx;
    left = (gint)ceil(cx - half - 0.5);
    right = (gint)floor(cx + half - 0.5) + 1;
  }
  *xs = MAX(left, 0);
  *xe = MIN(right, host.image.width);
  return *xs < *xe;
}

/* The selection's bounding rectangle inside the drawable; all zero when it
 * misses the drawable. */
void drawable_selection_bounds(gint *x1, gint *y1, gint *x2, gint *y2) {
  *x1 = *y1 = G_MAXINT;
  *x2 = *y2 = G_MININT;
  gint top = 0, bottom = host.image.height;
  if (host.selection != SELECTION_NONE) {
    top = MAX(host.sel_y, 0);
    bottom = MIN(host.sel_y + host.sel_h, host.image.height);
  }
  for (gint py = top; py < bottom; py++) {
    gint xs, xe;
    if (!selection_span(py, &xs, &xe))
      continue;
    *x1 = MIN(*x1, xs);
    *x2 = MAX(*x2, xe);
    *y1 = MIN(*y1, py);
    *y2 = py + 1;
  }
  if (*x1 > *x2)
    *x1 = *y1 = *x2 = *y2 = 0;
}

/* Rows [from, to) of the shadow merged into the drawable. */
typedef struct {
  gint from, to;
} MergeRows;

static gpointer merge_rows(gpointer data) {
  const MergeRows *rows = (const MergeRows *)data;
  size_t stride = drawable_stride();
  gint bpp = host.image.bpp;
  /* The plug-in wrote these pages: map them here in one call, not a fault
   * for each. */
  madvise(host.shadow + rows->from * host.shadow_stride,
          (size_t)(rows->to - rows->from) * host.shadow_stride, MADV_POPULATE_READ);
  for (gint py = rows->from; py < rows->to; py++) {
    gint xs, xe;
    if (!selection_span(py, &xs, &xe))
      continue;
    memcpy(host.image.pixels + py * stride + (size_t)xs * bpp,
           host.shadow + py * host.shadow_stride + (size_t)xs * bpp, (size_t)(xe - xs) * bpp);
  }
  return NULL;
}

/* A few threads: the plug-in waits for the copy, and past a few more the
 * memory's bandwidth, not the cores, is what it takes. */
enum { merge_threads = 4 };

void drawable_merge_shadow(gint32 drawable_id, gint undo) {
  trace_call("gimp_drawable_merge_shadow", nlohmann::json::array({ drawable_id, undo }));
  if (!drawable_is_ours(drawable_id))
    return;
  /* The rows still being decoded would be written over the merged ones. */
  calls_rows_wait(host.rows->count, (guint32)host.image.height);
  gint height = host.image.height;
  MergeRows parts[merge_threads];
  GThread *threads[merge_threads] = {};
  for (gint i = 0; i < merge_threads; i++) {
    parts[i] = { (gint)((gint64)height * i / merge_threads),
                 (gint)((gint64)height * (i + 1) / merge_threads) };
    if (i > 0)
      threads[i] = g_thread_try_new("tonejolt-merge", merge_rows, &parts[i], NULL);
  }
  merge_rows(&parts[0]);
  /* A part whose thread did not start is merged here. */
  for (gint i = 1; i < merge_threads; i++)
    if (threads[i])
      g_thread_join(threads[i]);
    else
      merge_rows(&parts[i]);
  /* What the output is made of from now on: the shadow's rows as they are
   * now, whatever is written to the shadow after. */
  host.merged = TRUE;
  for (size_t band = 0; band < host.touched.size(); band++)
    host.merged_generation[band] =
        __atomic_load_n(&calls_band(host.rows->count, (gint32)band)->generation, __ATOMIC_ACQUIRE);
  if (undo)
    host.undo_steps++;
}

/* ---- The bands, for what is encoded while the call runs ---- */

gint host_drawable_bands(void) {
  return (gint)host.touched.size();
}

guint32 *host_drawable_rows_page(void) {
  return host.rows->count;
}

gboolean host_drawable_band_final(gint band, guint32 *generation) {
  gint bottom = MIN((band + 1) * calls_band_rows, host.image.height);
  *generation = 0;
  if (__atomic_load_n(host.rows->count, __ATOMIC_ACQUIRE) < (guint32)bottom)
    return FALSE;
  if (!host.touched[(size_t)band])
    return TRUE;
  /* The generation before the count: a portion handed out after the count
   * was read raises it past what is kept here (calls_band_open). */
  const CallsBand *record = calls_band(host.rows->count, band);
  *generation = __atomic_load_n(&record->generation, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&record->open, __ATOMIC_SEQ_CST) == 0 && *generation > 0;
}

gboolean host_drawable_band_merged_at(gint band, guint32 generation) {
  return !host.touched[(size_t)band] ||
         (host.merged && host.merged_generation[(size_t)band] == generation);
}

void host_drawable_rows_merged(gint from, gint to, guchar *out) {
  size_t stride = drawable_stride();
  gint bpp = host.image.bpp;
  for (gint py = from; py < to; py++) {
    guchar *row = out + (size_t)(py - from) * stride;
    const guchar *pixels = host.image.pixels + py * stride;
    /* Never the drawable's pixels that the merge writes: a merge may be
     * writing them now. */
    gint xs = 0, xe = 0;
    if (!host.touched[(size_t)(py / calls_band_rows)] || !selection_span(py, &xs, &xe))
      xs = xe = 0;
    size_t left = (size_t)xs * bpp, right = (size_t)xe * bpp;
    memcpy(row, pixels, left);
    memcpy(row + left, host.shadow + py * host.shadow_stride + left, right - left);
    memcpy(row + right, pixels + right, stride - right);
  }
}

gboolean host_drawable_rows_in_place(gint from, gint to, const guchar **rows, size_t *stride) {
  gboolean shadow = FALSE;
  for (gint py = from; py < to; py++) {
    gint xs = 0, xe = 0;
    gboolean inside = host.touched[(size_t)(py / calls_band_rows)] && selection_span(py, &xs, &xe);
    gboolean whole = inside && xs == 0 && xe == host.image.width;
    if ((inside && !whole) || (py > from && whole != shadow))
      return FALSE;
    shadow = whole;
  }
  *stride = shadow ? host.shadow_stride : drawable_stride();
  *rows = (shadow ? host.shadow : host.image.pixels) + (size_t)from * *stride;
  return TRUE;
}
