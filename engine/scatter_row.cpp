/* A row of pixels for the pass: four at a time with AVX2 where the machine
 * has it, each pixel given exactly what scatter_pixel would give it, with
 * the same draws in the same order; the rest one by one. Every vector
 * operation below is the IEEE operation of the scalar formula, lane by lane:
 * the divisions and roundings of the direct conversions, nothing fused. */
#include <immintrin.h>

#include "engine/random_source.h"
#include "frame/tonejolt.h"

enum { lanes = 4, max_vector_holdness = 16 };

static const double draw_factor = 1.0 / 32767.0;
static const double sixths_factor = 6.0 / 255.0;
static const double unit_factor = 1.0 / 255.0;

#define AVX2 __attribute__((target("avx2"))) static inline

AVX2 __m256d to_double(__m128i x) {
  return _mm256_cvtepi32_pd(x);
}

/* single(x), widened back. */
AVX2 __m256d single(__m256d x) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(x));
}

AVX2 __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_blendv_epi8(no, yes, mask);
}

/* rgb_to_hsv of four pixels, by the direct formulas. */
AVX2 void hsv4(__m128i r, __m128i g, __m128i b, __m128i *h, __m128i *s, __m128i *v) {
  const __m128i one = _mm_set1_epi32(1);
  __m128i max = _mm_max_epi32(r, _mm_max_epi32(g, b));
  __m128i min = _mm_min_epi32(r, _mm_min_epi32(g, b));
  __m128i delta = _mm_sub_epi32(max, min);

  /* Black has delta 0: 0 / 1 gives its saturation 0, as does a grey's 0
   * difference its hue 0. */
  __m256d saturation = _mm256_div_pd(to_double(_mm_mullo_epi32(delta, _mm_set1_epi32(255))),
                                     to_double(_mm_max_epi32(max, one)));
  *s = _mm_cvttps_epi32(_mm256_cvtpd_ps(saturation));

  __m128i is_red = _mm_cmpeq_epi32(r, max);
  __m128i is_green = _mm_andnot_si128(is_red, _mm_cmpeq_epi32(g, max));
  __m128i is_blue = _mm_andnot_si128(_mm_or_si128(is_red, is_green), _mm_set1_epi32(-1));
  __m128i difference = select(is_red, _mm_sub_epi32(g, b),
                              select(is_green, _mm_sub_epi32(b, r), _mm_sub_epi32(r, g)));
  __m128i offset = _mm_or_si128(_mm_and_si128(is_green, _mm_set1_epi32(2)),
                                _mm_and_si128(is_blue, _mm_set1_epi32(4)));
  __m256d hue = _mm256_div_pd(to_double(difference), to_double(_mm_max_epi32(delta, one)));
  hue = _mm256_add_pd(hue, to_double(offset)); /* + 0 leaves red's quotient as it is */
  hue = _mm256_mul_pd(hue, _mm256_set1_pd(42.5));
  __m256d negative = _mm256_cmp_pd(hue, _mm256_setzero_pd(), _CMP_LT_OQ);
  hue = _mm256_add_pd(hue, _mm256_and_pd(negative, _mm256_set1_pd(255.0)));
  *h = _mm256_cvttpd_epi32(hue);
  *v = max;
}

/* hsv_to_rgb of four triples, by the direct formulas. */
AVX2 void rgb4(__m128i h, __m128i s, __m128i v, __m128i *r, __m128i *g, __m128i *b) {
  const __m256d one = _mm256_set1_pd(1.0), full = _mm256_set1_pd(255.0);
  __m256d hue = _mm256_mul_pd(to_double(h), _mm256_set1_pd(sixths_factor));
  hue = _mm256_andnot_pd(_mm256_cmp_pd(hue, _mm256_set1_pd(6.0), _CMP_EQ_OQ), hue);
  __m256d value = single(_mm256_mul_pd(to_double(v), _mm256_set1_pd(unit_factor)));
  __m256d saturation = single(_mm256_mul_pd(to_double(s), _mm256_set1_pd(unit_factor)));
  __m128i sector = _mm256_cvttpd_epi32(hue);
  __m256d fraction = _mm256_sub_pd(hue, to_double(sector));

  __m256d p = single(_mm256_mul_pd(_mm256_sub_pd(one, saturation), value));
  __m256d q =
      single(_mm256_mul_pd(_mm256_sub_pd(one, _mm256_mul_pd(fraction, saturation)), value));
  __m256d t = single(_mm256_mul_pd(
      _mm256_sub_pd(one, _mm256_mul_pd(_mm256_sub_pd(one, fraction), saturation)), value));
  __m128i iv = _mm256_cvttpd_epi32(_mm256_mul_pd(value, full));
  __m128i ip = _mm256_cvttpd_epi32(_mm256_mul_pd(p, full));
  __m128i iq = _mm256_cvttpd_epi32(_mm256_mul_pd(q, full));
  __m128i it = _mm256_cvttpd_epi32(_mm256_mul_pd(t, full));

  __m128i in[6];
  for (gint i = 0; i < 6; i++)
    in[i] = _mm_cmpeq_epi32(sector, _mm_set1_epi32(i));
  /* Sector by sector: red V q p p t V, green t V V q p p, blue p p t V V q. */
  *r = select(_mm_or_si128(in[0], in[5]), iv,
              select(in[1], iq, select(in[4], it, ip)));
  *g = select(_mm_or_si128(in[1], in[2]), iv,
              select(in[0], it, select(in[3], iq, ip)));
  *b = select(_mm_or_si128(in[3], in[4]), iv,
              select(in[2], it, select(in[5], iq, ip)));
}

