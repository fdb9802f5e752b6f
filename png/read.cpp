/* The PNG reader's entry points: the header phase, which walks and checks
 * the chunks and has the buffer, and png_read_image over it and the rows
 * phase (rows.cpp), into a buffer of the caller's or the reader's own. */
#include "png/png_private.h"

// Turns PNG bytes held in memory into pixels and metadata in two phases. png_read_header walks the
// chunks, turns down data too short for the declared image, asks a callback for the pixel buffer
// and returns a PngRows that carries the image-data pieces on to png_read_rows.
// png_read_image_into runs both phases with the caller's callback; png_read_image supplies one
// that allocates, and gives its buffer to the result only on success. On failure the PngDecoded
// comes back cleared.
PngReadLimits png_read_default_limits(size_t max_pixel_bytes) {
  PngReadLimits limits;
  limits.max_width = G_MAXINT32;
  limits.max_height = G_MAXINT32;
  limits.max_pixel_bytes = max_pixel_bytes;
  // 64 MiB, or 67,108,864 bytes, shared by a file's metadata as a whole rather than granted per
  // chunk.
  limits.max_metadata_bytes = 64u << 20;
  return limits;
}

// The pixels go through g_free, so the pointer must be NULL or come from GLib's allocator;
// resetting it makes a second call harmless.
void png_decoded_clear(PngDecoded *decoded) {
  g_free(decoded->pixels);
  decoded->pixels = NULL;
  decoded->width = decoded->height = decoded->channels = 0;
  decoded->rowstride = 0;
  decoded->has_icc = decoded->has_exif = decoded->has_phys = FALSE;
  decoded->icc_name.clear();
  decoded->icc_profile.clear();
  decoded->exif.clear();
  decoded->phys_x = decoded->phys_y = 0;
  decoded->phys_unit = 0;
  decoded->texts.clear();
}

size_t png_read_buffer_bytes(gint width, gint height, gint channels) {
  return (size_t)height * (size_t)width * (size_t)channels + png_read_slack;
}

PngResult png_read_header(const guchar *bytes, size_t length, PngReadLimits limits,
                          PngBufferFn get_buffer, void *user, PngDecoded *out, PngRows **rows,
                          std::string *error) {
  *rows = NULL;
  // Set before the clear, which would otherwise free whatever pointer the caller's struct happens
  // to hold.
  out->pixels = NULL;
  png_decoded_clear(out);
  PngReadState st;
  st.limits = limits;
  st.metadata_bytes = 0;
  st.seen_ihdr = st.seen_idat = st.idat_ended = FALSE;
  st.width = st.height = 0;
  st.channels = 0;
  st.out = out;
  st.error = error;
  PngResult result = png_read_chunks(&st, bytes, length);
  size_t idat_bytes = 0, bpp = (size_t)st.channels;
  for (const PngIdatRef &piece : st.idat)
    idat_bytes += piece.length;
  // Tested before get_buffer runs, so a tiny file that declares a huge image fails without that
  // memory being requested.
  std::string short_by;
  if (result == PNG_OK &&
      !png_rows_fit(st.width, st.height, (guint32)bpp * 8, FALSE, idat_bytes, &short_by))
    result = png_read_damaged(&st, short_by);
  guchar *buffer = NULL;
  if (result == PNG_OK) {
    size_t wanted = png_read_buffer_bytes((gint)st.width, (gint)st.height, st.channels);
    buffer = get_buffer(user, (gint)st.width, (gint)st.height, st.channels, wanted);
    if (!buffer)
      result = png_read_fail(&st, PNG_DAMAGED,
                             "no memory for an image of " + std::to_string(wanted) + " bytes");
  }
  if (result != PNG_OK) {
    png_decoded_clear(out);
    return result;
  }
  PngRows *left = new PngRows();
  // The pieces still point into bytes, which must stay in place until the rows are read.
  left->idat = st.idat;
  left->buffer = buffer;
  left->width = st.width;
  left->height = st.height;
  left->channels = st.channels;
  *rows = left;
  out->width = (gint)st.width;
  out->height = (gint)st.height;
  out->channels = st.channels;
  out->rowstride = (size_t)st.width * bpp;
  return PNG_OK;
}

void png_rows_drop_read_pages(PngRows *rows) {
  rows->drop_pages = TRUE;
}

void png_rows_free(PngRows *rows) {
  delete rows;
}

PngResult png_read_image_into(const guchar *bytes, size_t length, PngReadLimits limits,
                              PngBufferFn get_buffer, void *user, PngDecoded *out,
                              std::string *error) {
  PngRows *rows = NULL;
  PngResult result = png_read_header(bytes, length, limits, get_buffer, user, out, &rows, error);
  gboolean surplus = FALSE;
  if (result == PNG_OK)
    result = png_read_rows(rows, 0, NULL, NULL, &surplus, error);
  /* This reader's own answer to surplus data: another loader's to read. */
  if (surplus) {
    *error = "a PNG with more image data than its rows";
    result = PNG_NOT_HANDLED;
  }
  if (result != PNG_OK)
    png_decoded_clear(out);
  return result;
}

/* The buffer png_read_image hands out, kept so that a failure frees it. */
struct OwnBuffer {
  guchar *buffer;
};

static guchar *own_buffer(void *user, gint, gint, gint, size_t bytes) {
  OwnBuffer *own = (OwnBuffer *)user;
  // g_try_malloc returns NULL where g_malloc would abort the process, and png_read_header turns
  // that NULL into an error.
  own->buffer = (guchar *)g_try_malloc(bytes);
  return own->buffer;
}

PngResult png_read_image(const guchar *bytes, size_t length, PngReadLimits limits, PngDecoded *out,
                         std::string *error) {
  // NULL makes the g_free below do nothing when reading fails before a buffer is requested.
  OwnBuffer own = { NULL };
  PngResult result = png_read_image_into(bytes, length, limits, own_buffer, &own, out, error);
  if (result != PNG_OK) {
    g_free(own.buffer);
    return result;
  }
  // Handed over last: if set earlier, the clear on failure and g_free(own.buffer) would free the
  // same block twice.
  out->pixels = own.buffer;
  return PNG_OK;
}
