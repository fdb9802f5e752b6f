/* The JPEG reader: which files it takes, and their decode, in strips on
 * every worker thread where restart markers allow (read_strips.cpp), in
 * bands skipped to where a one-scan file has none (read_bands.cpp), scan
 * by scan on several decoders at once for a progressive file
 * (read_progressive.cpp), else by one libjpeg decode of the whole file.
 * The whole-file decode is also the judge: whatever a strip or a scan's
 * decoder finds wrong is decoded again whole, so that a verdict and the
 * words for it are always libjpeg's on the whole file, as libvips would
 * give them. */
#include <string.h>

#include "jpeg/jpeg_private.h"

/* Why libjpeg's header read would not do, or "" where it does. */
static std::string frame_refusal(const JpegFrame *frame, guchar marker) {
  gboolean colour_ok =
      (frame->components == 1 && frame->colour == JCS_GRAYSCALE) ||
      (frame->components == 3 && (frame->colour == JCS_YCbCr || frame->colour == JCS_RGB));
  if (marker != 0xc0 && marker != 0xc1 && marker != 0xc2)
    return "a JPEG coding this reader does not take";
  if (frame->arithmetic)
    return "an arithmetic-coded JPEG";
  if (frame->precision != 8)
    return "a JPEG of " + std::to_string(frame->precision) + " bits a sample";
  if (!colour_ok)
    return "a JPEG in a colour model this reader does not take";
  gint h_max = 1, v_max = 1;
  for (gint i = 0; i < frame->components; i++) {
    h_max = MAX(h_max, frame->h_sampling[i]);
    v_max = MAX(v_max, frame->v_sampling[i]);
  }
  for (gint i = 0; i < frame->components; i++)
    if (h_max % frame->h_sampling[i] != 0 || v_max % frame->v_sampling[i] != 0)
      return "a JPEG with sampling factors that do not divide";
  return "";
}

/* The file's layout and frame, where the reader takes it; else FALSE with
 * why. */
static gboolean reader_takes(const guchar *bytes, size_t length, JpegLayout *layout,
                             JpegFrame *frame, std::string *why) {
  char message[JMSG_LENGTH_MAX];
  if (!jpeg_layout_read(bytes, length, layout)) {
    *why = "a JPEG whose markers this reader does not follow";
    return FALSE;
  }
  if (jpeg_frame_read(bytes, length, frame, message) != DECODE_OK) {
    *why = std::string("a JPEG whose header libjpeg does not take (") + message + ")";
    return FALSE;
  }
  *why = frame_refusal(frame, layout->frame);
  return why->empty();
}

gboolean jpeg_read_probe(const guchar *bytes, size_t length, JpegReadInfo *info, std::string *why) {
  JpegLayout layout;
  JpegFrame frame;
  memset(info, 0, sizeof(*info));
  if (!reader_takes(bytes, length, &layout, &frame, why))
    return FALSE;
  info->width = frame.width;
  info->height = frame.height;
  info->channels = frame.components;
  info->progressive = frame.progressive;
  info->restart_interval = frame.restart_interval;
  return TRUE;
}

static JpegMcus mcus_of(const JpegFrame *frame) {
  JpegMcus mcus = {};
  gint h_max = 1, v_max = 1;
  for (gint i = 0; frame->components > 1 && i < frame->components; i++) {
    h_max = MAX(h_max, frame->h_sampling[i]);
    v_max = MAX(v_max, frame->v_sampling[i]);
  }
  /* A component's chroma rows upsampled from the rows above and below. */
  for (gint i = 0; frame->components > 1 && i < frame->components; i++)
    mcus.context = mcus.context || frame->v_sampling[i] < v_max;
  mcus.height = 8 * v_max;
  mcus.per_row = (frame->width + 8 * h_max - 1) / (8 * h_max);
  mcus.rows = (frame->height + mcus.height - 1) / mcus.height;
  return mcus;
}

void jpeg_rows_tell(const JpegSplitRead *in, gint *told, gint rows) {
  if (rows <= *told)
    return;
  *told = rows;
  if (in->rows)
    in->rows(in->user, rows);
}

/* The whole file on this thread, its rows before first_row (final
 * already) decoded again but not written. */
static JpegReadResult whole_read(const guchar *bytes, size_t length, guchar *pixels,
                                 size_t rowstride, gint height, gboolean accept_damaged,
                                 JpegRowsFn rows, void *user, gint first_row, std::string *error) {
  JpegDecode job = {};
  job.bytes = bytes;
  job.length = length;
  job.take_warnings = accept_damaged;
  job.skip_rows = first_row;
  job.rows = height - first_row;
  job.pixels = pixels + (size_t)first_row * rowstride;
  job.rowstride = rowstride;
  job.report = rows;
  job.user = user;
  job.first_row = first_row;
  if (jpeg_decode_run(&job) == DECODE_OK)
    return JPEG_READ_DECODED;
  *error = job.message;
  return JPEG_READ_DAMAGED;
}

JpegReadResult jpeg_read_image(const guchar *bytes, size_t length, guchar *pixels, size_t rowstride,
                               gint workers, gboolean accept_damaged, JpegRowsFn rows, void *user,
                               std::string *error) {
  JpegLayout layout;
  JpegFrame frame;
  std::string why;
  if (!reader_takes(bytes, length, &layout, &frame, &why)) {
    *error = "not one this reader decodes: " + why;
    return JPEG_READ_NOT_HANDLED;
  }
  if (!pixels || rowstride < (size_t)frame.width * frame.components) {
    *error = "the buffer for the JPEG's rows is too small";
    return JPEG_READ_DAMAGED;
  }
  workers = MAX(workers, 1);
  gint final_rows = 0;
  JpegSplitRead in = { bytes, length, frame.height, pixels, rowstride, rows, user };
  /* Damage taken is libjpeg's resync across the whole file: one thread. */
  if (workers > 1 && !accept_damaged && !frame.progressive && frame.restart_interval > 0 &&
      layout.scan_components == frame.components) {
    JpegStrips strips = { layout, frame.restart_interval, mcus_of(&frame) };
    if (jpeg_strips_read(&in, &strips, workers, &final_rows))
      return JPEG_READ_DECODED;
  }
  if (workers > 1 && !accept_damaged && !frame.progressive && frame.restart_interval == 0 &&
      layout.scan_components == frame.components &&
      jpeg_bands_read(&in, mcus_of(&frame).height, workers, &final_rows))
    return JPEG_READ_DECODED;
  if (workers > 1 && !accept_damaged && frame.progressive &&
      jpeg_progressive_read(&in, workers, &final_rows))
    return JPEG_READ_DECODED;
  return whole_read(bytes, length, pixels, rowstride, frame.height, accept_damaged, rows, user,
                    final_rows, error);
}
