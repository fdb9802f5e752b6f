/* The PNG reader's walk over the chunks: it checks each one (length, CRC,
 * place) and keeps its metadata, one function per chunk type, leaving the
 * image data for read.cpp to inflate. */
#include <string.h>

#include <zlib.h>

#include "png/png_private.h"

// Walks a PNG in memory from signature to IEND and records its findings in one PngReadState.
// png_read_chunks checks each chunk's bounds, type letters and CRC, then read_chunk enforces the
// order and picks a handler. Metadata goes to st->out, with names, texts, profiles and EXIF
// drawing on one byte budget through take_metadata, while IDAT pieces are only listed, not
// inflated. The first result other than PNG_OK ends the walk; png_read_fail stores the message and
// returns the code, so a check can report and leave in one statement.
PngResult png_read_fail(PngReadState *st, PngResult result, const std::string &why) {
  *st->error = why;
  return result;
}

PngResult png_read_damaged(PngReadState *st, const std::string &why) {
  return png_read_fail(st, PNG_DAMAGED, std::string(png_strerror(PNG_DAMAGED)) + ": " + why);
}

PngResult png_read_not_handled(PngReadState *st, const std::string &why) {
  return png_read_fail(st, PNG_NOT_HANDLED, why);
}

// Charges bytes to the budget, or refuses and leaves the count as it was. Subtracting from the
// limit avoids a sum that could wrap, and MIN keeps the difference from going below zero. With a
// limit of 100 and 70 used, 30 passes and 31 is refused.
static gboolean take_metadata(PngReadState *st, size_t bytes) {
  if (bytes >
      st->limits.max_metadata_bytes - MIN(st->metadata_bytes, st->limits.max_metadata_bytes))
    return FALSE;
  st->metadata_bytes += bytes;
  return TRUE;
}

/* Inflates a zlib stream of metadata, refusing more than the metadata
 * limit has left. */
static gboolean inflate_metadata(PngReadState *st, const guchar *data, size_t length,
                                 std::string *text, std::string *why) {
  z_stream z;
  memset(&z, 0, sizeof(z));
  if (inflateInit(&z) != Z_OK) {
    *why = "can't start zlib";
    return FALSE;
  }
  z.next_in = (Bytef *)data;
  z.avail_in = (uInt)length;
  text->clear();
  int status = Z_OK;
  guchar buffer[16384];
  // Each piece of at most 16384 bytes is charged before it is appended, so a stream that expands
  // enormously stops within one buffer of the limit. Z_STREAM_END leaves the loop after its last
  // piece is kept.
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof(buffer);
    status = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof(buffer) - z.avail_out;
    if (status != Z_OK && status != Z_STREAM_END)
      break;
    if (!take_metadata(st, produced)) {
      inflateEnd(&z);
      *why =
          "metadata over the limit of " + std::to_string(st->limits.max_metadata_bytes) + " bytes";
      return FALSE;
    }
    text->append((const char *)buffer, produced);
    if (status == Z_OK && produced == 0 && z.avail_in == 0)
      status = Z_DATA_ERROR; /* the stream stops before its end */
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) {
    *why = "a compressed text or profile is damaged";
    return FALSE;
  }
  return TRUE;
}

/* A keyword ended by NUL, as long as the keyword rule allows; returns its
 * length or -1. Only the rule's length is held against the file, as
 * libpng's reader holds it: a file is not turned away for the characters
 * or spaces of a name that the writer would not write. */
static int keyword_length(const guchar *data, guint32 length) {
  // Searches one byte past the longest keyword, so that its NUL is still found, but never past the
  // chunk's data.
  const guchar *nul = (const guchar *)memchr(data, 0, MIN((size_t)length, png_keyword_max + 1));
  if (!nul || !png_keyword_length_ok((size_t)(nul - data)))
    return -1;
  return (int)(nul - data);
}

