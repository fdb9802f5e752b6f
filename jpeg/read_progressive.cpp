/* A progressive file decoded by component: most of its time is the entropy
 * decoding of its scans, and each AC scan holds one component. So the
 * luma and the chroma get a file each, read from the whole where its
 * parts stand (every segment but the scans, in order, with only the scans
 * that hold their components: the interleaved DC scans go in both),
 * decoded on worker threads to coefficients. The luma's decoder, in buffered-image mode, takes the
 * chroma's blocks into its arrays and runs the one output pass. Smoothing
 * is off there: the chroma's bits stay unknown to it, and a decode of the
 * whole file, knowing every bit at its output pass, never smooths. Any
 * warning or error in either decoder leaves the file to a whole-file
 * decode, which judges it. */
#include <string.h>

#include <vector>

#include <jerror.h>

#include "jpeg/jpeg_private.h"

enum { split_components = 3, every_component = (1 << split_components) - 1 };

/* The components each decoder takes, as bits: the luma's, the master,
 * and the chroma's two together. The chroma's scans are well under the
 * luma's even in 4:4:4 photographs, so a decoder each gained no time and
 * cost one more decoder's coefficient arrays, as large as the pixels or
 * larger. */
static const guint decoder_components[] = { 1u << 0, (1u << 1) | (1u << 2) };

enum { decoders = G_N_ELEMENTS(decoder_components) };

/* A stretch of the file and the components whose files take it. */
typedef struct {
  size_t from, to;
  guint components; /* a bit a component */
  gboolean scan;    /* an SOS segment and its data */
} FilePart;

/* A decoder's file: the parts of the whole that hold its components. */
typedef struct {
  struct jpeg_source_mgr manager;
  const guchar *bytes;
  const std::vector<FilePart> *parts;
  guint components;
  size_t next; /* the next part to give */
} PartsSource;

/* One decoder's: the first, the luma's, is the master. */
typedef struct {
  struct jpeg_decompress_struct cinfo;
  DecodeError error;
  char message[JMSG_LENGTH_MAX];
  PartsSource source;
  jvirt_barray_ptr *arrays; /* once decoded */
} ScanDecode;

