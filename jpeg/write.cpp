/* The JPEG writer: the image cut into strips of MCU rows, each encoded by
 * its own libjpeg-turbo compressor on a worker thread with a restart marker
 * every MCU row, so that the strips join into the file one encoder would
 * have written (join.cpp). */
#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "jpeg/jpeg_private.h"

/* MCU rows a strip: enough to keep a core busy for a while, few enough
 * that a photograph makes tens of strips for the cores to share. */
static const gint strip_mcu_rows = 8;

const char *jpeg_strerror(JpegResult result) {
  switch (result) {
  case JPEG_OK: return "success";
  case JPEG_INVALID: return "the image can't go in a JPEG file";
  case JPEG_WRITE_FAILED: return "can't write the JPEG file";
  }
  return "unknown JPEG writer result";
}

void jpeg_workers_run(const char *name, GThreadFunc work, void *job, gint workers) {
  /* The calling thread is a worker too: one worker starts no thread, and
   * a thread that can't start leaves the work to the others. */
  std::vector<GThread *> threads;
  for (gint i = 0; i < workers - 1; i++) {
    GThread *thread = g_thread_try_new(name, work, job, NULL);
    if (thread)
      threads.push_back(thread);
  }
  work(job);
  for (GThread *thread : threads)
    g_thread_join(thread);
}

/* libjpeg reports its errors by calling error_exit, which must not
 * return: it jumps back to the strip's encode. */
typedef struct {
  struct jpeg_error_mgr manager;
  jmp_buf back;
} StripError;

static void strip_error_exit(j_common_ptr cinfo) {
  longjmp(((StripError *)cinfo->err)->back, 1);
}

/* The settings every strip shares, as one encoder of the whole image
 * would have them. */
static void strip_settings(j_compress_ptr cinfo, const JpegImageDesc *image) {
  cinfo->input_components = image->channels;
  cinfo->in_color_space = image->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  if (image->has_tables) {
    for (int i = 0; i < MIN(2, cinfo->num_components); i++)
      jpeg_add_quant_table(cinfo, i, image->tables[i], 100, TRUE);
  } else {
    jpeg_set_quality(cinfo, image->quality, TRUE);
  }
  if (image->channels == 3) {
    cinfo->comp_info[0].h_samp_factor = image->h_sampling;
    cinfo->comp_info[0].v_samp_factor = image->v_sampling;
    for (int i = 1; i < 3; i++)
      cinfo->comp_info[i].h_samp_factor = cinfo->comp_info[i].v_samp_factor = 1;
  }
  cinfo->restart_in_rows = 1;
  cinfo->write_JFIF_header = FALSE;
}

/* Pixel rows in an MCU row. */
static gint mcu_height(const JpegImageDesc *image) {
  return image->channels == 3 ? 8 * image->v_sampling : 8;
}

/* Where a strip's bytes go: a buffer of ours that only grows by realloc,
 * so that strip->bytes always holds the buffer in use. libjpeg's own
 * memory destination frees the old buffer as it grows and says the new
 * one only at the end: a failure in between (memory that runs out) would
 * leave strip->bytes pointing at freed memory. */
typedef struct {
  struct jpeg_destination_mgr manager;
  JpegStrip *strip;
  size_t capacity;
} StripDestination;

static void strip_destination_init(j_compress_ptr cinfo) {
  StripDestination *dest = (StripDestination *)cinfo->dest;
  dest->capacity = 4096;
  dest->strip->bytes = (unsigned char *)malloc(dest->capacity);
  if (!dest->strip->bytes)
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->manager.next_output_byte = dest->strip->bytes;
  dest->manager.free_in_buffer = dest->capacity;
}

static boolean strip_destination_grow(j_compress_ptr cinfo) {
  StripDestination *dest = (StripDestination *)cinfo->dest;
  unsigned char *grown = (unsigned char *)realloc(dest->strip->bytes, dest->capacity * 2);
  if (!grown)
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  dest->strip->bytes = grown;
  dest->manager.next_output_byte = grown + dest->capacity;
  dest->manager.free_in_buffer = dest->capacity;
  dest->capacity *= 2;
  return TRUE;
}

static void strip_destination_end(j_compress_ptr cinfo) {
  StripDestination *dest = (StripDestination *)cinfo->dest;
  dest->strip->length = dest->capacity - dest->manager.free_in_buffer;
}

/* What became of a strip's encode. */
typedef enum { STRIP_ENCODED, STRIP_FAILED, STRIP_NO_MEMORY } StripEncoded;

/* Why strips did not encode, in words. */
static std::string strip_failure(StripEncoded why) {
  return std::string(jpeg_strerror(JPEG_WRITE_FAILED)) +
         (why == STRIP_NO_MEMORY ? ": out of memory for a strip" : ": the encoder failed");
}

/* Encodes the strip's rows (top its first row's first byte, stride bytes
 * a row) into strip->bytes; else why libjpeg failed. */
