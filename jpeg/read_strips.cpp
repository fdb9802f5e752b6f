/* A file with restart markers decoded on every core: its data cut at the
 * markers into strips of MCU rows, each decoded on a worker thread as a
 * small JPEG of its own (the file's headers with the frame's height made
 * the strip's, the strip's intervals with their markers numbered from 0,
 * EOI). A strip starts at a row that begins an interval, one MCU row early
 * where chroma is upsampled from the row above, and decodes the first MCU
 * row after its own too: for chroma's sake, and so that the marker ending
 * its last interval is read as a whole-file decode reads it. Only its own
 * rows are written. */
#include <string.h>

#include <vector>

#include "jpeg/jpeg_private.h"

/* MCU rows a strip writes, at the least: 64 or 128 pixel rows, tens of
 * strips for the cores to share in a photograph. */
static const gint strip_mcu_rows = 8;

typedef struct {
  const JpegSplitRead *in;
  const JpegStrips *cut;
  std::vector<size_t> markers; /* after each interval but the last */
  size_t eoi_at;
  size_t intervals;
  gint period;     /* MCU rows from one row that begins an interval to the next */
  gint strip_rows; /* MCU rows a strip writes */
  gint count;
  gint next;   /* atomic: the next strip a worker takes */
  gint failed; /* atomic: a strip warned or failed */
  GMutex lock; /* over what follows, and the rows callback */
  std::vector<guchar> done;
  gint prefix; /* strips done, in order from the top */
  gint told;   /* rows told final */
} StripRun;

static size_t interval_start(const StripRun *run, size_t i) {
  return i == 0 ? run->cut->layout.data_at : run->markers[i - 1] + 2;
}

static size_t interval_end(const StripRun *run, size_t i) {
  return i + 1 == run->intervals ? run->eoi_at : run->markers[i];
}

/* The strip's file: headers, its intervals renumbered, EOI. */
static void strip_file(const StripRun *run, gint top, gint bottom, std::vector<guchar> *file) {
  const JpegSplitRead *in = run->in;
  const JpegStrips *cut = run->cut;
  size_t per_row = (size_t)cut->mcus.per_row, interval = cut->restart_interval;
  size_t first = (size_t)top * per_row / interval;
  size_t last = MIN(run->intervals, ((size_t)bottom * per_row + interval - 1) / interval) - 1;
  size_t from = interval_start(run, first), to = interval_end(run, last);
  size_t header = cut->layout.data_at;
  file->resize(header + (to - from) + 2);
  guchar *out = file->data();
  memcpy(out, in->bytes, header);
  memcpy(out + header, in->bytes + from, to - from);
  out[header + (to - from)] = 0xff;
  out[header + (to - from) + 1] = 0xd9;
  gint height = MIN(bottom * cut->mcus.height, in->height) - top * cut->mcus.height;
  out[cut->layout.sof_at + 5] = (guchar)(height >> 8);
  out[cut->layout.sof_at + 6] = (guchar)height;
  for (size_t i = first; i < last; i++)
    out[header + (run->markers[i] - from) + 1] = (guchar)(0xd0 + ((i - first) & 7));
}

/* Decodes strip index's own rows into the image; FALSE where libjpeg
 * warned or failed. */
static gboolean strip_decode(const StripRun *run, gint index) {
  const JpegSplitRead *in = run->in;
  const JpegMcus *mcus = &run->cut->mcus;
  gint own = index * run->strip_rows;
  gint own_end = MIN(own + run->strip_rows, mcus->rows);
  gint top = mcus->context && own > 0 ? own - run->period : own;
  gint bottom = MIN(own_end + 1, mcus->rows);
  std::vector<guchar> file;
  strip_file(run, top, bottom, &file);
  JpegDecode job = {};
  job.bytes = file.data();
  job.length = file.size();
  job.skip_rows = (own - top) * mcus->height;
  job.rows = MIN(own_end * mcus->height, in->height) - own * mcus->height;
  job.tail_rows = bottom > own_end ? 1 : 0;
  job.pixels = in->pixels + (size_t)own * mcus->height * in->rowstride;
  job.rowstride = in->rowstride;
  return jpeg_decode_run(&job) == DECODE_OK;
}

static void strip_done(StripRun *run, gint index) {
  g_mutex_lock(&run->lock);
  run->done[(size_t)index] = 1;
  while (run->prefix < run->count && run->done[(size_t)run->prefix])
    run->prefix++;
  gint rows = MIN(run->prefix * run->strip_rows * run->cut->mcus.height, run->in->height);
  jpeg_rows_tell(run->in, &run->told, rows);
  g_mutex_unlock(&run->lock);
}

static gpointer strip_worker(gpointer data) {
  StripRun *run = (StripRun *)data;
  for (;;) {
    gint index = g_atomic_int_add(&run->next, 1);
    if (index >= run->count || g_atomic_int_get(&run->failed))
      return NULL;
    if (!strip_decode(run, index)) {
      g_atomic_int_set(&run->failed, 1);
      return NULL;
    }
    strip_done(run, index);
  }
}

/* The plan: FALSE for a file that does not cut into two strips or more. */
static gboolean strips_plan(StripRun *run) {
  const JpegStrips *cut = run->cut;
  guint64 per_row = (guint64)cut->mcus.per_row, interval = cut->restart_interval;
  guint64 a = per_row, b = interval;
  while (b) {
    guint64 rest = a % b;
    a = b;
    b = rest;
  }
  guint64 period = interval / a;
  if (period * 2 > (guint64)cut->mcus.rows)
    return FALSE;
  run->period = (gint)period;
  run->strip_rows = run->period * ((strip_mcu_rows + run->period - 1) / run->period);
  run->count = (cut->mcus.rows + run->strip_rows - 1) / run->strip_rows;
  run->intervals = (size_t)((per_row * (guint64)cut->mcus.rows + interval - 1) / interval);
  return run->count >= 2 && jpeg_restarts_find(run->in->bytes, run->in->length, cut->layout.data_at,
                                               run->intervals, &run->markers, &run->eoi_at);
}

gboolean jpeg_strips_read(const JpegSplitRead *in, const JpegStrips *cut, gint workers,
                          gint *final_rows) {
  StripRun run = {};
  run.in = in;
  run.cut = cut;
  *final_rows = 0;
  if (!strips_plan(&run))
    return FALSE;
  run.done.assign((size_t)run.count, 0);
  g_mutex_init(&run.lock);
  jpeg_workers_run("jpeg-read", strip_worker, &run, MIN(workers, run.count));
  g_mutex_clear(&run.lock);
  *final_rows = run.told;
  return !run.failed;
}
