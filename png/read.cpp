/* The PNG reader's entry points: once the chunk walk has checked the file,
 * ISA-L inflates the joined IDAT data into one buffer, the caller's or the
 * reader's own, and the rows are unfiltered in place, top to bottom, so
 * that a caller may hand out each row as soon as it is final. */
#include <string.h>

#include <isa-l/igzip_lib.h>

#include "png/png_private.h"

/* Inflates the joined IDAT data into buffer, which holds expected bytes and
 * one more, so that surplus data shows. */
static PngResult inflate_image(PngReadState *st, guchar *buffer, size_t expected) {
  inflate_state *z = (inflate_state *)g_try_malloc(sizeof(inflate_state));
  if (!z)
    return png_read_fail(st, PNG_DAMAGED, "out of memory for the inflate state");
  isal_inflate_init(z);
  z->crc_flag = ISAL_ZLIB;
  z->next_out = buffer;
  size_t out_left = expected + 1;
  PngResult result = PNG_OK;
  std::string why;
  for (size_t c = 0; c < st->idat.size() && z->block_state != ISAL_BLOCK_FINISH; c++) {
    z->next_in = (uint8_t *)st->idat[c].data;
    z->avail_in = st->idat[c].length;
    while (z->avail_in > 0 && z->block_state != ISAL_BLOCK_FINISH) {
      /* ISA-L counts output in 32 bits: hand it the buffer in slices. */
      guint32 slice = (guint32)MIN(out_left, (size_t)1 << 30);
      guint32 in_before = z->avail_in;
      z->avail_out = slice;
      int status = isal_inflate(z);
      size_t produced = slice - z->avail_out;
      out_left -= produced;
      if (status < 0) {
        why = status == ISAL_INCORRECT_CHECKSUM ? "the image data's checksum is wrong"
                                                : "the image data does not inflate";
        break;
      }
      if (status == ISAL_NEED_DICT) {
        why = "the image data asks for a preset dictionary";
        break;
      }
      if (out_left == 0) {
        result = png_read_not_handled(st, "a PNG with more image data than its rows");
        break;
      }
      if (produced == 0 && z->avail_in == in_before && z->block_state != ISAL_BLOCK_FINISH) {
        why = "the image data does not inflate";
        break;
      }
    }
    if (!why.empty() || result != PNG_OK)
      break;
  }
  gboolean finished = z->block_state == ISAL_BLOCK_FINISH;
  g_free(z);
  if (result != PNG_OK)
    return result;
  if (!why.empty())
    return png_read_damaged(st, why);
  if (!finished || out_left != 1)
    return png_read_damaged(st, "the image data ends early");
  return PNG_OK;
}

/* The filter bytes of the inflated rows, each checked before any row is
 * unfiltered: a file that names a filter PNG does not have is refused
 * before the caller is told that a row is final. */
static PngResult filters_check(PngReadState *st, const guchar *buffer) {
  size_t row = (size_t)st->width * (size_t)st->channels;
  for (size_t y = 0; y < st->height; y++) {
    guchar filter = buffer[y * (row + 1)];
    if (filter <= 4)
      continue;
    std::string named = "row " + std::to_string(y) + " has filter " + std::to_string(filter);
    return png_read_damaged(st, named);
  }
  return PNG_OK;
}

PngResult png_read_unfilter(guchar *buffer, gint width, gint height, gint channels, PngRowsFn rows,
                            void *user, std::string *error) {
  size_t bpp = (size_t)channels;
  size_t row = (size_t)width * bpp;
  guchar *zeros = (guchar *)g_try_malloc0(row + png_read_slack);
  if (!zeros) {
    *error = "out of memory for a row of " + std::to_string(row);
    return PNG_DAMAGED;
  }
  /* Top to bottom, each row moved down over the filter bytes before it:
   * a row is final once it is unfiltered, as nothing after writes it. */
  for (gint y = 0; y < height; y++) {
    const guchar *src = buffer + (size_t)y * (row + 1);
    guchar *dst = buffer + (size_t)y * row;
    png_unfilter_row(src[0], dst, src + 1, y > 0 ? dst - row : zeros, row, bpp);
    if (rows)
      rows(user, y + 1);
  }
  g_free(zeros);
  return PNG_OK;
}

