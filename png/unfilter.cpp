/* The reader's unfiltering, plain and in SSE2 (Paeth in SSE4.1 too) for 3
 * and 4 bytes a pixel, a span of a row at a time: apart from the chunk walk
 * and the threads that run it (rows.cpp), as the one loop the reader spends
 * its time in besides the inflate. */
#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "png/png_private.h"

/* Each undoes its filter on bytes [x0, x1) of a row, bpp bytes a pixel,
 * from src to dst, the bytes before x0 already final in dst: a row may be
 * unfiltered a span at a time, each span as soon as the row above is final
 * past it. dst is the image's row, src the inflated one, prev the final row
 * above (or zeros). The first pixel has no left neighbour. */

static void unfilter_sub(guchar *dst, const guchar *src, size_t x0, size_t x1, size_t bpp) {
  for (size_t i = x0; i < MIN(x1, bpp); i++)
    dst[i] = src[i];
  for (size_t i = MAX(x0, bpp); i < x1; i++)
    dst[i] = (guchar)(src[i] + dst[i - bpp]);
}

static void unfilter_up(guchar *dst, const guchar *src, const guchar *prev, size_t x0, size_t x1) {
  for (size_t i = x0; i < x1; i++)
    dst[i] = (guchar)(src[i] + prev[i]);
}

static void unfilter_avg(guchar *dst, const guchar *src, const guchar *prev, size_t x0, size_t x1,
                         size_t bpp) {
  for (size_t i = x0; i < MIN(x1, bpp); i++)
    dst[i] = (guchar)(src[i] + (prev[i] >> 1));
  for (size_t i = MAX(x0, bpp); i < x1; i++)
    dst[i] = (guchar)(src[i] + ((dst[i - bpp] + prev[i]) >> 1));
}

static void unfilter_paeth(guchar *dst, const guchar *src, const guchar *prev, size_t x0, size_t x1,
                           size_t bpp) {
  for (size_t i = x0; i < MIN(x1, bpp); i++)
    dst[i] = (guchar)(src[i] + prev[i]);
  for (size_t i = MAX(x0, bpp); i < x1; i++) {
    int a = dst[i - bpp], b = prev[i], c = prev[i - bpp];
    int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    dst[i] = (guchar)(src[i] + pred);
  }
}

/* SSE2 forms for 3 and 4 bytes a pixel: one pixel a step in one register,
 * as the rows' dependence from pixel to pixel allows. A span that starts
 * inside the row picks up its left neighbours from dst and prev; for 3
 * bytes a pixel the load takes one byte more, in a lane nothing reads. */

