/* What the JPEG writer's files share: a strip as one compressor wrote it,
 * and the joining of strips into one file (join.cpp). */
#ifndef TONEJOLT_JPEG_JPEG_PRIVATE_H
#define TONEJOLT_JPEG_JPEG_PRIVATE_H

#include "jpeg/jpeg.h"

/* One strip's whole JPEG file, as jpeg_mem_dest made it (malloc'd). */
typedef struct {
  unsigned char *bytes;
  unsigned long length;
  gint first_row; /* its first MCU row in the image */
} JpegStrip;

/* Where a strip file's entropy-coded data starts (after its SOS segment)
 * and where its SOF0 segment's height is; FALSE for a file not as libjpeg
 * writes baseline ones. */
gboolean jpeg_strip_parse(const JpegStrip *strip, size_t *data_at, size_t *height_at);

/* Numbers the restart markers in a strip's data on from where the strip
 * stands in the file (its first_row), on the strip's own thread: once a
 * strip. FALSE for a file not as libjpeg writes baseline ones. */
gboolean jpeg_strip_renumber(JpegStrip *strip);

/* The strips' files, each renumbered, joined into one, in order, through
 * sink: the first's headers with the frame's height made height, every
 * strip's data, an RST between strips, one EOI. FALSE with a one-line
 * message. */
gboolean jpeg_strips_join(const JpegStrip *strips, size_t count, gint height, JpegWriteFn sink,
                          void *user, std::string *error);

#endif
