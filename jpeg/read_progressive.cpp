/* A progressive file decoded scan by scan on several decoders at once:
 * most of its time is the entropy decoding of its scans, and a scan only
 * needs, for a row of blocks, what the scans before it made of that row.
 * So the scans are shared out among decoders, each a libjpeg decoder of
 * a file of its own, read from the whole where its parts stand (every
 * segment but the scans, in order, and its own scans), and all of them
 * decode into one set of coefficient arrays (read_scans.cpp): each row of
 * a scan waits until the scans before it on its components have decoded
 * that row, so that a scan follows the one it refines a few rows behind.
 * The first decoder, the master, takes the first scan, which holds every
 * component, and so latches every component's quantisation table where
 * the whole file does; its output pass makes each row once every scan
 * has decoded it. Smoothing is off there: a decode of the whole file,
 * knowing every bit at its output pass, never smooths, and the split is
 * only taken where it would not. The decoders' own files break the
 * file's progression by design, so libjpeg's warning about that is not
 * theirs to give: the split is only taken where the whole file keeps it.
 * Any other warning or error leaves the file to a whole-file decode,
 * which judges it. */
#include <string.h>

#include <vector>

#include "jpeg/jpeg_private.h"

/* Past this many decoders the time is that of the largest scan (a
 * photograph's last refinement of the luma's AC is about a third of the
 * file), and each one more is a thread and a libjpeg decoder for little. */
static const gint decoders_most = 10;

/* Where the entropy-coded data from at ends: the 0xFF of the first marker
 * that is not a restart marker; 0 for data that runs off the end. */
static size_t data_end(const guchar *bytes, size_t length, size_t at) {
  for (;;) {
    const guchar *ff = (const guchar *)memchr(bytes + at, 0xff, length - at);
    if (!ff || ff + 1 >= bytes + length)
      return 0;
    at = (size_t)(ff - bytes);
    guchar next = ff[1];
    if (next != 0x00 && next != 0xff && (next < 0xd0 || next > 0xd7))
      return at;
    at += next == 0xff ? 1 : 2;
  }
}

/* The components of the SOS segment at bytes[at], as bits by the frame's
 * ids; 0 for a scan libjpeg would refuse (a component twice, several
 * components' AC). */
static guint scan_components(const guchar *bytes, size_t at, size_t size, const guchar *ids,
                             gint components) {
  gint count = size >= 3 ? bytes[at + 4] : 0;
  if (count < 1 || size != (size_t)(6 + 2 * count))
    return 0;
  guint found = 0;
  for (gint k = 0; k < count; k++) {
    const guchar *id = (const guchar *)memchr(ids, bytes[at + 5 + 2 * k], (size_t)components);
    guint bit = id ? 1u << (id - ids) : 0;
    if (!bit || (found & bit))
      return 0;
    found |= bit;
  }
  gboolean dc = bytes[at + 5 + 2 * count] == 0;
  return count == 1 || dc ? found : 0;
}

/* The bits each component's coefficients have so far, as libjpeg keeps
 * them to check a file's progression: -1 none yet. */
typedef struct {
  gint components;
  gint bits[scans_components_most][64];
} Progression;

/* Takes the SOS segment at bytes[at] into p; FALSE where libjpeg would
 * find the progression broken (or the scan's band bad) in the whole file:
 * an AC band before its component's DC, or a band whose bits are not the
 * ones the scans before it left. */
static gboolean progression_step(Progression *p, const guchar *bytes, size_t at, guint components) {
  const guchar *spectrum = bytes + at + 5 + 2 * bytes[at + 4]; /* Ss, Se, Ah and Al */
  gint ss = spectrum[0], se = spectrum[1], ah = spectrum[2] >> 4, al = spectrum[2] & 0x0f;
  if (ss > se || se > 63 || (ss == 0 && se != 0))
    return FALSE;
  for (gint c = 0; c < p->components; c++) {
    if (!(components & (1u << c)))
      continue;
    if (ss != 0 && p->bits[c][0] < 0)
      return FALSE;
    for (gint k = ss; k <= se; k++) {
      if (ah != MAX(p->bits[c][k], 0))
        return FALSE;
      p->bits[c][k] = al;
    }
  }
  return TRUE;
}

/* A whole-file decode smooths the blocks of a component whose first
 * coefficients (six in older libjpegs, ten in libjpeg-turbo's) lack bits
 * at its output pass; the split's master, with smoothing off, can only
 * match one where every component's have them all. */
static const gint smoothed_coefficients = 10;

static gboolean progression_complete(const Progression *p) {
  for (gint c = 0; c < p->components; c++)
    for (gint k = 0; k < smoothed_coefficients; k++)
      if (p->bits[c][k] != 0)
        return FALSE;
  return TRUE;
}