static __m128i load_pixel(const guchar *p) {
  gint32 v;
  memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

static __m128i left_pixel(const guchar *row, size_t x0, size_t bpp) {
  return x0 ? load_pixel(row + x0 - bpp) : _mm_setzero_si128();
}

/* bpp a constant: a copy of a size known here is one move, where a size
 * known only at run time is a call to memcpy for every pixel. */
template <size_t bpp> static void store_pixel(guchar *p, __m128i v) {
  gint32 x = _mm_cvtsi128_si32(v);
  memcpy(p, &x, bpp);
}

template <size_t bpp>
static void unfilter_sub_sse2(guchar *dst, const guchar *src, size_t x0, size_t x1) {
  __m128i a = left_pixel(dst, x0, bpp);
  for (size_t i = x0; i < x1; i += bpp) {
    a = _mm_add_epi8(a, load_pixel(src + i));
    store_pixel<bpp>(dst + i, a);
  }
}

template <size_t bpp>
static void unfilter_avg_sse2(guchar *dst, const guchar *src, const guchar *prev, size_t x0,
                              size_t x1) {
  __m128i a = left_pixel(dst, x0, bpp);
  const __m128i one = _mm_set1_epi8(1);
  for (size_t i = x0; i < x1; i += bpp) {
    __m128i b = load_pixel(prev + i);
    __m128i x = load_pixel(src + i);
    /* pavgb rounds up; take the carried low bit back to floor. */
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(avg, x);
    store_pixel<bpp>(dst + i, a);
  }
}

static __m128i abs_epi16(__m128i x) {
  return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

static __m128i select_si128(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <size_t bpp>
static void unfilter_paeth_sse2(guchar *dst, const guchar *src, const guchar *prev, size_t x0,
                                size_t x1) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = _mm_unpacklo_epi8(left_pixel(dst, x0, bpp), zero);
  __m128i c = _mm_unpacklo_epi8(left_pixel(prev, x0, bpp), zero);
  for (size_t i = x0; i < x1; i += bpp) {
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
    store_pixel<bpp>(dst + i, _mm_packus_epi16(a, a));
    c = b;
  }
}

/* Paeth in SSE4.1, the form the reader takes where the machine has it:
 * the same choice made with fewer steps from one pixel to the next (pabsw
 * for the three distances; a blend for each of the two picks), some 20%
 * quicker on a photograph's rows. A wins unless it is farther than B or
 * C; of those, C only when it is nearer than B. The pixel made, from its
 * neighbours and its filtered bytes x, each byte in a 16-bit lane. */
__attribute__((target("sse4.1"))) static inline __m128i paeth_step(__m128i a, __m128i b, __m128i c,
                                                                   __m128i x) {
  __m128i to_a = _mm_sub_epi16(b, c); /* p - a, with p = a + b - c */
  __m128i to_b = _mm_sub_epi16(a, c); /* p - b */
  __m128i pa = _mm_abs_epi16(to_a), pb = _mm_abs_epi16(to_b);
  __m128i pc = _mm_abs_epi16(_mm_add_epi16(to_a, to_b));
  __m128i b_or_c = _mm_blendv_epi8(b, c, _mm_cmpgt_epi16(pb, pc));
  __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  return _mm_and_si128(_mm_add_epi16(_mm_blendv_epi8(a, b_or_c, not_a), x), _mm_set1_epi16(0xff));
}

template <size_t bpp>
__attribute__((target("sse4.1"))) static void
unfilter_paeth_sse41(guchar *dst, const guchar *src, const guchar *prev, size_t x0, size_t x1) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = _mm_unpacklo_epi8(left_pixel(dst, x0, bpp), zero);
  __m128i c = _mm_unpacklo_epi8(left_pixel(prev, x0, bpp), zero);
  for (size_t i = x0; i < x1; i += bpp) {
    __m128i b = _mm_cvtepu8_epi16(load_pixel(prev + i));
    __m128i x = _mm_cvtepu8_epi16(load_pixel(src + i));
    a = paeth_step(a, b, c, x);
    store_pixel<bpp>(dst + i, _mm_packus_epi16(a, a));
    c = b;
  }
}

/* Paeth on two whole rows at once, in SSE4.1: the pixel of the upper row
 * in the register's low half, the pixel one to its left in the row below
 * in the high half. Each is the other's neighbour-to-be: the upper row's
 * pixel is above the lower one's next, so one chain of steps makes two
 * pixels, where a row alone has to wait for each pixel before the next.
 * The lower row's last pixel is made alone. */
template <size_t bpp>
__attribute__((target("sse4.1"))) static void
unfilter_paeth_pair_sse41(guchar *dst0, guchar *dst1, const guchar *src0, const guchar *src1,
                          const guchar *prev, size_t n) {
  /* a: the pixels left of the two about to be made; c: those above a. */
  __m128i a = _mm_setzero_si128(), c = a;
  for (size_t i = 0; i < n; i += bpp) {
    /* The lower row's pixel above is the upper row's last one made. */
    __m128i b = _mm_unpacklo_epi64(_mm_cvtepu8_epi16(load_pixel(prev + i)), a);
    /* Left of the lower row's first pixel there is none: it makes zero. */
    __m128i lower = i ? load_pixel(src1 + i - bpp) : _mm_setzero_si128();
    __m128i x = _mm_cvtepu8_epi16(_mm_unpacklo_epi32(load_pixel(src0 + i), lower));
    a = paeth_step(a, b, c, x);
    __m128i both = _mm_packus_epi16(a, a);
    store_pixel<bpp>(dst0 + i, both);
    if (i)
      store_pixel<bpp>(dst1 + i - bpp, _mm_srli_si128(both, 4));
    c = b;
  }
  unfilter_paeth_sse41<bpp>(dst1, src1, dst0, n - bpp, n);
}

/* Paeth on four whole rows at once, in AVX2: as the pair, each row a step
 * behind the one above it, its pixel in the next 64-bit quarter of the
 * register. A step makes a pixel of each row, the one above it coming from
 * the step before, so that one chain of steps makes four pixels: some
 * 40% less time than pairs (measured). The first three steps mask off the
 * rows yet to begin (their neighbours are zero), and the last three leave
 * unstored the rows done. paeth_step's choice, on four pixels at once: */
__attribute__((target("avx2"))) static inline __m256i paeth_step4(__m256i a, __m256i b, __m256i c,
                                                                  __m256i x) {
  __m256i to_a = _mm256_sub_epi16(b, c), to_b = _mm256_sub_epi16(a, c);
  __m256i pa = _mm256_abs_epi16(to_a), pb = _mm256_abs_epi16(to_b);
  __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(to_a, to_b));
  __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
  __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  return _mm256_and_si256(_mm256_add_epi16(_mm256_blendv_epi8(a, b_or_c, not_a), x),
                          _mm256_set1_epi16(0xff));
}

