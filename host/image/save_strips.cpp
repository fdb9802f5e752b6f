/* A save made strip by strip: the pieces of our own PNG or JPEG writer,
 * each encoded as its rows are final while a call still runs, the rest
 * and the file made by the save at the end (save.cpp), so that the bytes
 * are those of one save of the whole image. */
#include "host/image/image_private.h"
#include "jpeg/jpeg.h"
#include "png/png.h"

gint image_strips_count(const ImageStrips *strips) {
  return strips->png ? png_strips_count(strips->png) : jpeg_strips_count(strips->jpeg);
}

void image_strips_rows(const ImageStrips *strips, gint piece, gint *from, gint *to) {
  if (strips->png)
    png_strips_rows(strips->png, piece, from, to);
  else
    jpeg_strips_rows(strips->jpeg, piece, from, to);
}

gboolean image_strips_encode(ImageStrips *strips, gint piece, const guchar *rows, size_t stride) {
  std::string ignored;
  if (strips->png)
    return png_strips_encode(strips->png, piece, rows, stride, &ignored) == PNG_OK;
  return jpeg_strips_encode(strips->jpeg, piece, rows, stride, &ignored) == JPEG_OK;
}

void image_strips_forget(ImageStrips *strips, gint piece) {
  if (strips->png)
    png_strips_forget(strips->png, piece);
  else
    jpeg_strips_forget(strips->jpeg, piece);
}

gboolean image_strips_write_fd(int fd, ImageStrips *strips, const HostImage *image,
                               std::string *error) {
  if (strips->png)
    return png_strips_write_fd(fd, strips->png, image, error);
  return jpeg_strips_write_fd(fd, strips->jpeg, image, strips->strip, error);
}

void image_strips_free(ImageStrips *strips) {
  if (!strips)
    return;
  png_strips_free(strips->png);
  jpeg_strips_free(strips->jpeg);
  g_free(strips);
}
