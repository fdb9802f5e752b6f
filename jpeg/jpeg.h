/* Our own JPEG writer: 8-bit grey and RGB pixels encoded in strips of MCU
 * rows, one libjpeg-turbo compressor a strip on every worker thread, the
 * strips joined with restart markers into one baseline file handed to a
 * callback. GLib and libjpeg only: it knows no host image record. */
#ifndef TONEJOLT_JPEG_JPEG_H
#define TONEJOLT_JPEG_JPEG_H

#include <stddef.h>

#include <string>

#include <glib.h>

/* What a write came to. */
enum JpegResult {
  JPEG_OK = 0,      /* the sink took every byte */
  JPEG_INVALID,     /* the image or its settings can't go in a baseline JPEG; nothing written */
  JPEG_WRITE_FAILED /* the encoder or the sink failed, or memory or a thread ran out */
};

/* A one-line text for a result, e.g. "can't write the JPEG file". Static
 * storage; can't fail. */
const char *jpeg_strerror(JpegResult result);

/* Takes length bytes of the file, in order; FALSE stops the write (errno
 * left as the sink's failure left it). */
typedef gboolean (*JpegWriteFn)(void *user, const void *bytes, size_t length);

/* The pixels and how they are encoded. */
struct JpegImageDesc {
  const guchar *pixels; /* rows top to bottom; borrowed */
  gint width, height;
  gint channels;    /* 1 grey, 3 RGB (stored as YCbCr) */
  size_t rowstride; /* bytes from one row to the next */
  gint quality;     /* 1 to 100: libjpeg's scaling of the standard tables */
  /* Luma's sampling factors, chroma's being 1 x 1: 1 x 1 for 4:4:4, 2 x 1
   * for 4:2:2, 2 x 2 for 4:2:0. Ignored for grey. */
  gint h_sampling, v_sampling;
  /* Tables of the caller's instead of the scaled standard ones: luma's and
   * chroma's, natural (row by row) order, clamped to 1..255. */
  gboolean has_tables;
  guint tables[2][64];
};

/* The worker count jpeg_write_image uses for 0: the host's processors. */
gint jpeg_write_default_workers(void);

/* Encodes image as a baseline JPEG (SOI, DQT, SOF0, DHT, DRI, SOS, the
 * entropy-coded rows with a restart marker every MCU row, EOI: no JFIF or
 * other segment, which the caller splices in after SOI) on up
 * to workers threads (0: every core), and hands the bytes to sink. The
 * decoded pixels are those of one libjpeg-turbo encode with the same
 * settings and a restart marker every MCU row. JPEG_INVALID or
 * JPEG_WRITE_FAILED with a one-line message in *error. */
JpegResult jpeg_write_image(JpegWriteFn sink, void *user, const JpegImageDesc *image, gint workers,
                            std::string *error);

#endif
