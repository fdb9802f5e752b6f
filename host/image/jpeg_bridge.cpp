/* The bridge between the host's images and our own JPEG codec (jpeg/):
 * files read straight into the drawable's shared memory, on every core
 * where restart markers allow, and grey and RGB images encoded in strips
 * on every core, the input's metadata spliced after SOI as for libvips's
 * JPEG. Every call into jpeg/ is here. */
#include <errno.h>
#include <string.h>

#include "host/image/image_private.h"
#include "jpeg/jpeg.h"

/* ---- Reading ---- */

gboolean jpeg_reader_takes(const WholeBytes *input, const HostImage *image) {
  JpegReadInfo info;
  std::string why;
  return jpeg_read_probe(input->data, input->length, &info, &why) && info.width == image->width &&
         info.height == image->height && info.channels == image->bpp;
}

gboolean jpeg_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *why) {
  JpegReadResult result = jpeg_read_image(rows->jpeg_file, rows->jpeg_length, rows->pixels,
                                          (size_t)rows->width * rows->bpp, 0, rows->accept_damaged,
                                          rows_done, user, why);
  return result == JPEG_READ_DECODED;
}

/* ---- Writing ---- */

gboolean jpeg_writer_takes(const HostImage *image) {
  return (image->bpp == 1 || image->bpp == 3) && image->width <= 65535 && image->height <= 65535;
}

gboolean jpeg_write_fd(int fd, const HostImage *image, gint quality, gboolean subsample,
                       gboolean input_tables, gboolean strip, std::string *error) {
  const JpegKept *kept = &image->meta.jpeg_kept;
  JpegImageDesc desc = {};
  desc.pixels = image->pixels;
  desc.width = image->width;
  desc.height = image->height;
  desc.channels = image->bpp;
  desc.rowstride = (size_t)image->width * image->bpp;
  desc.quality = quality;
  /* The input's own sampling where baseline takes it; else 4:2:0 for any
   * kind of subsampling, as libvips would write it. */
  desc.h_sampling = kept->sampling_kept ? kept->h_sampling : subsample ? 2 : 1;
  desc.v_sampling = kept->sampling_kept ? kept->v_sampling : subsample ? 2 : 1;
  /* The input's tables fit only the components they were made for: a
   * grey JPEG read as RGB is written at its quality instead. */
  desc.has_tables = input_tables && kept->tables_kept && kept->components == image->bpp;
  if (desc.has_tables)
    memcpy(desc.tables, kept->tables, sizeof(desc.tables));
  std::string written, spliced;
  JpegResult result = jpeg_write_image(sink_to_string, &written, &desc, 0, error);
  if (result != JPEG_OK)
    return FALSE;
  const std::string *out = &written;
  if (!strip) {
    if (!splice_apply(SPLICE_JPEG, image, written, &spliced, error))
      return FALSE;
    out = &spliced;
  }
  if (!write_all(fd, out->data(), out->size())) {
    *error = g_strerror(errno);
    return FALSE;
  }
  return TRUE;
}
