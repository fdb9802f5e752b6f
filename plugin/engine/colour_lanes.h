/* The pass's colour arithmetic on eight pixels at a time, in AVX2: rgb to
 * hsv and back, each step the IEEE operation of the direct scalar formula,
 * lane by lane, or one proven to give the same bits (said where it is
 * used). Inline functions for scatter_row.cpp, the one file that includes
 * this, so that the compiler keeps them in its registers. */
#ifndef TONEJOLT_PLUGIN_ENGINE_COLOUR_LANES_H
#define TONEJOLT_PLUGIN_ENGINE_COLOUR_LANES_H

#include <immintrin.h>

#include <glib.h>

#include "plugin/engine/factors.h"

#define AVX2 __attribute__((target("avx2"), always_inline)) static inline

/* Eight doubles, lanes 0-3 and 4-7 of an integer vector. */
typedef struct {
  __m256d low, high;
} Doubles;

AVX2 Doubles widen(__m256i x) {
  return { _mm256_cvtepi32_pd(_mm256_castsi256_si128(x)),
           _mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)) };
}

AVX2 Doubles widen_single(__m256 x) {
  return { _mm256_cvtps_pd(_mm256_castps256_ps128(x)),
           _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)) };
}

AVX2 Doubles splat(double x) {
  return { _mm256_set1_pd(x), _mm256_set1_pd(x) };
}

AVX2 Doubles add(Doubles a, Doubles b) {
  return { _mm256_add_pd(a.low, b.low), _mm256_add_pd(a.high, b.high) };
}

AVX2 Doubles sub(Doubles a, Doubles b) {
  return { _mm256_sub_pd(a.low, b.low), _mm256_sub_pd(a.high, b.high) };
}

AVX2 Doubles mul(Doubles a, Doubles b) {
  return { _mm256_mul_pd(a.low, b.low), _mm256_mul_pd(a.high, b.high) };
}

AVX2 Doubles quotient(Doubles a, Doubles b) {
  return { _mm256_div_pd(a.low, b.low), _mm256_div_pd(a.high, b.high) };
}

/* single(x), as eight singles. */
AVX2 __m256 narrow(Doubles x) {
  return _mm256_set_m128(_mm256_cvtpd_ps(x.high), _mm256_cvtpd_ps(x.low));
}

AVX2 __m256i truncate(Doubles x) {
  return _mm256_set_m128i(_mm256_cvttpd_epi32(x.high), _mm256_cvttpd_epi32(x.low));
}

AVX2 __m256i select(__m256i mask, __m256i yes, __m256i no) {
  return _mm256_blendv_epi8(no, yes, mask);
}

/* trunc(single(n / m)) for integers n of 0 to 65025 and m of 1 to 255, as
 * a saturation is formed: one single division gives the same. Where n / m
 * is an integer both are exact; elsewhere it lies at least 1/255 from
 * every integer, far beyond what either rounding moves it. */
AVX2 __m256i saturation_of(__m256i delta, __m256i max) {
  __m256i scaled = _mm256_sub_epi32(_mm256_slli_epi32(delta, 8), delta); /* delta * 255 */
  __m256 divisor = _mm256_cvtepi32_ps(_mm256_max_epi32(max, _mm256_set1_epi32(1)));
  return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(scaled), divisor));
}

/* The hue from the difference and delta of the formula that applies and
 * the formula's offset (0, 2 or 4): the division, the addition and the
 * multiplication each rounded in double, in this order, then folded. */
AVX2 __m256i hue_of(__m256i difference, __m256i delta, __m256i offset) {
  Doubles hue = quotient(widen(difference), widen(_mm256_max_epi32(delta, _mm256_set1_epi32(1))));
  hue = mul(add(hue, widen(offset)), splat(42.5)); /* + 0 leaves red's quotient as it is */
  const __m256d zero = _mm256_setzero_pd(), fold = _mm256_set1_pd(255.0);
  hue.low = _mm256_add_pd(hue.low, _mm256_and_pd(_mm256_cmp_pd(hue.low, zero, _CMP_LT_OQ), fold));
  hue.high =
      _mm256_add_pd(hue.high, _mm256_and_pd(_mm256_cmp_pd(hue.high, zero, _CMP_LT_OQ), fold));
  return truncate(hue);
}

/* rgb_to_hsv of eight pixels, by the direct formulas. */
AVX2 void to_hsv(__m256i r, __m256i g, __m256i b, __m256i *h, __m256i *s, __m256i *v) {
  __m256i max = _mm256_max_epi32(r, _mm256_max_epi32(g, b));
  __m256i min = _mm256_min_epi32(r, _mm256_min_epi32(g, b));
  __m256i delta = _mm256_sub_epi32(max, min);
  /* Black has delta 0: 0 / 1 gives its saturation 0, as a grey's
   * difference 0 gives its hue 0. */
  *s = saturation_of(delta, max);

  __m256i is_red = _mm256_cmpeq_epi32(r, max);
  __m256i is_green = _mm256_andnot_si256(is_red, _mm256_cmpeq_epi32(g, max));
  __m256i difference = select(is_red, _mm256_sub_epi32(g, b),
                              select(is_green, _mm256_sub_epi32(b, r), _mm256_sub_epi32(r, g)));
  __m256i offset = select(is_red, _mm256_setzero_si256(),
                          select(is_green, _mm256_set1_epi32(2), _mm256_set1_epi32(4)));
  *h = hue_of(difference, delta, offset);
  *v = max;
}