/* Row k's filtered pixel at column t - k, or zero off the row. */
template <size_t bpp>
__attribute__((target("avx2"))) static inline __m256i
quad_filtered(const guchar *src, size_t stride, size_t t, size_t px, gboolean edge) {
  __m128i x[4];
  for (size_t k = 0; k < 4; k++)
    x[k] = !edge || (t >= k && t - k < px) ? load_pixel(src + k * stride + (t - k) * bpp)
                                           : _mm_setzero_si128();
  __m128i low = _mm_unpacklo_epi32(x[0], x[1]), high = _mm_unpacklo_epi32(x[2], x[3]);
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(low, high));
}

template <size_t bpp>
__attribute__((target("avx2"))) static inline void quad_store(guchar *dst, size_t stride, size_t t,
                                                              size_t px, gboolean edge, __m256i a) {
  __m256i packed = _mm256_packus_epi16(a, a);
  __m128i low = _mm256_castsi256_si128(packed), high = _mm256_extracti128_si256(packed, 1);
  __m128i v[4] = { low, _mm_srli_si128(low, 4), high, _mm_srli_si128(high, 4) };
  for (size_t k = 0; k < 4; k++)
    if (!edge || (t >= k && t - k < px))
      store_pixel<bpp>(dst + k * stride + (t - k) * bpp, v[k]);
}

/* One step t of the four rows: a and c as paeth_step's, for the rows it
 * makes pixels of; edge for the first and last three. */
template <size_t bpp, bool edge>
__attribute__((target("avx2"))) static inline void
quad_step(guchar *dst, size_t dst_stride, const guchar *src, size_t src_stride, const guchar *prev,
          size_t t, size_t px, __m256i *a, __m256i *c) {
  __m128i above =
      !edge || t < px ? _mm_cvtepu8_epi16(load_pixel(prev + t * bpp)) : _mm_setzero_si128();
  /* Each row's pixel above: the row above's made last step, or prev. */
  __m256i b = _mm256_blend_epi32(_mm256_permute4x64_epi64(*a, _MM_SHUFFLE(2, 1, 0, 0)),
                                 _mm256_castsi128_si256(above), 0x03);
  __m256i made = paeth_step4(*a, b, *c, quad_filtered<bpp>(src, src_stride, t, px, edge));
  if (edge && t < 3)
    made = _mm256_and_si256(made, _mm256_cmpgt_epi64(_mm256_set1_epi64x((gint64)t + 1),
                                                     _mm256_setr_epi64x(0, 1, 2, 3)));
  quad_store<bpp>(dst, dst_stride, t, px, edge, made);
  *a = made;
  *c = b;
}

