/* A save made strip by strip: the pieces of our own PNG or JPEG writer,
 * each encoded as its rows are final while a call still runs and, where
 * OUTPUT is a file, written to its temporary file in order as they come,
 * so that neither the bytes nor their writing wait for the call's end;
 * the rest and the file's place made by the save at the end (save.cpp),
 * so that the bytes are those of one save of the whole image. */
#include <errno.h>
#include <unistd.h>

#include "host/image/files/files.h"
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
  /* Headers put with the first strip were spliced then. */
  return jpeg_strips_write_fd(fd, strips->jpeg, image, strips->strip || strips->put > 0, error);
}

ImageStrips *image_strips_made(const ImageStrips *strips, const std::string &output,
                               const HostImage *image) {
  ImageStrips *made = g_new0(ImageStrips, 1);
  *made = *strips;
  gint count = image_strips_count(made);
  made->at = g_new(off_t, (size_t)count);
  for (gint i = 0; i < count; i++)
    made->at[i] = -1;
  /* Nothing may reach a pipe before the call succeeded; and a failure to
   * make the file here is the end save's to say. */
  gboolean goes =
      output != "-" && (made->png || made->strip || !jpeg_splice_needs_file(&image->meta));
  std::string ignored;
  if (goes && !replace_begin(output.c_str(), &made->file, &ignored))
    made->file = NULL;
  return made;
}

gboolean image_strips_in_file(const ImageStrips *strips) {
  return strips->file != NULL;
}

gboolean image_strips_put(ImageStrips *strips, gint piece, const HostImage *image) {
  if (!strips->file || piece != strips->put)
    return FALSE;
  int fd = replace_fd(strips->file);
  strips->at[piece] = lseek(fd, 0, SEEK_CUR);
  std::string ignored;
  gboolean put = strips->png
                     ? png_strips_put(strips->png, piece, sink_to_fd, &fd, &ignored) == PNG_OK
                     : jpeg_strips_put_fd(fd, strips->jpeg, piece, image, strips->strip, &ignored);
  strips->put += put;
  return put;
}

void image_strips_unput(ImageStrips *strips, gint piece) {
  if (!strips->file)
    return;
  piece = MIN(piece, strips->put);
  int fd = replace_fd(strips->file);
  /* A piece not begun, or none left: the file ends where it is. */
  gboolean begun = piece < image_strips_count(strips) && strips->at[piece] >= 0;
  off_t at = begun ? strips->at[piece] : lseek(fd, 0, SEEK_CUR);
  /* A file that cannot be cut back cannot be the output: the save makes
   * another. */
  if (ftruncate(fd, at) != 0 || lseek(fd, at, SEEK_SET) != at) {
    replace_abandon(strips->file);
    strips->file = NULL;
    piece = 0;
  }
  for (gint i = piece; i < image_strips_count(strips); i++)
    strips->at[i] = -1;
  if (strips->png)
    png_strips_unput(strips->png, piece);
  else
    jpeg_strips_unput(strips->jpeg, piece);
  strips->put = piece;
}

gboolean image_strips_complete(const ImageStrips *strips) {
  return (strips->png ? png_strips_left(strips->png) : jpeg_strips_left(strips->jpeg)) == 0;
}

gint image_strips_put_count(const ImageStrips *strips) {
  return strips->put;
}

gboolean image_strips_file_save(ImageStrips *strips, const std::string &output,
                                const HostImage *image, std::string *error) {
  std::string why;
  ReplaceFile *file = strips->file;
  strips->file = NULL;
  gboolean saved = image_strips_write_fd(replace_fd(file), strips, image, &why);
  if (saved)
    saved = replace_commit(file, 0666, &why);
  else
    replace_abandon(file);
  if (!saved)
    *error = output + ": not written: " + why;
  return saved;
}

void image_strips_free(ImageStrips *strips) {
  if (!strips)
    return;
  replace_abandon(strips->file);
  g_free(strips->at);
  png_strips_free(strips->png);
  jpeg_strips_free(strips->jpeg);
  g_free(strips);
}