static StripEncoded strip_encode(const JpegImageDesc *image, JpegStrip *strip, const guchar *top,
                                 size_t stride) {
  gint first = strip->first_row * mcu_height(image);
  gint rows = MIN(strip_mcu_rows * mcu_height(image), image->height - first);
  std::vector<JSAMPROW> pointers((size_t)rows);
  for (gint i = 0; i < rows; i++)
    pointers[(size_t)i] = (JSAMPROW)(top + (size_t)i * stride);
  struct jpeg_compress_struct cinfo;
  StripError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = strip_error_exit;
  strip->bytes = NULL;
  strip->length = 0;
  if (setjmp(error.back)) {
    gboolean memory = error.manager.msg_code == JERR_OUT_OF_MEMORY;
    jpeg_destroy_compress(&cinfo);
    free(strip->bytes);
    strip->bytes = NULL;
    return memory ? STRIP_NO_MEMORY : STRIP_FAILED;
  }
  jpeg_create_compress(&cinfo);
  StripDestination dest = {};
  dest.manager.init_destination = strip_destination_init;
  dest.manager.empty_output_buffer = strip_destination_grow;
  dest.manager.term_destination = strip_destination_end;
  dest.strip = strip;
  cinfo.dest = &dest.manager;
  cinfo.image_width = (JDIMENSION)image->width;
  cinfo.image_height = (JDIMENSION)rows;
  strip_settings(&cinfo, image);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height)
    jpeg_write_scanlines(&cinfo, &pointers[cinfo.next_scanline], rows - cinfo.next_scanline);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (jpeg_strip_renumber(strip))
    return STRIP_ENCODED;
  free(strip->bytes);
  strip->bytes = NULL;
  return STRIP_FAILED;
}

/* The strips and the next one a worker takes. */
typedef struct {
  const JpegImageDesc *image;
  std::vector<JpegStrip> strips;
  gint next;   /* atomic */
  gint failed; /* atomic: a strip did not encode, as a StripEncoded */
} JpegWriteJob;

static gpointer jpeg_write_worker(gpointer data) {
  JpegWriteJob *job = (JpegWriteJob *)data;
  for (;;) {
    gint i = g_atomic_int_add(&job->next, 1);
    if (i >= (gint)job->strips.size() || g_atomic_int_get(&job->failed))
      return NULL;
    JpegStrip *strip = &job->strips[(size_t)i];
    /* Encoded before: its bytes wait already. */
    if (strip->bytes)
      continue;
    size_t first = (size_t)strip->first_row * mcu_height(job->image);
    StripEncoded encoded =
        strip_encode(job->image, strip, job->image->pixels + first * job->image->rowstride,
                     job->image->rowstride);
    if (encoded != STRIP_ENCODED)
      g_atomic_int_set(&job->failed, encoded);
  }
}

static gboolean check_image(const JpegImageDesc *image, std::string *error) {
  gboolean sampling = image->channels == 1 || (image->h_sampling >= 1 && image->h_sampling <= 2 &&
                                               image->v_sampling >= 1 && image->v_sampling <= 2);
  if (!image->pixels || image->width < 1 || image->height < 1 || image->width > 65535 ||
      image->height > 65535)
    *error = "a JPEG image has 1 to 65535 rows and columns";
  else if (image->channels != 1 && image->channels != 3)
    *error = "a JPEG image here is grey or RGB";
  else if (!sampling)
    *error = "a JPEG image's luma is sampled 1 or 2 times across and down";
  else if (!image->has_tables && (image->quality < 1 || image->quality > 100))
    *error = "a JPEG quality is 1 to 100";
  else
    return TRUE;
  return FALSE;
}

/* A write made strip by strip: the description, the pixels only at the
 * end, and the strips. */
struct JpegStripSet {
  JpegImageDesc image;
  std::vector<JpegStrip> strips;
  gint put; /* strips in the file already, written by jpeg_strips_put */
};

JpegResult jpeg_strips_begin(const JpegImageDesc *image, JpegStripSet **out, std::string *error) {
  static const guchar any = 0;
  JpegStripSet *set = new JpegStripSet;
  set->image = *image;
  set->image.pixels = &any;
  set->put = 0;
  if (!check_image(&set->image, error)) {
    delete set;
    return JPEG_INVALID;
  }
  gint mcu_rows = (image->height + mcu_height(image) - 1) / mcu_height(image);
  for (gint row = 0; row < mcu_rows; row += strip_mcu_rows)
    set->strips.push_back(JpegStrip{ NULL, 0, row });
  *out = set;
  return JPEG_OK;
}

gint jpeg_strips_count(const JpegStripSet *set) {
  return (gint)set->strips.size();
}

void jpeg_strips_rows(const JpegStripSet *set, gint strip, gint *from, gint *to) {
  gint mcu = mcu_height(&set->image);
  *from = set->strips[(size_t)strip].first_row * mcu;
  *to = MIN(*from + strip_mcu_rows * mcu, set->image.height);
}

JpegResult jpeg_strips_encode(JpegStripSet *set, gint strip, const guchar *rows, size_t stride,
                              std::string *error) {
  jpeg_strips_forget(set, strip);
  StripEncoded encoded = strip_encode(&set->image, &set->strips[(size_t)strip], rows, stride);
  if (encoded == STRIP_ENCODED)
    return JPEG_OK;
  *error = strip_failure(encoded);
  return JPEG_WRITE_FAILED;
}