/* The file's parts from SOI to its EOI and its scans; FALSE for a file
 * the split does not take. */
static gboolean parts_walk(const guchar *bytes, size_t length, ScansRun *run) {
  guchar ids[scans_components_most];
  Progression p = {};
  memset(p.bits, 0xff, sizeof(p.bits));
  size_t at = 2;
  run->parts.push_back({ 0, 2, -1 });
  for (;;) {
    guchar marker = jpeg_marker_at(bytes, length, &at);
    if (marker == 0xd9) {
      run->parts.push_back({ at, at + 2, -1 });
      return !run->scans.empty() && progression_complete(&p);
    }
    if (marker == 0 || (marker >= 0xd0 && marker <= 0xd8) || at + 4 > length)
      return FALSE;
    size_t size = (size_t)bytes[at + 2] << 8 | bytes[at + 3], end = at + 2 + size;
    if (size < 2 || end > length)
      return FALSE;
    gint scan = -1;
    if (marker == 0xc2) {
      gint count = size >= 8 ? bytes[at + 9] : 0;
      if (p.components != 0 || (count != 1 && count != 3) || size != (size_t)(8 + 3 * count))
        return FALSE;
      p.components = count;
      for (gint i = 0; i < count; i++)
        ids[i] = bytes[at + 10 + 3 * i];
    } else if (marker == 0xda) {
      guint components = p.components ? scan_components(bytes, at, size, ids, p.components) : 0;
      guint every = (1u << p.components) - 1;
      if (!components || (run->scans.empty() && components != every) ||
          !progression_step(&p, bytes, at, components))
        return FALSE;
      size_t data_at = end;
      end = data_end(bytes, length, end);
      if (end == 0)
        return FALSE;
      scan = (gint)run->scans.size();
      run->scans.push_back({ components, end - data_at, 0, 0, 0, {} });
    }
    run->parts.push_back({ at, end, scan });
    at = end;
  }
}

/* Shares the scans out: the first to the master, with the output pass,
 * the rest in turn to the helpers in the file's order, so that where a
 * helper has several, each of its scans waits for the next scans of the
 * file but its own earlier ones are long done. (Sharing them by their
 * sizes alone gave a helper a refinement's forerunner after two scans of
 * no use to it, and held the refinement back a quarter.) FALSE where
 * there is no second decoder to have. */
static gboolean scans_share(ScansRun *run, gint workers) {
  gint count = MIN(MIN(workers, decoders_most), (gint)run->scans.size());
  if (count < 2)
    return FALSE;
  run->decoders.resize((size_t)count);
  for (size_t s = 0; s < run->scans.size(); s++) {
    gint decoder = s == 0 ? 0 : 1 + (gint)((s - 1) % (size_t)(count - 1));
    run->scans[s].decoder = decoder;
    run->decoders[(size_t)decoder].scans.push_back((gint)s);
  }
  return TRUE;
}

static gpointer helper_main(gpointer data) {
  ScanDecoder *d = (ScanDecoder *)data;
  if (!jpeg_scans_decode(d))
    jpeg_scans_fail(d->run);
  return NULL;
}

gboolean jpeg_progressive_read(const JpegSplitRead *in, gint workers, gint *final_rows) {
  *final_rows = 0;
  ScansRun run = {};
  run.in = in;
  if (!parts_walk(in->bytes, in->length, &run) || !scans_share(&run, workers))
    return FALSE;
  g_mutex_init(&run.lock);
  for (ScanShare &scan : run.scans)
    g_cond_init(&scan.moved);
  for (size_t i = 0; i < run.decoders.size(); i++)
    jpeg_scans_setup(&run, (gint)i);
  /* Every decoder must run at once, as each may wait for another: a
   * helper that can't start fails the split. */
  std::vector<GThread *> threads;
  for (size_t i = 1; i < run.decoders.size(); i++) {
    GThread *thread = g_thread_try_new("jpeg-scans", helper_main, &run.decoders[i], NULL);
    if (!thread) {
      jpeg_scans_fail(&run);
      break;
    }
    threads.push_back(thread);
  }
  gboolean done = jpeg_scans_decode(&run.decoders[0]) && jpeg_scans_output(&run);
  if (!done)
    jpeg_scans_fail(&run);
  for (GThread *thread : threads)
    g_thread_join(thread);
  done = done && !run.failed;
  jpeg_scans_free(&run);
  for (ScanShare &scan : run.scans)
    g_cond_clear(&scan.moved);
  g_mutex_clear(&run.lock);
  *final_rows = run.told;
  return done;
}
