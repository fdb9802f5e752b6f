/* Reading an image file: the bytes read whole, PNG offered to our own
 * reader first and a JPEG's plain header to our own reading of it
 * (codecs/jpeg_read.cpp), every other file (and those they leave) to the
 * libvips loaders we take, in the libvips module (vips_load.cpp).
 * In two phases: the header (size, type, metadata, refusals, the pixels
 * allocated), then the rows, decoded top to bottom and told as they come,
 * so that a call can start on the first rows while the last are read. */
#include <string.h>

#include "host/image/files/files.h"
#include "host/image/vips_module.h"
#include "png/png.h"

static ImageRows *rows_new(const char *name, const LoadOptions *options) {
  ImageRows *rows = new ImageRows();
  rows->name = name;
  rows->accept_damaged = options->accept_damaged;
  return rows;
}

LoadResult image_load_open(const WholeBytes *input, const char *name, gint page,
                           const LoadOptions *options, HostImage *image, std::string *error,
                           std::string *notice, gint *count, ImageRows **rows) {
  memset(image, 0, sizeof(*image));
  *rows = rows_new(name, options);
  if (count)
    *count = 1;
  std::string why;
  LoadResult done = LOAD_LEFT_TO_LIBVIPS;
  if (png_has_signature(input->data, input->length))
    done = png_load(input, options, image, *rows, &why);
  /* A JPEG's header by our own code where it is plain, so that a JPEG
   * our reader decodes needs no libvips. */
  if (input->length >= 2 && input->data[0] == 0xff && input->data[1] == 0xd8)
    done = jpeg_header_load(input, options, image, *rows, &why, notice);
  const VipsCalls *vips = NULL;
  if (done == LOAD_LEFT_TO_LIBVIPS && (vips = vips_calls(error)))
    done = vips->load_open(input, page, options, image, *rows, count, &why, notice);
  if (done != LOAD_LOADED) {
    image_free(image);
    /* Without the module the file is not at fault: its message alone. */
    if (done != LOAD_LEFT_TO_LIBVIPS)
      *error = std::string(name) + " " + why;
    else
      done = LOAD_REFUSED;
    delete *rows;
    *rows = NULL;
  }
  return done;
}

gboolean image_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *error) {
  std::string why, cause;
  gboolean ok;
  if (rows->vips || rows->jpeg_file) {
    const VipsCalls *vips = rows->vips ? vips_calls(&cause) : NULL;
    if (rows->jpeg_file)
      ok = jpeg_rows_read(rows, rows_done, user, &cause);
    else
      ok = vips && vips->rows_read(rows, rows_done, user, &cause);
    if (!ok) {
      why = "is damaged (" + cause + ")";
      if (!rows->accept_damaged)
        why += "; --accept-damaged takes what can be read";
    }
  } else {
    ok = png_rows_read(rows, rows_done, user, &why);
  }
  if (!ok)
    *error = rows->name + " " + why;
  read_all_release(&rows->input);
  delete rows;
  return ok;
}

void image_rows_drop(ImageRows *rows) {
  std::string ignored;
  const VipsCalls *vips = rows->vips ? vips_calls(&ignored) : NULL;
  if (!vips) {
    image_rows_read(rows, NULL, NULL, &ignored);
    return;
  }
  vips->rows_drop(rows);
  read_all_release(&rows->input);
  delete rows;
}

LoadResult image_load_bytes(const WholeBytes *input, const char *name, gint page,
                            const LoadOptions *options, HostImage *image, std::string *error,
                            std::string *notice, gint *count) {
  ImageRows *rows;
  LoadResult opened =
      image_load_open(input, name, page, options, image, error, notice, count, &rows);
  if (opened != LOAD_LOADED)
    return opened;
  if (image_rows_read(rows, NULL, NULL, error))
    return LOAD_LOADED;
  image_free(image);
  return LOAD_REFUSED;
}