// Latin-1 codes equal Unicode code points, so a byte from 0x80 up becomes two UTF-8 bytes: 0xE9
// gives 0xC3 and 0xA9. The result is at most twice as long as the input, which read_text counts on
// when it charges the budget.
static std::string latin1_to_utf8(const guchar *p, size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; i++) {
    if (p[i] < 0x80) {
      s.push_back((char)p[i]);
    } else {
      s.push_back((char)(0xc0 | (p[i] >> 6)));
      s.push_back((char)(0x80 | (p[i] & 0x3f)));
    }
  }
  return s;
}

/* One function per chunk type. */

static PngResult read_ihdr(PngReadState *st, const guchar *d, guint32 length) {
  if (st->seen_ihdr)
    return png_read_damaged(st, "a second IHDR chunk");
  if (length != 13)
    return png_read_damaged(st, "IHDR chunk of " + std::to_string(length) + " bytes");
  st->seen_ihdr = TRUE;
  st->width = png_get_be32(d);
  st->height = png_get_be32(d + 4);
  guchar depth = d[8], colour = d[9];
  if (st->width == 0 || st->height == 0 || st->width > G_MAXINT32 || st->height > G_MAXINT32)
    return png_read_damaged(st, "image size " + std::to_string(st->width) + " x " +
                                    std::to_string(st->height));
  // channels stays 0 for a colour type not in this table. Palette type 3 is listed so that it
  // passes as valid and is turned down below as not handled, not as damaged.
  static const struct {
    guchar colour;
    gint channels;
  } types[] = { { 0, 1 }, { 4, 2 }, { 2, 3 }, { 6, 4 }, { 3, 1 } };
  gint channels = 0;
  for (const auto &t : types)
    if (t.colour == colour)
      channels = t.channels;
  // depth & (depth - 1) is zero for powers of two, which leaves 1, 2 and 4 below 8; zero passes
  // that test too, hence depth > 0.
  gboolean depth_ok =
      depth == 8 || depth == 16 ||
      ((colour == 0 || colour == 3) && depth < 8 && (depth & (depth - 1)) == 0 && depth > 0);
  if (channels == 0 || !depth_ok || (colour == 3 && depth == 16) || d[10] != 0 || d[11] != 0 ||
      d[12] > 1)
    return png_read_damaged(st, "IHDR holds an impossible format");
  if (depth != 8 || colour == 3 || d[12] != 0)
    return png_read_not_handled(st, "a PNG of bit depth " + std::to_string(depth) +
                                        ", colour type " + std::to_string(colour) +
                                        (d[12] ? ", interlaced" : ""));
  st->channels = channels;
  const PngReadLimits &lim = st->limits;
  size_t bytes = (size_t)st->width * (size_t)st->height; /* at most 2^62 */
  // Divides the limit instead of multiplying the size: 2^62 pixels times 4 channels would wrap to
  // 0. With a limit of 1000 bytes and 3 channels, 333 pixels pass and 334 do not.
  if (st->width > lim.max_width || st->height > lim.max_height ||
      bytes > lim.max_pixel_bytes / (size_t)channels)
    return png_read_damaged(st, "an image of " + std::to_string(st->width) + " x " +
                                    std::to_string(st->height) + " is over the size limit");
  return PNG_OK;
}

static PngResult read_iccp(PngReadState *st, const guchar *d, guint32 length) {
  if (st->out->has_icc || st->seen_idat)
    return PNG_OK; /* only the first, and only before the image counts */
  int k = keyword_length(d, length);
  // The name is followed by its NUL, a compression byte that must be 0, and the stream. A 3-letter
  // name puts these at offsets 3, 4 and 5, so the chunk needs at least k + 2 bytes.
  if (k < 0 || (guint32)k + 2 > length || d[k + 1] != 0)
    return png_read_damaged(st, "iCCP chunk without a name or with an unknown compression");
  // inflate_metadata fills why on each of its failures, so an empty why afterwards means that
  // take_metadata refused.
  std::string why;
  if (!take_metadata(st, (size_t)k) ||
      !inflate_metadata(st, d + k + 2, length - (guint32)k - 2, &st->out->icc_profile, &why))
    return png_read_damaged(st, why.empty() ? "metadata over the limit" : why);
  st->out->icc_name.assign((const char *)d, (size_t)k);
  st->out->has_icc = TRUE;
  return PNG_OK;
}

