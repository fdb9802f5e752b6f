/* A one-scan file without restart markers decoded on several cores: its
 * data can't be cut, so each worker runs a decode of the whole file,
 * skips to a band of MCU rows of its own and writes that band alone.
 * libjpeg's skip still reads every MCU's Huffman codes but leaves out the
 * dequantizing, the inverse DCT, the upsampling and the colour conversion
 * of the rows it skips, so the last band is ready about when one thread
 * would have only read the whole file's codes. The bands' rows are told
 * final in order from the top, and a worker's rows as it writes them, so
 * that a caller following the rows is held back only by the skip. (The
 * Huffman codes would let decoders start at guessed points instead: on
 * the photo, every one of 2000 guesses fell into step, same bit and same
 * block of the MCU, within 5,600 bits, 420 at the median. But that needs
 * a Huffman decoder of our own beside libjpeg's, and a way to hand its
 * coefficients to libjpeg's output pass; and the most it could give is
 * what restart markers give: the photo with one every MCU row, cut onto
 * every core, takes 0.099 s for the whole command against 0.137 s here,
 * the plug-in's one-thread pass then the floor. So it is not done.) */
#include <string.h>

#include <vector>

#include "jpeg/jpeg_private.h"

/* Past this many bands, all that is left of the time is the last band's
 * skip, the whole file's Huffman decoding, and each band more costs one
 * more skip of most of the file on another core. */
static const gint bands_most = 8;

typedef struct {
  const JpegSplitRead *in;
  gint count;
  gint band_rows;            /* pixel rows in a band but the last */
  gint next;                 /* atomic: the next band a worker takes */
  gint failed;               /* atomic: a band warned or failed */
  GMutex lock;               /* over what follows, and the rows callback */
  std::vector<gint> written; /* each band's rows written so far */
  gint told;                 /* rows told final */
} BandRun;

typedef struct {
  BandRun *run;
  gint band;
} BandReport;

static gint band_top(const BandRun *run, gint band) {
  return MIN(band * run->band_rows, run->in->height);
}

/* A band has written its first rows: tells the rows final from the top. */
static void band_rows_written(void *user, gint rows) {
  BandReport *report = (BandReport *)user;
  BandRun *run = report->run;
  g_mutex_lock(&run->lock);
  run->written[(size_t)report->band] = rows - band_top(run, report->band);
  gint final_rows = 0;
  for (gint band = 0; band < run->count; band++) {
    gint size = band_top(run, band + 1) - band_top(run, band);
    final_rows += run->written[(size_t)band];
    if (run->written[(size_t)band] < size)
      break;
  }
  jpeg_rows_tell(run->in, &run->told, final_rows);
  g_mutex_unlock(&run->lock);
}

static gpointer band_worker(gpointer data) {
  BandRun *run = (BandRun *)data;
  const JpegSplitRead *in = run->in;
  for (;;) {
    gint band = g_atomic_int_add(&run->next, 1);
    if (band >= run->count || g_atomic_int_get(&run->failed))
      return NULL;
    gint top = band_top(run, band);
    BandReport report = { run, band };
    JpegDecode job = {};
    job.bytes = in->bytes;
    job.length = in->length;
    job.skip_rows = top;
    job.skip_decoded_only = TRUE;
    job.rows = band_top(run, band + 1) - top;
    job.pixels = in->pixels + (size_t)top * in->rowstride;
    job.rowstride = in->rowstride;
    job.report = band_rows_written;
    job.user = &report;
    job.first_row = top;
    if (jpeg_decode_run(&job) != DECODE_OK) {
      g_atomic_int_set(&run->failed, 1);
      return NULL;
    }
  }
}

gboolean jpeg_bands_read(const JpegSplitRead *in, gint mcu_height, gint workers, gint *final_rows) {
  BandRun run = {};
  run.in = in;
  *final_rows = 0;
  gint mcu_rows = (in->height + mcu_height - 1) / mcu_height;
  run.count = MIN(MIN(workers, bands_most), mcu_rows);
  if (run.count < 2)
    return FALSE;
  run.band_rows = (mcu_rows + run.count - 1) / run.count * mcu_height;
  run.count = (in->height + run.band_rows - 1) / run.band_rows;
  run.written.assign((size_t)run.count, 0);
  g_mutex_init(&run.lock);
  jpeg_workers_run("jpeg-read", band_worker, &run, run.count);
  g_mutex_clear(&run.lock);
  *final_rows = run.told;
  return !run.failed;
}
