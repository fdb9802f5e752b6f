/* The decoders of a progressive file's scans (read_progressive.cpp shares
 * the scans out): each reads a file of its own from the whole, and all
 * decode into one set of coefficient arrays, which their memory managers
 * hand out in place of the arrays each would make. A scan's decoder asks
 * for a row of blocks just before it decodes the row, and the master's
 * output pass just before it makes the row's pixels, so that is where
 * each waits for the scans the row needs: each decoder tells the others
 * every row it has decoded. A decoder that fails stops the others where
 * they wait, by an error of their own. */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <jerror.h>

#include "jpeg/jpeg_private.h"

/* Gives the next part the decoder takes: every segment but the scans,
 * and its own scans; past the last, an EOI, warning as a memory source
 * does. */
static boolean parts_fill(j_decompress_ptr cinfo) {
  static const JOCTET eoi[2] = { 0xff, 0xd9 };
  ScanDecoder *d = (ScanDecoder *)cinfo->client_data;
  const ScansRun *run = d->run;
  while (d->next_part < run->parts.size()) {
    const FilePart *part = &run->parts[d->next_part++];
    if (part->scan < 0 || run->scans[(size_t)part->scan].decoder == d->index) {
      cinfo->src->next_input_byte = run->in->bytes + part->from;
      cinfo->src->bytes_in_buffer = part->to - part->from;
      return TRUE;
    }
  }
  WARNMS(cinfo, JWRN_JPEG_EOF);
  cinfo->src->next_input_byte = eoi;
  cinfo->src->bytes_in_buffer = sizeof(eoi);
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

/* Holds decoder d until the scans that row (in iMCU rows) of component c
 * needs have decoded it: for a scan's decoding, the scans before it that
 * hold c; for the output pass, every scan that does. The rows are read
 * without the lock, and a wait takes it only on the scan it waits for:
 * with one lock and one condition for all, every row of every scan woke
 * every waiting decoder, and their taking the lock held back the decoder
 * they waited for. A failed split ends the wait with an error. */
static void scans_wait(ScanDecoder *d, gint c, gint row, gboolean input) {
  ScansRun *run = d->run;
  size_t before = run->scans.size();
  if (input) {
    gint local = (gint)d->cinfo.input_scan_number - 1;
    if (local < 0 || local >= (gint)d->scans.size())
      ERREXIT(&d->cinfo, JERR_BAD_VIRTUAL_ACCESS);
    before = (size_t)d->scans[(size_t)local];
  }
  for (size_t s = 0; s < before; s++) {
    ScanShare *scan = &run->scans[s];
    if (!(scan->components & (1u << c)) || g_atomic_int_get(&scan->rows) > row)
      continue;
    g_mutex_lock(&run->lock);
    g_atomic_int_inc(&scan->waiting);
    while (g_atomic_int_get(&scan->rows) <= row && !g_atomic_int_get(&run->failed))
      g_cond_wait(&scan->moved, &run->lock);
    g_atomic_int_dec_and_test(&scan->waiting);
    g_mutex_unlock(&run->lock);
  }
  if (g_atomic_int_get(&run->failed))
    ERREXIT(&d->cinfo, JERR_INPUT_EMPTY); /* its words are never shown: the whole file judges */
}

/* The memory manager's array request: component c's shared blocks, made
 * by the first decoder to ask. They are mapped, not allocated: fresh
 * pages come zeroed, as libjpeg has the arrays of a progressive file,
 * and in huge pages where the kernel has them, a few hundred faults for
 * arrays as large as the image rather than tens of thousands. */
static jvirt_barray_ptr shared_request(j_common_ptr cinfo, int, boolean, JDIMENSION across,
                                       JDIMENSION down, JDIMENSION) {
  ScanDecoder *d = (ScanDecoder *)cinfo->client_data;
  ScansRun *run = d->run;
  gint c = d->requests++;
  if (c >= scans_components_most)
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  SharedBlocks *b = &run->blocks[c];
  g_mutex_lock(&run->lock);
  if (b->bytes == 0) {
    b->bytes = MAX((size_t)across * down * sizeof(JBLOCK), 1);
    void *map = mmap(NULL, b->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    b->blocks = map == MAP_FAILED ? NULL : (JBLOCK *)map;
    if (b->blocks)
      madvise(map, b->bytes, MADV_HUGEPAGE);
    b->rows = (JBLOCKROW *)malloc(MAX((size_t)down, 1) * sizeof(JBLOCKROW));
    for (JDIMENSION y = 0; b->blocks && b->rows && y < down; y++)
      b->rows[y] = b->blocks + (size_t)y * across;
    b->across = across;
    b->down = down;
  }
  gboolean ok = b->blocks && b->rows && b->across == across && b->down == down;
  g_mutex_unlock(&run->lock);
  if (!ok)
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  return (jvirt_barray_ptr)b;
}

/* The memory manager's array access: the decoding of a scan writes, the
 * output pass reads, each once the row is ready for it. */
static JBLOCKARRAY shared_access(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION start,
                                 JDIMENSION count, boolean writable) {
  ScanDecoder *d = (ScanDecoder *)cinfo->client_data;
  SharedBlocks *b = (SharedBlocks *)array;
  gint c = (gint)(b - d->run->blocks);
  if (start + count > b->down || count == 0)
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  scans_wait(d, c, (gint)(start / (JDIMENSION)d->cinfo.comp_info[c].v_samp_factor), writable);
  return b->rows + start;
}

void jpeg_scans_setup(ScansRun *run, gint index) {
  ScanDecoder *d = &run->decoders[(size_t)index];
  d->run = run;
  d->index = index;
  d->source.init_source = parts_nothing;
  d->source.fill_input_buffer = parts_fill;
  d->source.skip_input_data = parts_skip;
  d->source.resync_to_restart = jpeg_resync_to_restart;
  d->source.term_source = parts_nothing;
  d->error.job = NULL;
  d->error.message = d->message;
  jpeg_decode_error_setup(&d->cinfo, &d->error);
  d->error.ignored = JWRN_BOGUS_PROGRESSION;
}

void jpeg_scans_fail(ScansRun *run) {
  g_mutex_lock(&run->lock);
  g_atomic_int_set(&run->failed, TRUE);
  for (ScanShare &scan : run->scans)
    g_cond_broadcast(&scan.moved);
  g_mutex_unlock(&run->lock);
}

/* Tells the others that the decoder's scan has decoded its first rows
 * (iMCU rows): a waiter counts itself before it looks at the rows, and
 * this looks at the waiters after it sets them, so that one of the two
 * sees the other. Stops the decoder where the split has failed. */
static void scan_moved(ScanDecoder *d, gint rows) {
  ScansRun *run = d->run;
  ScanShare *scan = &run->scans[(size_t)d->scans[(size_t)d->cinfo.input_scan_number - 1]];
  g_atomic_int_set(&scan->rows, rows);
  if (g_atomic_int_get(&scan->waiting) > 0) {
    g_mutex_lock(&run->lock);
    g_cond_broadcast(&scan->moved);
    g_mutex_unlock(&run->lock);
  }
  if (g_atomic_int_get(&run->failed))
    ERREXIT(&d->cinfo, JERR_INPUT_EMPTY);
}

/* Pages a helper faults in ahead of the first scan, at a time. */
static const size_t populate_chunk = (size_t)1 << 21;

/* The helpers share the faulting in of the blocks' pages, in chunks taken
 * in turn from the top, while the first scan is decoded: that scan's
 * decoder, which every other waits for, would else take every fault of
 * arrays as large as the image. The kernel's faulting leaves what is in
 * the pages as it is, so a decoder may be writing there the while. */
static void blocks_populate(ScanDecoder *d) {
  size_t helpers = d->run->decoders.size() - 1, first = (size_t)d->index - 1;
  for (gint c = 0; c < d->cinfo.num_components && c < scans_components_most; c++) {
    SharedBlocks *b = &d->run->blocks[c];
    for (size_t at = first * populate_chunk; b->blocks && at < b->bytes;
         at += helpers * populate_chunk)
      madvise((char *)b->blocks + at, MIN(populate_chunk, b->bytes - at), MADV_POPULATE_WRITE);
  }
}

gboolean jpeg_scans_decode(ScanDecoder *d) {
  if (setjmp(d->error.back))
    return FALSE;
  jpeg_create_decompress(&d->cinfo);
  d->cinfo.client_data = d;
  d->cinfo.mem->request_virt_barray = shared_request;
  d->cinfo.mem->access_virt_barray = shared_access;
  d->cinfo.src = &d->source;
  jpeg_read_header(&d->cinfo, TRUE);
  d->cinfo.buffered_image = TRUE;
  d->cinfo.do_block_smoothing = FALSE;
  jpeg_start_decompress(&d->cinfo);
  if (d->index > 0)
    blocks_populate(d);
  for (;;) {
    int got = jpeg_consume_input(&d->cinfo);
    if (got == JPEG_REACHED_EOI)
      return TRUE;
    if (got == JPEG_SUSPENDED)
      ERREXIT(&d->cinfo, JERR_INPUT_EMPTY); /* a memory source never suspends */
    if (got == JPEG_ROW_COMPLETED || got == JPEG_SCAN_COMPLETED)
      scan_moved(d, (gint)d->cinfo.input_iMCU_row);
  }
}

static void rows_final(void *user, gint rows) {
  ScansRun *run = (ScansRun *)user;
  jpeg_rows_tell(run->in, &run->told, rows);
}

gboolean jpeg_scans_output(ScansRun *run) {
  const JpegSplitRead *in = run->in;
  ScanDecoder *master = &run->decoders[0];
  JpegDecode job = {};
  job.rows = in->height;
  job.pixels = in->pixels;
  job.rowstride = in->rowstride;
  job.report = rows_final;
  job.user = run;
  if (setjmp(master->error.back))
    return FALSE;
  jpeg_start_output(&master->cinfo, master->cinfo.input_scan_number);
  if ((gint)master->cinfo.output_height != in->height)
    ERREXIT(&master->cinfo, JERR_TOO_LITTLE_DATA);
  jpeg_decode_rows(&master->cinfo, &job, in->height);
  return TRUE;
}

void jpeg_scans_free(ScansRun *run) {
  for (ScanDecoder &d : run->decoders)
    jpeg_destroy_decompress(&d.cinfo);
  for (SharedBlocks &b : run->blocks) {
    if (b.blocks)
      munmap(b.blocks, b.bytes);
    free(b.rows);
  }
}
