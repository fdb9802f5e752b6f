/* The pass's colour arithmetic on sixteen pixels at a time, in AVX-512 (F,
 * BW, DQ): colour_lanes.h's steps, one for one, on vectors twice as wide.
 * The proofs that a step gives the scalar formula's bits are said there and
 * hold here unchanged. Inline functions for scatter_row16.cpp alone. */
#ifndef TONEJOLT_PLUGIN_ENGINE_COLOUR_LANES16_H
#define TONEJOLT_PLUGIN_ENGINE_COLOUR_LANES16_H

#include <immintrin.h>

#include <glib.h>

#include "plugin/engine/factors.h"

/* The target attribute lets these functions use AVX-512 intrinsics even where the including file
   is not built for them. Since they are forced inline, a caller must itself carry at least these
   targets, or the compiler refuses to inline them. */
#define AVX512                                                                                     \
  __attribute__((target("avx2,avx512f,avx512bw,avx512dq"), always_inline)) static inline

/* Sixteen doubles, lanes 0-7 and 8-15 of an integer vector. */
typedef struct {
  __m512d low, high;
} Doubles16;

AVX512 Doubles16 widen16(__m512i x) {
  return { _mm512_cvtepi32_pd(_mm512_castsi512_si256(x)),
           _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(x, 1)) };
}

AVX512 Doubles16 widen_single16(__m512 x) {
  return { _mm512_cvtps_pd(_mm512_castps512_ps256(x)),
           _mm512_cvtps_pd(_mm512_extractf32x8_ps(x, 1)) };
}

AVX512 Doubles16 splat16(double x) {
  return { _mm512_set1_pd(x), _mm512_set1_pd(x) };
}

AVX512 Doubles16 add16(Doubles16 a, Doubles16 b) {
  return { _mm512_add_pd(a.low, b.low), _mm512_add_pd(a.high, b.high) };
}

AVX512 Doubles16 sub16(Doubles16 a, Doubles16 b) {
  return { _mm512_sub_pd(a.low, b.low), _mm512_sub_pd(a.high, b.high) };
}

AVX512 Doubles16 mul16(Doubles16 a, Doubles16 b) {
  return { _mm512_mul_pd(a.low, b.low), _mm512_mul_pd(a.high, b.high) };
}

AVX512 Doubles16 quotient16(Doubles16 a, Doubles16 b) {
  return { _mm512_div_pd(a.low, b.low), _mm512_div_pd(a.high, b.high) };
}

/* single(x), as sixteen singles. */
AVX512 __m512 narrow16(Doubles16 x) {
  /* The cast leaves lanes 8 to 15 undefined, and the insert then fills them from the high half. */
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(x.low)), _mm512_cvtpd_ps(x.high),
                            1);
}

AVX512 __m512i truncate16(Doubles16 x) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(x.low)),
                            _mm512_cvttpd_epi32(x.high), 1);
}

/* As saturation_of in colour_lanes.h. */
AVX512 __m512i saturation_of16(__m512i delta, __m512i max) {
  /* At most 255 * 255 = 65025, which a single holds exactly. */
  __m512i scaled = _mm512_sub_epi32(_mm512_slli_epi32(delta, 8), delta); /* delta * 255 */
  __m512 divisor = _mm512_cvtepi32_ps(_mm512_max_epi32(max, _mm512_set1_epi32(1)));
  return _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(scaled), divisor));
}

/* As hue_of in colour_lanes.h. */
AVX512 __m512i hue_of16(__m512i difference, __m512i delta, __m512i offset) {
  /* A grey's delta of 0 is raised to 1, so its quotient is 0 / 1 and not 0 / 0. */
  Doubles16 hue =
      quotient16(widen16(difference), widen16(_mm512_max_epi32(delta, _mm512_set1_epi32(1))));
  hue = mul16(add16(hue, widen16(offset)), splat16(42.5));
  const __m512d zero = _mm512_setzero_pd(), fold = _mm512_set1_pd(255.0);
  /* The fold must come before truncation: difference -3 with delta 255 gives about -0.5, which
     folds to 254.5 and hue 254, while truncating first would give 0. */
  hue.low =
      _mm512_mask_add_pd(hue.low, _mm512_cmp_pd_mask(hue.low, zero, _CMP_LT_OQ), hue.low, fold);
  hue.high =
      _mm512_mask_add_pd(hue.high, _mm512_cmp_pd_mask(hue.high, zero, _CMP_LT_OQ), hue.high, fold);
  return truncate16(hue);
}

/* rgb_to_hsv of sixteen pixels, by the direct formulas. */
AVX512 void to_hsv16(__m512i r, __m512i g, __m512i b, __m512i *h, __m512i *s, __m512i *v) {
  __m512i max = _mm512_max_epi32(r, _mm512_max_epi32(g, b));
  __m512i min = _mm512_min_epi32(r, _mm512_min_epi32(g, b));
  __m512i delta = _mm512_sub_epi32(max, min);
  *s = saturation_of16(delta, max);

  __mmask16 is_red = _mm512_cmpeq_epi32_mask(r, max);
  /* Green counts only in lanes where red is not the largest, so a tie goes to red first, then
     green, then blue. */
  __mmask16 is_green = _mm512_mask_cmpeq_epi32_mask((__mmask16)~is_red, g, max);
  /* The blend takes its last operand where the mask bit is set, the reverse of the argument order
     of select in the eight-lane form. */
  __m512i difference = _mm512_mask_blend_epi32(
      is_red, _mm512_mask_blend_epi32(is_green, _mm512_sub_epi32(r, g), _mm512_sub_epi32(b, r)),
      _mm512_sub_epi32(g, b));
  __m512i offset = _mm512_maskz_mov_epi32(
      (__mmask16)~is_red,
      _mm512_mask_blend_epi32(is_green, _mm512_set1_epi32(4), _mm512_set1_epi32(2)));
  *h = hue_of16(difference, delta, offset);
  *v = max;
}