/* hsv_to_rgb of eight triples, by the direct formulas, and the hue and
 * saturation of the result as rgb_to_hsv gives them. The colour comes
 * packed, red, green and blue in bytes 0 to 2 of each lane, byte 3 zero.
 *
 * Within a sector p <= q, t <= V, and every rounding on the way keeps
 * that order, so the candidate's largest channel is V's, its smallest p's,
 * and the sector names the formula and the difference rgb_to_hsv would
 * find: red's (t - p) in sector 0, green's (p - q) + 2 in 1, (t - p) + 2 in
 * 2, blue's (p - q) + 4 in 3, (t - p) + 4 in 4, red's (p - q) in 5. Where
 * two channels tie for the largest, the formula that rgb_to_hsv picks
 * instead gives a quotient of exactly 1 or -1 and the same hue. */
AVX2 void to_rgb_and_back(__m256i h, __m256i s, __m256i v, __m256i *colour, __m256i *h2,
                          __m256i *s2) {
  const Doubles one = splat(1.0);
  Doubles hue = mul(widen(h), splat(sixths_factor));
  const __m256d six = _mm256_set1_pd(6.0);
  hue.low = _mm256_andnot_pd(_mm256_cmp_pd(hue.low, six, _CMP_EQ_OQ), hue.low);
  hue.high = _mm256_andnot_pd(_mm256_cmp_pd(hue.high, six, _CMP_EQ_OQ), hue.high);
  /* single(x * 1/255) is single(x / 255) for every x of 0 to 255: x / 255
   * lies too far from every midpoint between two singles for the double
   * product's error to cross one. */
  const __m256 units = _mm256_set1_ps(255.0f);
  Doubles value = widen_single(_mm256_div_ps(_mm256_cvtepi32_ps(v), units));
  Doubles saturation = widen_single(_mm256_div_ps(_mm256_cvtepi32_ps(s), units));
  __m256i sector = truncate(hue);
  Doubles fraction = sub(hue, widen(sector));

  /* The final products with 255 in single precision give the same
   * channels as in double for every hue, saturation and value; the tests
   * hold the whole conversion to scalar one for all of them. The largest
   * channel is the value itself (see hsv_to_rgb). */
  const __m256 full = _mm256_set1_ps(255.0f);
  __m256i iv = v;
  __m256i ip = _mm256_cvttps_epi32(_mm256_mul_ps(narrow(mul(sub(one, saturation), value)), full));
  __m256i iq = _mm256_cvttps_epi32(
      _mm256_mul_ps(narrow(mul(sub(one, mul(fraction, saturation)), value)), full));
  __m256i it = _mm256_cvttps_epi32(
      _mm256_mul_ps(narrow(mul(sub(one, mul(sub(one, fraction), saturation)), value)), full));

  /* V, p, q and t in bytes 0 to 3 of each lane; the sector's pattern picks
   * red, green and blue from them: V t p, q V p, p V t, p q V, t p V, V p q. */
  __m256i channels =
      _mm256_or_si256(_mm256_or_si256(iv, _mm256_slli_epi32(ip, 8)),
                      _mm256_or_si256(_mm256_slli_epi32(iq, 16), _mm256_slli_epi32(it, 24)));
  const gint32 z = (gint32)0x80000000;
  const __m256i patterns = _mm256_setr_epi32(z | 0x010300, z | 0x010002, z | 0x030001, z | 0x000201,
                                             z | 0x000103, z | 0x020100, 0, 0);
  const __m256i place = _mm256_setr_epi32(0x000000, 0x040404, 0x080808, 0x0c0c0c, 0x000000,
                                          0x040404, 0x080808, 0x0c0c0c);
  __m256i pick = _mm256_add_epi8(_mm256_permutevar8x32_epi32(patterns, sector), place);
  *colour = _mm256_shuffle_epi8(channels, pick);

  __m256i delta = _mm256_sub_epi32(iv, ip);
  __m256i odd = _mm256_slli_epi32(sector, 31);
  __m256i difference = _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_sub_epi32(it, ip)),
                       _mm256_castsi256_ps(_mm256_sub_epi32(ip, iq)), _mm256_castsi256_ps(odd)));
  /* Offsets 0 2 2 4 4 0 by sector; a grey has none. */
  const __m256i offsets = _mm256_setr_epi32(0, 2, 2, 4, 4, 0, 0, 0);
  __m256i offset = _mm256_andnot_si256(_mm256_cmpeq_epi32(delta, _mm256_setzero_si256()),
                                       _mm256_permutevar8x32_epi32(offsets, sector));
  *h2 = hue_of(difference, delta, offset);
  *s2 = saturation_of(delta, iv);
}

#endif
