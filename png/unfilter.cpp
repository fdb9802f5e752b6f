/* The reader's unfiltering, plain and in SSE2 for 3 and 4 bytes a pixel:
 * apart from the chunk walk, as the one loop the reader spends its time in
 * once the data is inflated. */
#include <emmintrin.h>
#include <stdlib.h>
#include <string.h>

#include "png/png_private.h"

/* dst may lie below src in the same buffer (the row moved
 * down over the filter bytes before it): each step loads what it needs of
 * src before it stores, and stores only below what later steps load. prev
 * is the unfiltered row above, or zeros. */

static void unfilter_sub(guchar *dst, const guchar *src, size_t n, size_t bpp) {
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
  for (size_t i = bpp; i < n; i++)
    dst[i] = (guchar)(src[i] + ((dst[i - bpp] + prev[i]) >> 1));
}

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
  gint32 v;
  memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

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
    __m128i pred = select_si128(_mm_cmpeq_epi16(pa, smallest), a,
                                select_si128(_mm_cmpeq_epi16(pb, smallest), b, c));
    a = _mm_and_si128(_mm_add_epi16(pred, x), _mm_set1_epi16(0xff));
    store_pixel(dst + i, _mm_packus_epi16(a, a), bpp);
    c = b;
  }
}

void png_unfilter_row(guchar filter, guchar *dst, const guchar *src, const guchar *prev, size_t n,
                      size_t bpp) {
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