static PngResult read_exif(PngReadState *st, const guchar *d, guint32 length) {
  if (st->out->has_exif)
    return PNG_OK;
  if (!take_metadata(st, length))
    return png_read_damaged(st, "metadata over the limit");
  st->out->exif.assign((const char *)d, length);
  st->out->has_exif = TRUE;
  return PNG_OK;
}

static PngResult read_phys(PngReadState *st, const guchar *d, guint32 length) {
  // Comes before the duplicate test, so a repeat of the wrong length still fails the file, whereas
  // a repeated iCCP is skipped unread.
  if (length != 9)
    return png_read_damaged(st, "pHYs chunk of " + std::to_string(length) + " bytes");
  if (st->out->has_phys || st->seen_idat)
    return PNG_OK;
  st->out->phys_x = png_get_be32(d);
  st->out->phys_y = png_get_be32(d + 4);
  st->out->phys_unit = d[8];
  st->out->has_phys = TRUE;
  return PNG_OK;
}

static PngResult read_text(PngReadState *st, const char *type, const guchar *d, guint32 length) {
  int k = keyword_length(d, length);
  if (k < 0)
    return png_read_damaged(st, std::string(type) + " chunk without a keyword");
  PngText entry;
  memcpy(entry.type, type, 5);
  entry.keyword.assign((const char *)d, (size_t)k);
  const guchar *p = d + k + 1, *end = d + length;
  std::string why;
  if (!take_metadata(st, (size_t)k))
    return png_read_damaged(st, "metadata over the limit");
  if (strcmp(type, "tEXt") == 0) {
    if (!take_metadata(st, (size_t)(end - p) * 2))
      return png_read_damaged(st, "metadata over the limit");
    entry.text = latin1_to_utf8(p, (size_t)(end - p));
  } else if (strcmp(type, "zTXt") == 0) {
    std::string raw;
    if (p >= end || *p != 0)
      return png_read_damaged(st, "zTXt chunk with an unknown compression");
    // The inflated bytes are charged inside inflate_metadata and again here, since the conversion
    // can double them: 1000 raw bytes cost 2000.
    if (!inflate_metadata(st, p + 1, (size_t)(end - p - 1), &raw, &why) ||
        !take_metadata(st, raw.size()))
      return png_read_damaged(st, why.empty() ? "metadata over the limit" : why);
    entry.text = latin1_to_utf8((const guchar *)raw.data(), raw.size());
  } else {
    if (end - p < 2 || p[0] > 1 || (p[0] == 1 && p[1] != 0))
      return png_read_damaged(st, "iTXt chunk with an unknown compression");
    gboolean compressed = p[0] == 1;
    p += 2;
    // The language tag and the translated keyword each end in a NUL, and either may be empty. For
    // "en", NUL, "Titel", NUL, lang_end - p is 2 and trans_end - p is 8, the amount charged.
    const guchar *lang_end = (const guchar *)memchr(p, 0, (size_t)(end - p));
    const guchar *trans_end =
        lang_end ? (const guchar *)memchr(lang_end + 1, 0, (size_t)(end - lang_end - 1)) : NULL;
    if (!trans_end)
      return png_read_damaged(st, "iTXt chunk with its fields cut short");
    if (!take_metadata(st, (size_t)(trans_end - p)))
      return png_read_damaged(st, "metadata over the limit");
    entry.language.assign((const char *)p, (size_t)(lang_end - p));
    const guchar *trans = lang_end + 1;
    entry.translated_keyword.assign((const char *)trans, (size_t)(trans_end - trans));
    p = trans_end + 1;
    if (compressed) {
      if (!inflate_metadata(st, p, (size_t)(end - p), &entry.text, &why))
        return png_read_damaged(st, why);
    } else {
      if (!take_metadata(st, (size_t)(end - p)))
        return png_read_damaged(st, "metadata over the limit");
      entry.text.assign((const char *)p, (size_t)(end - p));
    }
  }
  // Appended only once complete, in file order; repeated keywords are kept.
  st->out->texts.push_back(std::move(entry));
  return PNG_OK;
}