template <size_t bpp>
__attribute__((target("avx2"))) static void
unfilter_paeth_quad_avx2(guchar *dst, size_t dst_stride, const guchar *src, size_t src_stride,
                         const guchar *prev, size_t n) {
  size_t px = n / bpp, t = 0;
  __m256i a = _mm256_setzero_si256(), c = a;
  for (; t < MIN((size_t)3, px); t++)
    quad_step<bpp, true>(dst, dst_stride, src, src_stride, prev, t, px, &a, &c);
  for (; t < px; t++)
    quad_step<bpp, false>(dst, dst_stride, src, src_stride, prev, t, px, &a, &c);
  for (; t < px + 3; t++)
    quad_step<bpp, true>(dst, dst_stride, src, src_stride, prev, t, px, &a, &c);
}

/* The forms the machine has, found once, and the most a test allows. */
static PngUnfilterForms forms_most = UNFILTER_BEST;

static gboolean has_form(PngUnfilterForms form) {
  static const gboolean sse41 = __builtin_cpu_supports("sse4.1");
  static const gboolean avx2 = __builtin_cpu_supports("avx2");
  if (form > forms_most)
    return FALSE;
  return form == UNFILTER_SSE2 || (sse41 && (form == UNFILTER_SSE41 || avx2));
}

static gboolean has_sse41(void) {
  return has_form(UNFILTER_SSE41);
}

void png_unfilter_forms_most(PngUnfilterForms most) {
  forms_most = most;
}

void png_unfilter_span(guchar filter, guchar *dst, const guchar *src, const guchar *prev, size_t x0,
                       size_t x1, size_t bpp) {
  gboolean four = bpp == 4, vector = bpp == 3 || bpp == 4;
  switch (filter) {
  case 0: memcpy(dst + x0, src + x0, x1 - x0); break;
  case 1:
    if (!vector)
      unfilter_sub(dst, src, x0, x1, bpp);
    else
      (four ? unfilter_sub_sse2<4> : unfilter_sub_sse2<3>)(dst, src, x0, x1);
    break;
  case 2: unfilter_up(dst, src, prev, x0, x1); break;
  case 3:
    if (!vector)
      unfilter_avg(dst, src, prev, x0, x1, bpp);
    else
      (four ? unfilter_avg_sse2<4> : unfilter_avg_sse2<3>)(dst, src, prev, x0, x1);
    break;
  default:
    if (!vector)
      unfilter_paeth(dst, src, prev, x0, x1, bpp);
    else if (has_sse41())
      (four ? unfilter_paeth_sse41<4> : unfilter_paeth_sse41<3>)(dst, src, prev, x0, x1);
    else
      (four ? unfilter_paeth_sse2<4> : unfilter_paeth_sse2<3>)(dst, src, prev, x0, x1);
    break;
  }
}

gboolean png_unfilter_pairs(size_t bpp) {
  return (bpp == 3 || bpp == 4) && has_sse41();
}

gboolean png_unfilter_quads(size_t bpp) {
  return (bpp == 3 || bpp == 4) && has_form(UNFILTER_AVX2);
}

void png_unfilter_paeth_quad(guchar *dst, size_t dst_stride, const guchar *src, size_t src_stride,
                             const guchar *prev, size_t n, size_t bpp) {
  (bpp == 4 ? unfilter_paeth_quad_avx2<4> : unfilter_paeth_quad_avx2<3>)(dst, dst_stride, src,
                                                                         src_stride, prev, n);
}

void png_unfilter_paeth_pair(guchar *dst0, guchar *dst1, const guchar *src0, const guchar *src1,
                             const guchar *prev, size_t n, size_t bpp) {
  (bpp == 4 ? unfilter_paeth_pair_sse41<4> : unfilter_paeth_pair_sse41<3>)(dst0, dst1, src0, src1,
                                                                           prev, n);
}
