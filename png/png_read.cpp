/* The PNG reader. One walk over the chunks checks each one (length, CRC,
 * place) and keeps its metadata, one function per chunk type; then ISA-L
 * inflates the joined IDAT data into one buffer and the rows are unfiltered
 * in place, each moved down over the filter bytes before it, so the pixels
 * end up packed in the buffer they were inflated into. */
#include "png/png_read.h"

#include <emmintrin.h>
#include <string.h>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

// Decodes a whole PNG held in memory into packed 8-bit rows. png_read_image supplies its own
// allocator to png_read_image_into, which runs walk_chunks, asks for the buffer, inflates with
// inflate_image and then undoes the filters row by row. A ReadState carries the flags, the
// metadata budget, the list of IDAT pieces and the error text through these steps. The walk must
// come first, since it sets the size that the buffer and the row arithmetic rest on. Any result
// but PNG_READ_DECODED ends the work at once and leaves the output record emptied.
static const guchar png_signature[8] = { 137, 80, 78, 71, 13, 10, 26, 10 };

/* Loads of a pixel's 4 bytes may run up to 3 bytes past a row's end. */
static const size_t read_slack = 16;

// Each byte is widened before its shift, because a guchar promotes to a signed int and a top byte
// of 128 or more shifted by 24 would not fit one.
static guint32 get_be32(const guchar *p) {
  return ((guint32)p[0] << 24) | ((guint32)p[1] << 16) | ((guint32)p[2] << 8) | p[3];
}

// Points into the caller's file bytes without copying, so those bytes must stay in place until the
// inflate is over.
struct ChunkRef {
  const guchar *data;
  guint32 length;
};

/* What the chunk walk gathers. */
struct ReadState {
  PngReadLimits limits;
  size_t metadata_bytes; /* kept so far, decompressed */
  // The flags enforce chunk order: idat_ended is set by the first other chunk after an IDAT, and a
  // later IDAT is then damage.
  gboolean seen_ihdr, seen_idat, idat_ended;
  guint32 width, height;
  gint channels;
  // Non-empty IDAT pieces in file order; together they form one zlib stream, which may be split at
  // any byte.
  std::vector<ChunkRef> idat;
  PngDecoded *out;
  std::string *error;
};

// Sets the error text as given. Callers use it directly where the "damaged PNG file" prefix of
// damaged() would mislead, as for a missing signature or a failed allocation.
static PngReadResult fail(ReadState *st, PngReadResult result, const std::string &why) {
  *st->error = why;
  return result;
}

static PngReadResult damaged(ReadState *st, const std::string &why) {
  return fail(st, PNG_READ_DAMAGED, "damaged PNG file: " + why);
}

static PngReadResult not_handled(ReadState *st, const std::string &why) {
  return fail(st, PNG_READ_NOT_HANDLED, why);
}

// Charges bytes to the metadata budget shared by all chunks, or refuses and charges nothing.
// Comparing with what is left, not with a sum, keeps a huge count from wrapping: with a limit of
// 100 and 70 kept, 30 more pass and 31 do not.
static gboolean take_metadata(ReadState *st, size_t bytes) {
  if (bytes >
      st->limits.max_metadata_bytes - MIN(st->metadata_bytes, st->limits.max_metadata_bytes))
    return FALSE;
  st->metadata_bytes += bytes;
  return TRUE;
}

/* Inflates a zlib stream of metadata, refusing more than the metadata
 * limit has left. */