/* As to_rgb_and_back in colour_lanes.h, whose comment says why the sector
 * alone picks the channels and the round trip's formula. */
AVX512 void to_rgb_and_back16(__m512i h, __m512i s, __m512i v, __m512i *colour, __m512i *h2,
                              __m512i *s2) {
  const Doubles16 one = splat16(1.0);
  Doubles16 hue = mul16(widen16(h), splat16(sixths_factor));
  const __m512d six = _mm512_set1_pd(6.0);
  /* Hue 255 multiplies to exactly 6.0, which would truncate to sector 6, past the six patterns.
     Cleared to 0, it becomes sector 0 with fraction 0, the same as hue 0. */
  hue.low = _mm512_mask_mov_pd(hue.low, _mm512_cmp_pd_mask(hue.low, six, _CMP_EQ_OQ),
                               _mm512_setzero_pd());
  hue.high = _mm512_mask_mov_pd(hue.high, _mm512_cmp_pd_mask(hue.high, six, _CMP_EQ_OQ),
                                _mm512_setzero_pd());
  const __m512 units = _mm512_set1_ps(255.0f);
  Doubles16 value = widen_single16(_mm512_div_ps(_mm512_cvtepi32_ps(v), units));
  Doubles16 saturation = widen_single16(_mm512_div_ps(_mm512_cvtepi32_ps(s), units));
  /* The hue is now at least 0 and below 6, so truncation is a floor: the sector is 0 to 5 and the
     fraction stays below 1. */
  __m512i sector = truncate16(hue);
  Doubles16 fraction = sub16(hue, widen16(sector));

  const __m512 full = _mm512_set1_ps(255.0f);
  __m512i iv = v;
  /* For h 100, s 128, v 200 the hue is about 2.353, so sector 2 and fraction 0.353; p, q and t
     come to 99.6, 164.6 and 135.04, truncated to 99, 164 and 135. */
  __m512i ip =
      _mm512_cvttps_epi32(_mm512_mul_ps(narrow16(mul16(sub16(one, saturation), value)), full));
  __m512i iq = _mm512_cvttps_epi32(
      _mm512_mul_ps(narrow16(mul16(sub16(one, mul16(fraction, saturation)), value)), full));
  __m512i it = _mm512_cvttps_epi32(_mm512_mul_ps(
      narrow16(mul16(sub16(one, mul16(sub16(one, fraction), saturation)), value)), full));

  /* Each channel is 0 to 255, so the shifted bytes do not overlap. */
  __m512i channels =
      _mm512_or_si512(_mm512_or_si512(iv, _mm512_slli_epi32(ip, 8)),
                      _mm512_or_si512(_mm512_slli_epi32(iq, 16), _mm512_slli_epi32(it, 24)));
  /* A control byte with its top bit set makes the shuffle write zero, which keeps byte 3 of the
     colour clear. */
  const gint32 z = (gint32)0x80000000;
  /* Each pattern is read from its low byte up: sector 2's 0x030001 takes red from byte 1 (p),
     green from byte 0 (V) and blue from byte 3 (t), so the example above gives 99, 200, 135. */
  const __m512i patterns =
      _mm512_setr_epi32(z | 0x010300, z | 0x010002, z | 0x030001, z | 0x000201, z | 0x000103,
                        z | 0x020100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  /* The byte shuffle indexes within each 128-bit block, so a lane adds four times its position in
     its block, and the offsets restart every four lanes. */
  const __m512i place = _mm512_setr_epi32(
      0x000000, 0x040404, 0x080808, 0x0c0c0c, 0x000000, 0x040404, 0x080808, 0x0c0c0c, 0x000000,
      0x040404, 0x080808, 0x0c0c0c, 0x000000, 0x040404, 0x080808, 0x0c0c0c);
  /* The index vector comes first here, unlike in the AVX2 permute. */
  __m512i pick = _mm512_add_epi8(_mm512_permutexvar_epi32(sector, patterns), place);
  *colour = _mm512_shuffle_epi8(channels, pick);

  __m512i delta = _mm512_sub_epi32(iv, ip);
  /* Odd sectors take p - q, even ones t - p. The example has 135 - 99 = 36 over delta 101, plus 2,
     times 42.5: about 100.1, so hue 100 returns. */
  __mmask16 odd = _mm512_test_epi32_mask(sector, _mm512_set1_epi32(1));
  __m512i difference =
      _mm512_mask_blend_epi32(odd, _mm512_sub_epi32(it, ip), _mm512_sub_epi32(ip, iq));
  const __m512i offsets = _mm512_setr_epi32(0, 2, 2, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  /* Lanes with delta 0 get offset 0. Otherwise a grey in sector 2 would come back as hue 2 * 42.5
     = 85 instead of 0. */
  __m512i offset =
      _mm512_maskz_permutexvar_epi32(_mm512_test_epi32_mask(delta, delta), sector, offsets);
  *h2 = hue_of16(difference, delta, offset);
  *s2 = saturation_of16(delta, iv);
}

#endif