void jpeg_strips_forget(JpegStripSet *set, gint strip) {
  JpegStrip *s = &set->strips[(size_t)strip];
  free(s->bytes);
  s->bytes = NULL;
  s->length = 0;
}

/* One strip's part of the joined file, as jpeg_strips_join writes it:
 * the headers alone first for strip 0 (its height the image's), an RST
 * before any other, then its data. FALSE with a one-line message. */
static gboolean strip_output(JpegStripSet *set, gint index, JpegWriteFn sink, void *user,
                             std::string *error) {
  JpegStrip *strip = &set->strips[(size_t)index];
  size_t data_at, height_at;
  if (!jpeg_strip_parse(strip, &data_at, &height_at)) {
    *error = "the JPEG encoder wrote a strip that does not parse";
    return FALSE;
  }
  unsigned char rst[2] = { 0xff, (unsigned char)(0xd0 + ((strip->first_row - 1) & 7)) };
  gboolean ok;
  if (index == 0) {
    strip->bytes[height_at] = (unsigned char)(set->image.height >> 8);
    strip->bytes[height_at + 1] = (unsigned char)set->image.height;
    ok = sink(user, strip->bytes, data_at);
  } else {
    ok = sink(user, rst, 2);
  }
  ok = ok && sink(user, strip->bytes + data_at, strip->length - 2 - data_at);
  if (!ok)
    *error = std::string(jpeg_strerror(JPEG_WRITE_FAILED)) + ": " + g_strerror(errno);
  return ok;
}

JpegResult jpeg_strips_put(JpegStripSet *set, gint strip, JpegWriteFn sink, void *user,
                           std::string *error) {
  JpegStrip *s = &set->strips[(size_t)strip];
  if (strip != set->put || !s->bytes) {
    *error = "a JPEG strip is put in its turn, once encoded";
    return JPEG_INVALID;
  }
  gboolean ok = strip_output(set, strip, sink, user, error);
  /* Its bytes are the file's now, or in part of it: put again never. */
  free(s->bytes);
  s->bytes = NULL;
  s->length = 0;
  set->put += ok;
  return ok ? JPEG_OK : JPEG_WRITE_FAILED;
}

void jpeg_strips_unput(JpegStripSet *set, gint strip) {
  set->put = MIN(set->put, strip);
}

/* The strips from the first not put on, and EOI, as jpeg_strips_join
 * ends the file. */
static gboolean strips_output_rest(JpegStripSet *set, JpegWriteFn sink, void *user,
                                   std::string *error) {
  for (gint i = set->put; i < (gint)set->strips.size(); i++)
    if (!strip_output(set, i, sink, user, error))
      return FALSE;
  static const unsigned char eoi[2] = { 0xff, 0xd9 };
  if (sink(user, eoi, 2))
    return TRUE;
  *error = std::string(jpeg_strerror(JPEG_WRITE_FAILED)) + ": " + g_strerror(errno);
  return FALSE;
}

gint jpeg_strips_left(const JpegStripSet *set) {
  gint left = 0;
  for (size_t i = (size_t)set->put; i < set->strips.size(); i++)
    left += set->strips[i].bytes == NULL;
  return left;
}

JpegResult jpeg_strips_finish(JpegStripSet *set, const guchar *pixels, size_t rowstride,
                              gint workers, JpegWriteFn sink, void *user, std::string *error) {
  workers = MAX(workers, 1);
  set->image.pixels = pixels;
  set->image.rowstride = rowstride;
  /* The strips put have no bytes and want none. */
  gint left = jpeg_strips_left(set);
  JpegWriteJob job = { &set->image, std::move(set->strips), set->put, 0 };
  jpeg_workers_run("jpeg-write", jpeg_write_worker, &job, MIN(workers, left));
  gboolean ok = !job.failed;
  set->strips = std::move(job.strips);
  if (!ok)
    *error = strip_failure((StripEncoded)job.failed);
  else if (set->put > 0)
    ok = strips_output_rest(set, sink, user, error);
  else
    ok = jpeg_strips_join(set->strips.data(), set->strips.size(), set->image.height, sink, user,
                          error);
  return ok ? JPEG_OK : JPEG_WRITE_FAILED;
}

void jpeg_strips_free(JpegStripSet *set) {
  if (!set)
    return;
  for (JpegStrip &strip : set->strips)
    free(strip.bytes);
  delete set;
}

JpegResult jpeg_write_image(JpegWriteFn sink, void *user, const JpegImageDesc *image, gint workers,
                            std::string *error) {
  if (!check_image(image, error))
    return JPEG_INVALID;
  JpegStripSet *set = NULL;
  JpegResult result = jpeg_strips_begin(image, &set, error);
  if (result == JPEG_OK)
    result = jpeg_strips_finish(set, image->pixels, image->rowstride, workers, sink, user, error);
  jpeg_strips_free(set);
  return result;
}