static gboolean inflate_metadata(ReadState *st, const guchar *data, size_t length,
                                 std::string *text, std::string *why) {
  z_stream z;
  memset(&z, 0, sizeof(z));
  if (inflateInit(&z) != Z_OK) {
    *why = "can't start zlib";
    return FALSE;
  }
  z.next_in = (Bytef *)data;
  // The cast loses nothing, as walk_chunks refuses chunks longer than G_MAXINT32.
  z.avail_in = (uInt)length;
  text->clear();
  int status = Z_OK;
  guchar buffer[16384];
  // Runs until the stream ends or fails. A stream that needs a dictionary, or a call that can make
  // no progress, gives another status and leaves the loop as damage. Input after the stream's end
  // is not looked at.
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof(buffer);
    status = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof(buffer) - z.avail_out;
    if (status != Z_OK && status != Z_STREAM_END)
      break;
    // Charged before the append, so a small chunk that expands enormously is stopped within one 16
    // KiB buffer of the limit.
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

/* A keyword ended by NUL within the first 80 bytes; returns its length or
 * -1. */
static int keyword_length(const guchar *data, guint32 length) {
  // The NUL may be at index 79 at the latest, so a keyword has at most 79 bytes. A returned k is
  // below length, so data[k] is the NUL and k + 1 is at most length.
  for (guint32 i = 0; i < length && i < 80; i++)
    if (data[i] == 0)
      return i >= 1 ? (int)i : -1;
  return -1;
}

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes exactly
// two UTF-8 bytes: 0xE9 gives 0xC3 0xA9. The result is thus at most twice as long as the input,
// which is what read_text budgets for.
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

static PngReadResult read_ihdr(ReadState *st, const guchar *d, guint32 length) {
  if (st->seen_ihdr)
    return damaged(st, "a second IHDR chunk");
  if (length != 13)
    return damaged(st, "IHDR chunk of " + std::to_string(length) + " bytes");
  st->seen_ihdr = TRUE;
  st->width = get_be32(d);
  st->height = get_be32(d + 4);
  guchar depth = d[8], colour = d[9];
  if (st->width == 0 || st->height == 0 || st->width > G_MAXINT32 || st->height > G_MAXINT32)
    return damaged(st,
                   "image size " + std::to_string(st->width) + " x " + std::to_string(st->height));
  // Maps colour type to channels; a type not listed leaves channels at 0 and is refused. Palette
  // (3) is listed so that it counts as a possible format and reaches the not-handled answer below
  // instead of being called damage.
  static const struct {
    guchar colour;
    gint channels;
  } types[] = { { 0, 1 }, { 4, 2 }, { 2, 3 }, { 6, 4 }, { 3, 1 } };
  gint channels = 0;
  for (const auto &t : types)
    if (t.colour == colour)
      channels = t.channels;
  // Depths under 8 belong to grey and palette alone, and depth & (depth - 1) is 0 just for powers
  // of two: 4 & 3 is 0 and passes, 3 & 2 is 2 and fails.
  gboolean depth_ok =
      depth == 8 || depth == 16 ||
      ((colour == 0 || colour == 3) && depth < 8 && (depth & (depth - 1)) == 0 && depth > 0);
  if (channels == 0 || !depth_ok || (colour == 3 && depth == 16) || d[10] != 0 || d[11] != 0 ||
      d[12] > 1)
    return damaged(st, "IHDR holds an impossible format");
  // Comes after the check for impossible formats, so a valid file of another kind goes to the
  // caller's other loader while a nonsensical header is refused outright.
  if (depth != 8 || colour == 3 || d[12] != 0)
    return not_handled(st, "a PNG of bit depth " + std::to_string(depth) + ", colour type " +
                               std::to_string(colour) + (d[12] ? ", interlaced" : ""));
  st->channels = channels;
  const PngReadLimits &lim = st->limits;
  size_t bytes = (size_t)st->width * (size_t)st->height; /* at most 2^62 */
  // Dividing the limit avoids multiplying the pixel count by channels, which could overflow. With
  // a limit of 1000 bytes and 3 channels the quotient is 333, so 18 x 18 (324 pixels) passes and
  // 19 x 18 (342) does not.
  if (st->width > lim.max_width || st->height > lim.max_height ||
      bytes > lim.max_pixel_bytes / (size_t)channels)
    return damaged(st, "an image of " + std::to_string(st->width) + " x " +
                           std::to_string(st->height) + " is over the size limit");
  return PNG_READ_DECODED;
}

static PngReadResult read_iccp(ReadState *st, const guchar *d, guint32 length) {
  if (st->out->has_icc || st->seen_idat)
    return PNG_READ_DECODED; /* only the first, and only before the image counts */
  int k = keyword_length(d, length);
  // The name's NUL is followed by a compression method byte, so k + 2 bytes must exist before d[k
  // + 1] is read; 0, zlib's deflate, is the one method accepted.
  if (k < 0 || (guint32)k + 2 > length || d[k + 1] != 0)
    return damaged(st, "iCCP chunk without a name or with an unknown compression");
  std::string why;
  // An empty why here means the name itself did not fit the budget, as inflate_metadata sets why
  // whenever it fails.
  if (!take_metadata(st, (size_t)k) ||
      !inflate_metadata(st, d + k + 2, length - (guint32)k - 2, &st->out->icc_profile, &why))
    return damaged(st, why.empty() ? "metadata over the limit" : why);
  st->out->icc_name.assign((const char *)d, (size_t)k);
  st->out->has_icc = TRUE;
  return PNG_READ_DECODED;
}

// Unlike the profile and pHYs, EXIF is also taken when it follows the image data; the first chunk
// wins.
static PngReadResult read_exif(ReadState *st, const guchar *d, guint32 length) {
  if (st->out->has_exif)
    return PNG_READ_DECODED;
  if (!take_metadata(st, length))
    return damaged(st, "metadata over the limit");
  st->out->exif.assign((const char *)d, length);
  st->out->has_exif = TRUE;
  return PNG_READ_DECODED;
}

static PngReadResult read_phys(ReadState *st, const guchar *d, guint32 length) {
  // The length is checked before the duplicate test, so even a pHYs chunk that will be ignored
  // must have its 9 bytes: two 32-bit densities and the unit.
  if (length != 9)
    return damaged(st, "pHYs chunk of " + std::to_string(length) + " bytes");
  if (st->out->has_phys || st->seen_idat)
    return PNG_READ_DECODED;
  st->out->phys_x = get_be32(d);
  st->out->phys_y = get_be32(d + 4);
  st->out->phys_unit = d[8];
  st->out->has_phys = TRUE;
  return PNG_READ_DECODED;
}

// Builds the entry locally and appends it to texts at the very end, so a chunk that fails halfway
// adds nothing. Whatever is kept is charged to the metadata budget before it is copied, or while
// it is inflated.
static PngReadResult read_text(ReadState *st, const char *type, const guchar *d, guint32 length) {
  int k = keyword_length(d, length);
  if (k < 0)
    return damaged(st, std::string(type) + " chunk without a keyword");
  PngText entry;
  memcpy(entry.type, type, 5);
  entry.keyword.assign((const char *)d, (size_t)k);
  const guchar *p = d + k + 1, *end = d + length;
  std::string why;
  if (!take_metadata(st, (size_t)k))
    return damaged(st, "metadata over the limit");
  if (strcmp(type, "tEXt") == 0) {
    // Charges the worst case of the conversion, two UTF-8 bytes for each Latin-1 byte, whatever
    // the text really needs.
    if (!take_metadata(st, (size_t)(end - p) * 2))
      return damaged(st, "metadata over the limit");
    entry.text = latin1_to_utf8(p, (size_t)(end - p));
  } else if (strcmp(type, "zTXt") == 0) {
    std::string raw;
    if (p >= end || *p != 0)
      return damaged(st, "zTXt chunk with an unknown compression");
    // The inflate has already charged the raw size once; charging it again covers the doubling
    // that the conversion to UTF-8 may cause.
    if (!inflate_metadata(st, p + 1, (size_t)(end - p - 1), &raw, &why) ||
        !take_metadata(st, raw.size()))
      return damaged(st, why.empty() ? "metadata over the limit" : why);
    entry.text = latin1_to_utf8((const guchar *)raw.data(), raw.size());
  } else {
    // After the keyword come a compression flag and a method byte. The method matters only when
    // the flag is 1, so with flag 0 any method value is accepted.
    if (end - p < 2 || p[0] > 1 || (p[0] == 1 && p[1] != 0))
      return damaged(st, "iTXt chunk with an unknown compression");
    gboolean compressed = p[0] == 1;
    p += 2;
    // Language tag and translated keyword each end in a NUL and may be empty. Both searches stop
    // at the chunk's end, and a missing NUL in either leaves trans_end NULL, which is refused
    // below.
    const guchar *lang_end = (const guchar *)memchr(p, 0, (size_t)(end - p));
    const guchar *trans_end =
        lang_end ? (const guchar *)memchr(lang_end + 1, 0, (size_t)(end - lang_end - 1)) : NULL;
    if (!trans_end)
      return damaged(st, "iTXt chunk with its fields cut short");
    // Covers both fields and the NUL between them: "en" and "Titel" cost 2 + 1 + 5 = 8 bytes.
    if (!take_metadata(st, (size_t)(trans_end - p)))
      return damaged(st, "metadata over the limit");
    entry.language.assign((const char *)p, (size_t)(lang_end - p));
    entry.translated_keyword.assign((const char *)lang_end + 1, (size_t)(trans_end - lang_end - 1));
    p = trans_end + 1;
    if (compressed) {
      if (!inflate_metadata(st, p, (size_t)(end - p), &entry.text, &why))
        return damaged(st, why);
    } else {
      if (!take_metadata(st, (size_t)(end - p)))
        return damaged(st, "metadata over the limit");
      entry.text.assign((const char *)p, (size_t)(end - p));
    }
  }
  st->out->texts.push_back(std::move(entry));
  return PNG_READ_DECODED;
}

// Dispatches one chunk whose length and CRC walk_chunks has checked. The order of the tests
// matters: IHDR must precede all else, IDAT must be dealt with before the line that closes the
// IDAT run, and the critical-chunk test must follow the types known here.
static PngReadResult read_chunk(ReadState *st, const char *type, const guchar *d, guint32 length) {
  if (strcmp(type, "IHDR") == 0)
    return read_ihdr(st, d, length);
  if (!st->seen_ihdr)
    return damaged(st, std::string(type) + " chunk before IHDR");
  if (strcmp(type, "IDAT") == 0) {
    if (st->idat_ended)
      return damaged(st, "IDAT chunks not next to each other");
    st->seen_idat = TRUE;
    // An empty IDAT still counts as image data seen but adds no piece. If all are empty,
    // inflate_image reports that the data ends early.
    if (length > 0)
      st->idat.push_back({ d, length });
    return PNG_READ_DECODED;
  }
  if (st->seen_idat)
    st->idat_ended = TRUE;
  if (strcmp(type, "tRNS") == 0)
    return not_handled(st, "a PNG with a transparent colour");
  if (strcmp(type, "acTL") == 0)
    return not_handled(st, "an animated PNG");
  if (strcmp(type, "PLTE") == 0)
    return PNG_READ_DECODED; /* a suggested palette for a true-colour image */
  if (strcmp(type, "iCCP") == 0)
    return read_iccp(st, d, length);
  if (strcmp(type, "eXIf") == 0)
    return read_exif(st, d, length);
  if (strcmp(type, "pHYs") == 0)
    return read_phys(st, d, length);
  if (strcmp(type, "tEXt") == 0 || strcmp(type, "zTXt") == 0 || strcmp(type, "iTXt") == 0)
    return read_text(st, type, d, length);
  // A capital first letter marks a chunk as critical, meaning that a decoder that does not know it
  // cannot show the image properly. Unknown ancillary chunks fall through and are skipped.
  if (g_ascii_isupper(type[0]))
    return not_handled(st, std::string("a PNG with a critical chunk ") + type);
  return PNG_READ_DECODED;
}

/* Unfiltering. dst may lie below src in the same buffer (the row moved
 * down over the filter bytes before it): each step loads what it needs of
 * src before it stores, and stores only below what later steps load. prev
 * is the unfiltered row above, or zeros. */

static void unfilter_sub(guchar *dst, const guchar *src, size_t n, size_t bpp) {
  // The first pixel has no left neighbour, which counts as zero, so its bytes stand as they are.
  for (size_t i = 0; i < bpp; i++)
    dst[i] = src[i];
  for (size_t i = bpp; i < n; i++)
    dst[i] = (guchar)(src[i] + dst[i - bpp]);
}

static void unfilter_up(guchar *dst, const guchar *src, const guchar *prev, size_t n) {
  for (size_t i = 0; i < n; i++)
    dst[i] = (guchar)(src[i] + prev[i]);
}

static void unfilter_avg(guchar *dst, const guchar *src, const guchar *prev, size_t n, size_t bpp) {
  for (size_t i = 0; i < bpp; i++)
    dst[i] = (guchar)(src[i] + (prev[i] >> 1));
  // The sum is formed in int, so the ninth bit survives the shift: 255 and 255 average to 255, not
  // 127.
  for (size_t i = bpp; i < n; i++)
    dst[i] = (guchar)(src[i] + ((dst[i - bpp] + prev[i]) >> 1));
}

// Predicts from left (a), above (b) or upper left (c), whichever is nearest to a + b - c, ties
// going to a, then b. For a = 100, b = 120, c = 110 the distances are 10, 10 and 0, so c is taken.
// In the first pixel a and c are zero, which always comes out as b, hence the plain loop for it.
static void unfilter_paeth(guchar *dst, const guchar *src, const guchar *prev, size_t n,
                           size_t bpp) {
  for (size_t i = 0; i < bpp; i++)
    dst[i] = (guchar)(src[i] + prev[i]);
  for (size_t i = bpp; i < n; i++) {
    int a = dst[i - bpp], b = prev[i], c = prev[i - bpp];
    int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    dst[i] = (guchar)(src[i] + pred);
  }
}

/* SSE2 forms for 3 and 4 bytes a pixel: one pixel a step in one register,
 * as the rows' dependence from pixel to pixel allows. */

static __m128i load_pixel(const guchar *p) {
  // Goes through memcpy because pixels of 3 bytes fall on unaligned addresses. With 3 bytes a
  // pixel the fourth byte belongs to whatever follows, so the last load of a row reads past it;
  // read_slack keeps that within the buffer.
  gint32 v;
  memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Writes just bpp bytes. With 3 bytes a pixel the fourth lane holds a meaningless value, which
// does no harm because the arithmetic never mixes lanes.
static void store_pixel(guchar *p, __m128i v, size_t bpp) {
  gint32 x = _mm_cvtsi128_si32(v);
  memcpy(p, &x, bpp);
}

static void unfilter_sub_sse2(guchar *dst, const guchar *src, size_t n, size_t bpp) {
  __m128i a = _mm_setzero_si128();
  for (size_t i = 0; i < n; i += bpp) {
    a = _mm_add_epi8(a, load_pixel(src + i));
    store_pixel(dst + i, a, bpp);
  }
}

static void unfilter_avg_sse2(guchar *dst, const guchar *src, const guchar *prev, size_t n,
                              size_t bpp) {
  // Starting from a zero left pixel makes the first step give b / 2 + x, so no separate case for
  // the first pixel is needed. Rounding by example: 3 and 4 give 4 from pavgb, their lowest bits
  // differ, and taking 1 off gives the floor, 3.
  __m128i a = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  for (size_t i = 0; i < n; i += bpp) {
    __m128i b = load_pixel(prev + i);
    __m128i x = load_pixel(src + i);
    /* pavgb rounds up; take the carried low bit back to floor. */
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(avg, x);
    store_pixel(dst + i, a, bpp);
  }
}

static __m128i abs_epi16(__m128i x) {
  return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

static __m128i select_si128(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Works in 16-bit lanes because the differences run from -255 to 255 and their sum to twice that,
// beyond what bytes hold.
static void unfilter_paeth_sse2(guchar *dst, const guchar *src, const guchar *prev, size_t n,
                                size_t bpp) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero;
  for (size_t i = 0; i < n; i += bpp) {
    __m128i b = _mm_unpacklo_epi8(load_pixel(prev + i), zero);
    __m128i x = _mm_unpacklo_epi8(load_pixel(src + i), zero);
    __m128i pa = _mm_sub_epi16(b, c); /* p - a, with p = a + b - c */
    __m128i pb = _mm_sub_epi16(a, c); /* p - b */
    __m128i pc = _mm_add_epi16(pa, pb);
    pa = abs_epi16(pa);
    pb = abs_epi16(pb);
    pc = abs_epi16(pc);
    __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    // Testing a against the minimum first and then b keeps the tie order of the scalar form;
    // another order would decode some pixels wrongly.
    __m128i pred = select_si128(_mm_cmpeq_epi16(pa, smallest), a,
                                select_si128(_mm_cmpeq_epi16(pb, smallest), b, c));
    // The mask makes the addition wrap at 256 as the filter requires; without it the pack below
    // would saturate. 200 + 100 must give 44, not 255.
    a = _mm_and_si128(_mm_add_epi16(pred, x), _mm_set1_epi16(0xff));
    store_pixel(dst + i, _mm_packus_epi16(a, a), bpp);
    // The pixel above this one is the upper left of the next.
    c = b;
  }
}

// Expects a filter of 0 to 4, which png_read_image_into checks first, as the default branch treats
// any other value as Paeth. Filter 0 needs memmove, since source and destination overlap.
static void unfilter_row(guchar filter, guchar *dst, const guchar *src, const guchar *prev,
                         size_t n, size_t bpp) {
  gboolean vector = bpp == 3 || bpp == 4;
  switch (filter) {
  case 0: memmove(dst, src, n); break;
  case 1: vector ? unfilter_sub_sse2(dst, src, n, bpp) : unfilter_sub(dst, src, n, bpp); break;
  case 2: unfilter_up(dst, src, prev, n); break;
  case 3:
    vector ? unfilter_avg_sse2(dst, src, prev, n, bpp) : unfilter_avg(dst, src, prev, n, bpp);
    break;
  default:
    vector ? unfilter_paeth_sse2(dst, src, prev, n, bpp) : unfilter_paeth(dst, src, prev, n, bpp);
    break;
  }
}

/* Inflates the joined IDAT data into buffer, which holds expected bytes and
 * one more, so that surplus data shows. */
static PngReadResult inflate_image(ReadState *st, guchar *buffer, size_t expected) {
  inflate_state *z = (inflate_state *)g_try_malloc(sizeof(inflate_state));
  if (!z)
    return fail(st, PNG_READ_DAMAGED, "out of memory for the inflate state");
  isal_inflate_init(z);
  // Has ISA-L parse the zlib header and verify the Adler-32 at the end of the stream.
  z->crc_flag = ISAL_ZLIB;
  z->next_out = buffer;
  // One byte more than the rows need, so an exact stream ends with 1 left, a short one with more
  // and an overlong one with 0. For 2 x 2 RGB the rows take 2 * 7 = 14 bytes, so this starts at
  // 15.
  size_t out_left = expected + 1;
  PngReadResult result = PNG_READ_DECODED;
  std::string why;
  // The inflate state carries over from piece to piece, so codes and even the checksum may
  // straddle two IDAT chunks. Pieces after the stream's end are not fed in.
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
      // This status is positive, so the test for negative errors above does not catch it.
      if (status == ISAL_NEED_DICT) {
        why = "the image data asks for a preset dictionary";
        break;
      }
      if (out_left == 0) {
        result = not_handled(st, "a PNG with more image data than its rows");
        break;
      }
      // A call that neither reads nor writes would repeat for ever; treat it as damage.
      if (produced == 0 && z->avail_in == in_before && z->block_state != ISAL_BLOCK_FINISH) {
        why = "the image data does not inflate";
        break;
      }
    }
    if (!why.empty() || result != PNG_READ_DECODED)
      break;
  }
  gboolean finished = z->block_state == ISAL_BLOCK_FINISH;
  g_free(z);
  if (result != PNG_READ_DECODED)
    return result;
  if (!why.empty())
    return damaged(st, why);
  // The stream must have reached its end, checksum included, and have filled exactly the expected
  // bytes.
  if (!finished || out_left != 1)
    return damaged(st, "the image data ends early");
  return PNG_READ_DECODED;
}

PngReadLimits png_read_default_limits(size_t max_pixel_bytes) {
  PngReadLimits limits;
  // The decoded size is handed out as gint, so larger values could not be represented.
  limits.max_width = G_MAXINT32;
  limits.max_height = G_MAXINT32;
  limits.max_pixel_bytes = max_pixel_bytes;
  limits.max_metadata_bytes = 64u << 20;
  return limits;
}

// Leaves the record as if nothing had been read, so calling it twice is harmless: pixels is NULL
// the second time and g_free takes NULL. The pointer must be NULL or from g_malloc on entry.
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

// Returns at the first chunk that is damaged or not handled, so a not-handled answer says nothing
// about the chunks after it.
static PngReadResult walk_chunks(ReadState *st, const guchar *bytes, size_t length) {
  if (length < 8 || memcmp(bytes, png_signature, 8) != 0)
    return fail(st, PNG_READ_DAMAGED, "not a PNG file");
  size_t pos = 8;
  for (;;) {
    // The smallest chunk is 12 bytes: length, type and CRC of 4 each. pos never passes length,
    // because each chunk is checked to fit before pos moves over it, so the subtraction can't
    // wrap.
    if (length - pos < 12)
      return damaged(st, "cut short before IEND");
    guint32 chunk_length = get_be32(bytes + pos);
    const guchar *type_bytes = bytes + pos + 4;
    // Must come before the CRC is read, as that address is computed from this untrusted length.
    if (chunk_length > (guint32)G_MAXINT32 || chunk_length > length - pos - 12)
      return damaged(st, "a chunk of " + std::to_string(chunk_length) +
                             " bytes runs past the end of the file");
    char type[5];
    for (int i = 0; i < 4; i++) {
      if (!g_ascii_isalpha(type_bytes[i]))
        return damaged(st, "a chunk type that is not four letters");
      type[i] = (char)type_bytes[i];
    }
    type[4] = 0;
    const guchar *data = type_bytes + 4;
    guint32 stored = get_be32(data + chunk_length);
    // The CRC covers the type and the data but not the length field, hence the 4 added.
    if (crc32_gzip_refl(0, type_bytes, (uint64_t)chunk_length + 4) != stored)
      return damaged(st, std::string("bad CRC in the ") + type + " chunk");
    pos += 12 + (size_t)chunk_length;
    if (strcmp(type, "IEND") == 0) {
      if (!st->seen_ihdr)
        return damaged(st, "IEND before IHDR");
      break;
    }
    PngReadResult result = read_chunk(st, type, data, chunk_length);
    if (result != PNG_READ_DECODED)
      return result;
  }
  if (!st->seen_idat)
    return damaged(st, "no image data");
  return PNG_READ_DECODED;
}

// Room for the filtered rows, which have one filter byte each, then the byte that reveals surplus
// data, then the slack for wide loads. For 2 x 2 RGB that is 2 * 7 + 1 + 16 = 31 bytes for 12
// bytes of pixels.
size_t png_read_buffer_bytes(gint width, gint height, gint channels) {
  return (size_t)height * ((size_t)width * (size_t)channels + 1) + 1 + read_slack;
}

PngReadResult png_read_image_into(const guchar *bytes, size_t length, PngReadLimits limits,
                                  PngBufferFn get_buffer, void *user, PngDecoded *out,
                                  std::string *error) {
  // Set before the clear, which would otherwise free whatever pointer an unprepared record holds.
  // A caller that reuses a record must therefore free its old pixels first.
  out->pixels = NULL;
  png_decoded_clear(out);
  ReadState st;
  st.limits = limits;
  st.metadata_bytes = 0;
  st.seen_ihdr = st.seen_idat = st.idat_ended = FALSE;
  st.width = st.height = 0;
  st.channels = 0;
  st.out = out;
  st.error = error;
  PngReadResult result = walk_chunks(&st, bytes, length);
  if (result != PNG_READ_DECODED) {
    png_decoded_clear(out);
    return result;
  }

  size_t bpp = (size_t)st.channels;
  size_t row = (size_t)st.width * bpp;
  size_t filtered = (size_t)st.height * (row + 1);
  size_t wanted = png_read_buffer_bytes((gint)st.width, (gint)st.height, st.channels);
  guchar *buffer = get_buffer(user, (gint)st.width, (gint)st.height, st.channels, wanted);
  if (!buffer) {
    png_decoded_clear(out);
    return fail(&st, PNG_READ_DAMAGED,
                "no memory for an image of " + std::to_string(filtered) + " bytes");
  }
  // Stands in for the row above the top one, which the filters take as zeros; the slack lets wide
  // loads run past its end too.
  guchar *zeros = (guchar *)g_try_malloc0(row + read_slack);
  if (!zeros) {
    png_decoded_clear(out);
    return fail(&st, PNG_READ_DAMAGED, "out of memory for a row of " + std::to_string(row));
  }
  // Gives the bytes behind the rows a defined value, since the last row's loads may reach them.
  memset(buffer + filtered, 0, 1 + read_slack);
  result = inflate_image(&st, buffer, filtered);
  // Rows go from top to bottom, as each needs the finished row above and its destination reuses
  // space already read. With 6-byte rows, row 1 has its filter at offset 7 and data at 8 to 13,
  // and moves to 6 to 11, short of row 2 at 14.
  for (size_t y = 0; result == PNG_READ_DECODED && y < st.height; y++) {
    const guchar *src = buffer + y * (row + 1);
    guchar filter = src[0];
    if (filter > 4) {
      result = damaged(&st, "row " + std::to_string(y) + " has filter " + std::to_string(filter));
      break;
    }
    guchar *dst = buffer + y * row;
    unfilter_row(filter, dst, src + 1, y > 0 ? dst - row : zeros, row, bpp);
  }
  g_free(zeros);
  // The buffer is not freed here: it belongs to whoever get_buffer took it from.
  if (result != PNG_READ_DECODED) {
    png_decoded_clear(out);
    return result;
  }
  out->width = (gint)st.width;
  out->height = (gint)st.height;
  out->channels = st.channels;
  out->rowstride = row;
  return PNG_READ_DECODED;
}

/* The buffer png_read_image hands out, kept so that a failure frees it. */
struct OwnBuffer {
  guchar *buffer;
};

// Records the pointer as well as returning it, because png_read_image_into does not put the buffer
// in the output record.
static guchar *own_buffer(void *user, gint, gint, gint, size_t bytes) {
  OwnBuffer *own = (OwnBuffer *)user;
  own->buffer = (guchar *)g_try_malloc(bytes);
  return own->buffer;
}

PngReadResult png_read_image(const guchar *bytes, size_t length, PngReadLimits limits,
                             PngDecoded *out, std::string *error) {
  OwnBuffer own = { NULL };
  PngReadResult result = png_read_image_into(bytes, length, limits, own_buffer, &own, out, error);
  if (result != PNG_READ_DECODED) {
    // Still NULL when the failure came before a buffer was asked for, which g_free accepts.
    g_free(own.buffer);
    return result;
  }
  // Ownership passes to the record. The block stays at its full decoding size, somewhat larger
  // than height * rowstride.
  out->pixels = own.buffer;
  return PNG_READ_DECODED;
}