static PngResult read_chunk(PngReadState *st, const char *type, const guchar *d, guint32 length) {
  if (strcmp(type, "IHDR") == 0)
    return read_ihdr(st, d, length);
  if (!st->seen_ihdr)
    return png_read_damaged(st, std::string(type) + " chunk before IHDR");
  if (strcmp(type, "IDAT") == 0) {
    // IDAT, tEXt, IDAT fails at the third chunk, because the tEXt set idat_ended.
    if (st->idat_ended)
      return png_read_damaged(st, "IDAT chunks not next to each other");
    st->seen_idat = TRUE;
    if (length > 0)
      st->idat.push_back({ d, length });
    return PNG_OK;
  }
  if (st->seen_idat)
    st->idat_ended = TRUE;
  if (strcmp(type, "tRNS") == 0)
    return png_read_not_handled(st, "a PNG with a transparent colour");
  if (strcmp(type, "acTL") == 0)
    return png_read_not_handled(st, "an animated PNG");
  if (strcmp(type, "PLTE") == 0)
    return PNG_OK; /* a suggested palette for a true-colour image */
  if (strcmp(type, "iCCP") == 0)
    return read_iccp(st, d, length);
  if (strcmp(type, "eXIf") == 0)
    return read_exif(st, d, length);
  if (strcmp(type, "pHYs") == 0)
    return read_phys(st, d, length);
  if (strcmp(type, "tEXt") == 0 || strcmp(type, "zTXt") == 0 || strcmp(type, "iTXt") == 0)
    return read_text(st, type, d, length);
  // An upper-case first letter marks a chunk that a decoder must understand, so an unknown one
  // stops the read, while unknown lower-case ones are skipped. PLTE has to be matched above or it
  // would be turned down here.
  if (g_ascii_isupper(type[0]))
    return png_read_not_handled(st, std::string("a PNG with a critical chunk ") + type);
  return PNG_OK;
}

PngResult png_read_chunks(PngReadState *st, const guchar *bytes, size_t length) {
  if (!png_has_signature(bytes, length))
    return png_read_fail(st, PNG_DAMAGED, "not a PNG file");
  size_t pos = sizeof(png_signature);
  for (;;) {
    // Twelve bytes are the least a chunk takes: length, type and CRC, 4 each.
    if (length - pos < 12)
      return png_read_damaged(st, "cut short before IEND");
    guint32 chunk_length = png_get_be32(bytes + pos);
    const guchar *type_bytes = bytes + pos + 4;
    // Compared with what is left, which the test above keeps from wrapping, rather than added to
    // pos. With 50 bytes left, 38 data bytes fit and 39 do not.
    if (chunk_length > (guint32)G_MAXINT32 || chunk_length > length - pos - 12)
      return png_read_damaged(st, "a chunk of " + std::to_string(chunk_length) +
                                      " bytes runs past the end of the file");
    char type[5];
    for (int i = 0; i < 4; i++) {
      if (!g_ascii_isalpha(type_bytes[i]))
        return png_read_damaged(st, "a chunk type that is not four letters");
      type[i] = (char)type_bytes[i];
    }
    type[4] = 0;
    const guchar *data = type_bytes + 4;
    // The CRC covers type and data but not the length field, hence the + 4 below, and is checked
    // before a handler sees the data.
    guint32 stored = png_get_be32(data + chunk_length);
    if (png_crc(0, type_bytes, (size_t)chunk_length + 4) != stored)
      return png_read_damaged(st, std::string("bad CRC in the ") + type + " chunk");
    pos += 12 + (size_t)chunk_length;
    if (strcmp(type, "IEND") == 0) {
      if (!st->seen_ihdr)
        return png_read_damaged(st, "IEND before IHDR");
      break;
    }
    PngResult result = read_chunk(st, type, data, chunk_length);
    if (result != PNG_OK)
      return result;
  }
  if (!st->seen_idat)
    return png_read_damaged(st, "no image data");
  return PNG_OK;
}