/* Draw j of the axis whose draws start at offset, for each of the four
 * pixels, each having per_pixel draws. */
AVX2 __m128i draws_of(const gint32 *draws, gint per_pixel, gint offset) {
  return _mm_set_epi32(draws[3 * per_pixel + offset], draws[2 * per_pixel + offset],
                       draws[per_pixel + offset], draws[offset]);
}

/* randomize_value over 0 to 255 for four pixels. */
AVX2 __m128i move4(__m128i value, const gint32 *draws, gint per_pixel, gint offset,
                   gint32 fractions, gint32 distance, gboolean wrap) {
  __m128i least = draws_of(draws, per_pixel, offset);
  for (gint32 i = 1; i < fractions; i++)
    least = _mm_min_epi32(least, draws_of(draws, per_pixel, offset + i));
  __m128i up = _mm_srli_epi32(draws_of(draws, per_pixel, offset + fractions), 14);

  __m256d fraction = _mm256_mul_pd(to_double(least), _mm256_set1_pd(draw_factor));
  __m128i magnitude =
      _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_set1_pd((double)distance), fraction));
  /* A positive distance gives a magnitude of 0 or more: the remainder by
   * 256 is its low byte. */
  magnitude = _mm_and_si128(magnitude, _mm_set1_epi32(255));
  __m128i moved = select(_mm_cmpeq_epi32(up, _mm_set1_epi32(1)), _mm_add_epi32(value, magnitude),
                         _mm_sub_epi32(value, magnitude));
  if (wrap)
    return _mm_and_si128(moved, _mm_set1_epi32(255));
  return _mm_min_epi32(_mm_max_epi32(moved, _mm_setzero_si128()), _mm_set1_epi32(255));
}

/* Four pixels at stride bytes from from to to, alpha copied where the
 * stride has room for it. */
AVX2 void scatter4(const guchar *from, guchar *to, guint stride, const ScatterParams *params,
                   RandomSource *source) {
  gint32 fractions = MAX(params->holdness, 1);
  gint32 distances[3] = { params->hue_distance, params->saturation_distance,
                          params->value_distance };
  gint per_pixel = 0;
  for (gint axis = 0; axis < 3; axis++)
    per_pixel += distances[axis] > 0 ? fractions + 1 : 0;
  gint32 draws[lanes * 3 * (max_vector_holdness + 1)];
  random_fill(source, draws, lanes * per_pixel);

  __m128i channel[3];
  for (gint c = 0; c < 3; c++)
    channel[c] = _mm_set_epi32(from[3 * stride + c], from[2 * stride + c], from[stride + c],
                               from[c]);
  __m128i hsv[3];
  hsv4(channel[0], channel[1], channel[2], &hsv[0], &hsv[1], &hsv[2]);
  gint offset = 0;
  for (gint axis = 0; axis < 3; axis++) {
    if (distances[axis] <= 0)
      continue;
    hsv[axis] = move4(hsv[axis], draws, per_pixel, offset, fractions, distances[axis], axis == 0);
    offset += fractions + 1;
  }

  __m128i candidate[3], round[3];
  rgb4(hsv[0], hsv[1], hsv[2], &candidate[0], &candidate[1], &candidate[2]);
  hsv4(candidate[0], candidate[1], candidate[2], &round[0], &round[1], &round[2]);
  __m128i fails = _mm_setzero_si128();
  for (gint axis = 0; axis < 3; axis++)
    fails = _mm_or_si128(fails, _mm_cmpgt_epi32(_mm_abs_epi32(_mm_sub_epi32(hsv[axis], round[axis])),
                                                _mm_set1_epi32(distances[axis])));

  gint32 out[3][lanes];
  for (gint c = 0; c < 3; c++)
    _mm_storeu_si128((__m128i *)out[c], select(fails, channel[c], candidate[c]));
  for (gint k = 0; k < lanes; k++) {
    to[k * stride] = (guchar)out[0][k];
    to[k * stride + 1] = (guchar)out[1][k];
    to[k * stride + 2] = (guchar)out[2][k];
    if (stride == 4)
      to[k * stride + 3] = from[k * stride + 3];
  }
}

static gboolean has_avx2(void) {
  static gint known = -1;
  if (known < 0)
    known = __builtin_cpu_supports("avx2") ? 1 : 0;
  return known;
}

void scatter_row(const guchar *from, guchar *to, guint count, guint stride) {
  guint done = 0;
  /* Scripted draws, and holdness beyond the draw buffer, go one by one. */
  if (has_avx2() && random_source.script_left == 0 &&
      scatter_params.holdness <= max_vector_holdness) {
    RandomSource source = random_source;
    for (; done + lanes <= count; done += lanes)
      scatter4(from + done * stride, to + done * stride, stride, &scatter_params, &source);
    random_source = source;
  }
  for (; done < count; done++) {
    const guchar *in = from + done * stride;
    guchar *out = to + done * stride;
    guchar red = in[0], green = in[1], blue = in[2];
    scatter_pixel(&red, &green, &blue);
    out[0] = red;
    out[1] = green;
    out[2] = blue;
    if (stride == 4)
      out[3] = in[3];
  }
}
