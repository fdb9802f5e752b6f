/* The PNG reader's entry points: the header phase, which walks and checks
 * the chunks and has the buffer, and png_read_image over it and the rows
 * phase (rows.cpp), into a buffer of the caller's or the reader's own; and
 * whether the image data could fill what IHDR declares. */
#include <string.h>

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

/* Whether a PNG's image data could be as large as its IHDR says: deflate
 * cannot make more than 1032 bytes of one, so a few kilobytes that declare
 * gigabytes of rows are damage, refused before anything is allocated. */
/* Adam7's passes: where each starts and how far apart its pixels are. */
static const struct {
  guint32 x0, y0, dx, dy;
} adam7[7] = { { 0, 0, 8, 8 }, { 4, 0, 8, 8 }, { 0, 4, 4, 8 }, { 2, 0, 4, 4 },
               { 0, 2, 2, 4 }, { 1, 0, 2, 2 }, { 0, 1, 1, 2 } };

gboolean png_rows_fit(guint32 width, guint32 height, guint32 bits_per_pixel, gboolean interlaced,
                      size_t idat_bytes, std::string *why) {
  /* What is left of the most the data could inflate to, taken pass by pass
   * so that no product of the declared sizes can overflow. */
  guint64 left = (guint64)idat_bytes * png_deflate_max_ratio;
  gboolean fits = TRUE;
  for (gint pass = 0; pass < (interlaced ? 7 : 1) && fits; pass++) {
    guint32 x0 = interlaced ? adam7[pass].x0 : 0, dx = interlaced ? adam7[pass].dx : 1;
    guint32 y0 = interlaced ? adam7[pass].y0 : 0, dy = interlaced ? adam7[pass].dy : 1;
    guint64 columns = width > x0 ? ((guint64)width - x0 + dx - 1) / dx : 0;
    guint64 rows = height > y0 ? ((guint64)height - y0 + dy - 1) / dy : 0;
    if (columns == 0 || rows == 0)
      continue;
    guint64 row_bytes = 1 + (columns * bits_per_pixel + 7) / 8;
    fits = rows <= left / row_bytes;
    if (fits)
      left -= rows * row_bytes;
  }
  if (!fits)
    *why = "its " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels need more than its " + std::to_string(idat_bytes) +
           " bytes of image data can inflate to";
  return fits;
}

gboolean png_data_can_fill(const guchar *bytes, size_t length, std::string *why) {
  if (!png_has_signature(bytes, length))
    return TRUE;
  size_t pos = sizeof(png_signature), idat_bytes = 0;
  const guchar *ihdr = NULL;
  while (length - pos >= 12) {
    guint32 chunk_length = png_get_be32(bytes + pos);
    const guchar *type = bytes + pos + 4;
    if (chunk_length > length - pos - 12)
      return TRUE;
    if (memcmp(type, "IHDR", 4) == 0 && chunk_length == 13 && !ihdr)
      ihdr = type + 4;
    else if (memcmp(type, "IDAT", 4) == 0)
      idat_bytes += chunk_length;
    else if (memcmp(type, "IEND", 4) == 0)
      break;
    pos += 12 + (size_t)chunk_length;
  }
  if (!ihdr)
    return TRUE;
  /* Samples a pixel by colour type; an unknown one is the reader's to refuse. */
  static const guint32 samples[7] = { 1, 0, 3, 1, 2, 0, 4 };
  guchar depth = ihdr[8], colour = ihdr[9];
  if (colour > 6 || samples[colour] == 0 || depth == 0 || depth > 16)
    return TRUE;
  return png_rows_fit(png_get_be32(ihdr), png_get_be32(ihdr + 4), samples[colour] * depth,
                      ihdr[12] == 1, idat_bytes, why);
}
