/* The one libjpeg decode every read runs, and the header read before it:
 * libjpeg reports its errors by a call that must not return, so each of
 * these is C-style code around a setjmp, with no object that has a
 * destructor alive across the jump. Warnings go through the same jump
 * unless taken, as libvips's fail_on=warning has them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jerror.h>

#include "jpeg/jpeg_private.h"

/* libvips stops a damaged file at this many warnings, taken or not. */
static const gint warnings_fatal = 100;

/* Rows a report waits for, at the least. */
static const gint report_every = 16;

static void decode_error_exit(j_common_ptr cinfo) {
  DecodeError *error = (DecodeError *)cinfo->err;
  (*cinfo->err->format_message)(cinfo, error->message);
  longjmp(error->back, 1);
}

static void decode_emit_message(j_common_ptr cinfo, int level) {
  DecodeError *error = (DecodeError *)cinfo->err;
  if (level >= 0 || cinfo->err->msg_code == error->ignored)
    return; /* a trace, or no warning here */
  gint warnings = (gint)++cinfo->err->num_warnings;
  if (warnings == 1)
    (*cinfo->err->format_message)(cinfo, error->message);
  JpegDecode *job = error->job;
  if (job)
    job->warnings = warnings;
  if (!job || !job->take_warnings) {
    if (job)
      job->warned = TRUE;
    longjmp(error->back, 1);
  }
  if (warnings >= warnings_fatal)
    decode_error_exit(cinfo);
}

void jpeg_decode_error_setup(struct jpeg_decompress_struct *cinfo, DecodeError *error) {
  cinfo->err = jpeg_std_error(&error->manager);
  error->manager.error_exit = decode_error_exit;
  error->manager.emit_message = decode_emit_message;
  error->message[0] = '\0';
  error->ignored = -1;
}

DecodeEnd jpeg_frame_read(const guchar *bytes, size_t length, JpegFrame *frame, char *message) {
  struct jpeg_decompress_struct cinfo;
  DecodeError error;
  error.job = NULL;
  error.message = message;
  jpeg_decode_error_setup(&cinfo, &error);
  if (setjmp(error.back)) {
    gboolean warned = cinfo.err->num_warnings > 0;
    jpeg_destroy_decompress(&cinfo);
    return warned ? DECODE_WARNED : DECODE_FAILED;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes, (unsigned long)length);
  jpeg_read_header(&cinfo, TRUE);
  memset(frame, 0, sizeof(*frame));
  frame->width = (gint)cinfo.image_width;
  frame->height = (gint)cinfo.image_height;
  frame->components = cinfo.num_components;
  frame->precision = cinfo.data_precision;
  frame->colour = cinfo.jpeg_color_space;
  frame->progressive = cinfo.progressive_mode;
  frame->arithmetic = cinfo.arith_code;
  frame->restart_interval = cinfo.restart_interval;
  for (gint i = 0; i < MIN(cinfo.num_components, 4); i++) {
    frame->h_sampling[i] = cinfo.comp_info[i].h_samp_factor;
    frame->v_sampling[i] = cinfo.comp_info[i].v_samp_factor;
  }
  jpeg_destroy_decompress(&cinfo);
  return DECODE_OK;
}

void jpeg_decode_rows(struct jpeg_decompress_struct *cinfo, JpegDecode *job, gint done) {
  gint written_end = job->skip_rows + job->rows;
  gint reported = 0;
  while ((gint)cinfo->output_scanline < done) {
    gint at = (gint)cinfo->output_scanline;
    JSAMPROW rows[report_every];
    gint count = 1;
    if (at < job->skip_rows || at >= written_end) {
      rows[0] = job->scratch;
    } else {
      count = MIN(report_every, written_end - at);
      for (gint i = 0; i < count; i++)
        rows[i] = job->pixels + (size_t)(at - job->skip_rows + i) * job->rowstride;
    }
    if (jpeg_read_scanlines(cinfo, rows, (JDIMENSION)count) == 0)
      ERREXIT(cinfo, JERR_INPUT_EMPTY); /* a memory source never suspends */
    gint written = MIN((gint)cinfo->output_scanline, written_end) - job->skip_rows;
    if (job->report && written > 0 &&
        (written - reported >= report_every || written == job->rows) && written > reported) {
      reported = written;
      job->report(job->user, job->first_row + written);
    }
  }
}

DecodeEnd jpeg_decode_run(JpegDecode *job) {
  struct jpeg_decompress_struct cinfo;
  DecodeError error;
  error.job = job;
  error.message = job->message;
  job->warnings = 0;
  job->warned = FALSE;
  job->scratch = NULL;
  jpeg_decode_error_setup(&cinfo, &error);
  if (setjmp(error.back)) {
    jpeg_destroy_decompress(&cinfo);
    free(job->scratch);
    job->scratch = NULL;
    return job->warned ? DECODE_WARNED : DECODE_FAILED;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, job->bytes, (unsigned long)job->length);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  gint done = job->skip_rows + job->rows + job->tail_rows;
  if (done > (gint)cinfo.output_height)
    ERREXIT(&cinfo, JERR_TOO_LITTLE_DATA);
  if (job->skip_decoded_only && job->skip_rows > 0 &&
      jpeg_skip_scanlines(&cinfo, (JDIMENSION)job->skip_rows) != (JDIMENSION)job->skip_rows)
    ERREXIT(&cinfo, JERR_TOO_LITTLE_DATA);
  job->scratch = (guchar *)malloc((size_t)cinfo.output_width * cinfo.output_components);
  if (!job->scratch)
    ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 0);
  jpeg_decode_rows(&cinfo, job, done);
  /* Not jpeg_finish_decompress: bytes after the last interval are no
   * damage to libvips, which never reads on to EOI either. */
  jpeg_destroy_decompress(&cinfo);
  free(job->scratch);
  job->scratch = NULL;
  return DECODE_OK;
}