PngReadLimits png_read_default_limits(size_t max_pixel_bytes) {
  PngReadLimits limits;
  limits.max_width = G_MAXINT32;
  limits.max_height = G_MAXINT32;
  limits.max_pixel_bytes = max_pixel_bytes;
  limits.max_metadata_bytes = 64u << 20;
  return limits;
}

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
  return (size_t)height * ((size_t)width * (size_t)channels + 1) + 1 + png_read_slack;
}

PngResult png_read_image_inflated(const guchar *bytes, size_t length, PngReadLimits limits,
                                  PngBufferFn get_buffer, void *user, PngDecoded *out,
                                  std::string *error) {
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
  if (result != PNG_OK) {
    png_decoded_clear(out);
    return result;
  }

  size_t idat_bytes = 0, bpp = (size_t)st.channels;
  for (const PngIdatRef &piece : st.idat)
    idat_bytes += piece.length;
  std::string short_by;
  if (!png_rows_fit(st.width, st.height, (guint32)bpp * 8, FALSE, idat_bytes, &short_by)) {
    png_decoded_clear(out);
    return png_read_damaged(&st, short_by);
  }
  size_t row = (size_t)st.width * bpp;
  size_t filtered = (size_t)st.height * (row + 1);
  size_t wanted = png_read_buffer_bytes((gint)st.width, (gint)st.height, st.channels);
  guchar *buffer = get_buffer(user, (gint)st.width, (gint)st.height, st.channels, wanted);
  if (!buffer) {
    png_decoded_clear(out);
    return png_read_fail(&st, PNG_DAMAGED,
                         "no memory for an image of " + std::to_string(filtered) + " bytes");
  }
  memset(buffer + filtered, 0, 1 + png_read_slack);
  result = inflate_image(&st, buffer, filtered);
  if (result == PNG_OK)
    result = filters_check(&st, buffer);
  if (result != PNG_OK) {
    png_decoded_clear(out);
    return result;
  }
  out->width = (gint)st.width;
  out->height = (gint)st.height;
  out->channels = st.channels;
  out->rowstride = row;
  return PNG_OK;
}

/* The buffer a caller's get_buffer gave, kept to unfilter it. */
struct AskedBuffer {
  PngBufferFn get_buffer;
  void *user;
  guchar *buffer;
};

static guchar *asked_buffer(void *data, gint width, gint height, gint channels, size_t bytes) {
  AskedBuffer *asked = (AskedBuffer *)data;
  asked->buffer = asked->get_buffer(asked->user, width, height, channels, bytes);
  return asked->buffer;
}

PngResult png_read_image_into(const guchar *bytes, size_t length, PngReadLimits limits,
                              PngBufferFn get_buffer, void *user, PngDecoded *out,
                              std::string *error) {
  AskedBuffer asked = { get_buffer, user, NULL };
  PngResult result =
      png_read_image_inflated(bytes, length, limits, asked_buffer, &asked, out, error);
  if (result == PNG_OK)
    result =
        png_read_unfilter(asked.buffer, out->width, out->height, out->channels, NULL, NULL, error);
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
  own->buffer = (guchar *)g_try_malloc(bytes);
  return own->buffer;
}

PngResult png_read_image(const guchar *bytes, size_t length, PngReadLimits limits, PngDecoded *out,
                         std::string *error) {
  OwnBuffer own = { NULL };
  PngResult result = png_read_image_into(bytes, length, limits, own_buffer, &own, out, error);
  if (result != PNG_OK) {
    g_free(own.buffer);
    return result;
  }
  out->pixels = own.buffer;
  return PNG_OK;
}