typedef struct {
  const JpegSplitRead *in;
  std::vector<FilePart> parts; /* SOI to EOI, in order */
  ScanDecode decodes[decoders];
  gint master_scans; /* the scans the master's file holds */
  gint next;         /* atomic: the next decode a worker takes */
  gint failed;       /* atomic: a decoder warned or failed */
  gint told;         /* rows told final */
} SplitRun;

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
 * ids; 0 for a scan the split does not take (several components' AC). */
static guint scan_components(const guchar *bytes, size_t at, size_t size, const guchar *ids) {
  gint count = size >= 3 ? bytes[at + 4] : 0;
  if (count < 1 || size != (size_t)(6 + 2 * count))
    return 0;
  guint components = 0;
  for (gint k = 0; k < count; k++) {
    const guchar *id = (const guchar *)memchr(ids, bytes[at + 5 + 2 * k], split_components);
    guint bit = id ? 1u << (id - ids) : 0;
    if (!bit || (components & bit))
      return 0;
    components |= bit;
  }
  gboolean dc = bytes[at + 5 + 2 * count] == 0;
  return count == 1 || dc ? components : 0;
}

/* A whole-file decode smooths the blocks of a component whose first
 * coefficients (six in older libjpegs, ten in libjpeg-turbo's) lack bits
 * at its output pass; the split's master, with smoothing off, can only
 * match one where every component's have them all. */
enum { smoothed_coefficients = 10, all_smoothed = (1 << smoothed_coefficients) - 1 };

/* Marks in known[c] the first coefficients the SOS segment at bytes[at]
 * gives their last bit, for each of its components. */
static void scan_known(const guchar *bytes, size_t at, guint components, guint *known) {
  const guchar *spectrum = bytes + at + 5 + 2 * bytes[at + 4]; /* Ss, Se, Ah and Al */
  if ((spectrum[2] & 0x0f) != 0)
    return;
  for (gint k = spectrum[0]; k <= MIN((gint)spectrum[1], smoothed_coefficients - 1); k++)
    for (gint c = 0; c < split_components; c++)
      if (components & (1u << c))
        known[c] |= 1u << k;
}

/* The file's parts from SOI to its EOI; FALSE for a file the split does
 * not take. The first scan must hold every component, so that each file
 * latches every component's quantisation table where the whole file does,
 * and the scans must give the first coefficients all their bits. */
static gboolean parts_walk(const guchar *bytes, size_t length, std::vector<FilePart> *parts) {
  guchar ids[split_components];
  guint known[split_components] = { 0, 0, 0 };
  gboolean framed = FALSE, scanned = FALSE;
  size_t at = 2;
  parts->push_back({ 0, 2, every_component, FALSE });
  for (;;) {
    guchar marker = jpeg_marker_at(bytes, length, &at);
    if (marker == 0xd9) {
      parts->push_back({ at, at + 2, every_component, FALSE });
      return scanned && known[0] == all_smoothed && known[1] == all_smoothed &&
             known[2] == all_smoothed;
    }
    if (marker == 0 || (marker >= 0xd0 && marker <= 0xd8) || at + 4 > length)
      return FALSE;
    size_t size = (size_t)bytes[at + 2] << 8 | bytes[at + 3], end = at + 2 + size;
    if (size < 2 || end > length)
      return FALSE;
    guint components = every_component;
    if (marker == 0xc2) {
      if (framed || size != 8 + 3 * split_components || bytes[at + 9] != split_components)
        return FALSE;
      for (gint i = 0; i < split_components; i++)
        ids[i] = bytes[at + 10 + 3 * i];
      framed = TRUE;
    } else if (marker == 0xda) {
      components = framed ? scan_components(bytes, at, size, ids) : 0;
      if (!components || (!scanned && components != every_component))
        return FALSE;
      scanned = TRUE;
      scan_known(bytes, at, components, known);
      end = data_end(bytes, length, end);
      if (end == 0)
        return FALSE;
    }
    parts->push_back({ at, end, components, marker == 0xda });
    at = end;
  }
}

/* Gives the next part that holds one of the decoder's components; past
 * the last, an EOI, warning as a memory source does. */
static boolean parts_fill(j_decompress_ptr cinfo) {
  static const JOCTET eoi[2] = { 0xff, 0xd9 };
  PartsSource *source = (PartsSource *)cinfo->src;
  while (source->next < source->parts->size()) {
    const FilePart *part = &(*source->parts)[source->next++];
    if (part->components & source->components) {
      source->manager.next_input_byte = source->bytes + part->from;
      source->manager.bytes_in_buffer = part->to - part->from;
      return TRUE;
    }
  }
  WARNMS(cinfo, JWRN_JPEG_EOF);
  source->manager.next_input_byte = eoi;
  source->manager.bytes_in_buffer = sizeof(eoi);
  return TRUE;
}

static void parts_skip(j_decompress_ptr cinfo, long count) {
  struct jpeg_source_mgr *manager = cinfo->src;
  while (count > (long)manager->bytes_in_buffer) {
    count -= (long)manager->bytes_in_buffer;
    parts_fill(cinfo);
  }
  if (count > 0) {
    manager->next_input_byte += count;
    manager->bytes_in_buffer -= (size_t)count;
  }
}

static void parts_nothing(j_decompress_ptr) {}

/* Makes the decoder's source, which it takes once created: its file is
 * the parts that hold its components, read where they stand. */
static void parts_source(ScanDecode *d, const SplitRun *run, guint components) {
  d->source.manager.init_source = parts_nothing;
  d->source.manager.fill_input_buffer = parts_fill;
  d->source.manager.skip_input_data = parts_skip;
  d->source.manager.resync_to_restart = jpeg_resync_to_restart;
  d->source.manager.term_source = parts_nothing;
  d->source.bytes = run->in->bytes;
  d->source.parts = &run->parts;
  d->source.components = components;
}

/* Decodes the decoder's file to coefficients; FALSE where libjpeg
 * warned or failed. The master, in buffered-image mode, ends an output
 * pass of nothing after its first scan, so that its arrays can be had,
 * and reads on to the start of its last scan: that one is read as the
 * rows go out, so that the first rows are final while it is still read. */
static gboolean scan_decode(ScanDecode *d, gint last_scan) {
  if (setjmp(d->error.back))
    return FALSE;
  jpeg_create_decompress(&d->cinfo);
  d->cinfo.src = &d->source.manager;
  jpeg_read_header(&d->cinfo, TRUE);
  if (last_scan == 0) {
    d->arrays = jpeg_read_coefficients(&d->cinfo);
    return TRUE;
  }
  d->cinfo.buffered_image = TRUE;
  d->cinfo.do_block_smoothing = FALSE;
  jpeg_start_decompress(&d->cinfo);
  jpeg_start_output(&d->cinfo, 1);
  jpeg_finish_output(&d->cinfo);
  d->arrays = jpeg_read_coefficients(&d->cinfo);
  while (d->cinfo.input_scan_number < last_scan) {
    int got = jpeg_consume_input(&d->cinfo);
    if (got == JPEG_REACHED_EOI)
      break;
    if (got == JPEG_SUSPENDED)
      ERREXIT(&d->cinfo, JERR_INPUT_EMPTY); /* a memory source never suspends */
  }
  return TRUE;
}

static gpointer split_worker(gpointer data) {
  SplitRun *run = (SplitRun *)data;
  for (;;) {
    gint index = g_atomic_int_add(&run->next, 1);
    if (index >= decoders || g_atomic_int_get(&run->failed))
      return NULL;
    if (!scan_decode(&run->decodes[index], index == 0 ? run->master_scans : 0))
      g_atomic_int_set(&run->failed, 1);
  }
}

/* Component c's blocks from the decoder that took it into the master's
 * arrays. */
static gboolean blocks_copy(ScanDecode *from, ScanDecode *to, gint c) {
  if (setjmp(from->error.back))
    return FALSE;
  if (setjmp(to->error.back))
    return FALSE;
  const jpeg_component_info *component = &to->cinfo.comp_info[c];
  size_t width = component->width_in_blocks * sizeof(JBLOCK);
  for (JDIMENSION row = 0; row < component->height_in_blocks; row++) {
    JBLOCKARRAY source = (*from->cinfo.mem->access_virt_barray)((j_common_ptr)&from->cinfo,
                                                                from->arrays[c], row, 1, FALSE);
    JBLOCKARRAY target =
        (*to->cinfo.mem->access_virt_barray)((j_common_ptr)&to->cinfo, to->arrays[c], row, 1, TRUE);
    memcpy(target[0], source[0], width);
  }
  return TRUE;
}

static void rows_final(void *user, gint rows) {
  SplitRun *run = (SplitRun *)user;
  jpeg_rows_tell(run->in, &run->told, rows);
}

/* The master's output pass, straight into the caller's rows, its last
 * scan read as they go. */
static gboolean image_output(SplitRun *run) {
  const JpegSplitRead *in = run->in;
  ScanDecode *master = &run->decodes[0];
  JpegDecode job = {};
  job.rows = in->height;
  job.pixels = in->pixels;
  job.rowstride = in->rowstride;
  job.report = rows_final;
  job.user = run;
  if (setjmp(master->error.back))
    return FALSE;
  jpeg_start_output(&master->cinfo, run->master_scans);
  if ((gint)master->cinfo.output_height != in->height)
    ERREXIT(&master->cinfo, JERR_TOO_LITTLE_DATA);
  jpeg_decode_rows(&master->cinfo, &job, in->height);
  return TRUE;
}

gboolean jpeg_progressive_read(const JpegSplitRead *in, gint workers, gint *final_rows) {
  *final_rows = 0;
  SplitRun run = {};
  run.in = in;
  if (!parts_walk(in->bytes, in->length, &run.parts))
    return FALSE;
  for (const FilePart &part : run.parts)
    run.master_scans += part.scan && (part.components & decoder_components[0]);
  for (gint i = 0; i < decoders; i++) {
    ScanDecode *d = &run.decodes[i];
    parts_source(d, &run, decoder_components[i]);
    d->error.job = NULL;
    d->error.message = d->message;
    jpeg_decode_error_setup(&d->cinfo, &d->error);
  }
  jpeg_workers_run("jpeg-split", split_worker, &run, MIN(workers, (gint)decoders));
  gboolean done = !run.failed;
  for (gint i = 1; i < decoders; i++) {
    for (gint c = 0; c < split_components; c++)
      if (decoder_components[i] & (1u << c))
        done = done && blocks_copy(&run.decodes[i], &run.decodes[0], c);
    /* Their arrays are the split's cost in memory: gone before the rows. */
    jpeg_destroy_decompress(&run.decodes[i].cinfo);
  }
  done = done && image_output(&run);
  jpeg_destroy_decompress(&run.decodes[0].cinfo);
  *final_rows = run.told;
  return done;
}
