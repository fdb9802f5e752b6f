/* A row of pixels for the pass: eight at a time with AVX2 where the machine
 * has it, the rest one by one through scatter_pixel. Every vector operation
 * is the IEEE operation of the direct scalar formula, lane by lane: the same
 * divisions, the same single roundings, nothing fused, so each pixel gets
 * the colour scatter_pixel would give it from the same draws.
 *
 * The draws: a group of eight pixels, each taking n draws, takes the next
 * 8n draws of the random source, lane by lane: draw m of pixel k is the
 * group's draw 8m + k. Which draw goes to which pixel is all that differs
 * from eight calls of scatter_pixel; every pixel still takes its draws in
 * the operation's number and order. */
#include <immintrin.h>

#include <initializer_list>

#include "engine/factors.h"
#include "engine/random_source.h"
#include "frame/tonejolt.h"

enum { lanes = 8, max_vector_holdness = 16 };

#define AVX2 __attribute__((target("avx2"))) static inline

/* Eight doubles, lanes 0-3 and 4-7 of an integer vector. */
typedef struct {
  __m256d low, high;
} Doubles;

AVX2 Doubles widen(__m256i x) {
  return { _mm256_cvtepi32_pd(_mm256_castsi256_si128(x)),
           _mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)) };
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

/* single(x), widened back. */
AVX2 Doubles single(Doubles x) {
  return { _mm256_cvtps_pd(_mm256_cvtpd_ps(x.low)), _mm256_cvtps_pd(_mm256_cvtpd_ps(x.high)) };
}

AVX2 __m256i truncate(Doubles x) {
  return _mm256_set_m128i(_mm256_cvttpd_epi32(x.high), _mm256_cvttpd_epi32(x.low));
}

/* trunc(single(x)). */
AVX2 __m256i truncate_single(Doubles x) {
  return _mm256_cvttps_epi32(_mm256_set_m128(_mm256_cvtpd_ps(x.high), _mm256_cvtpd_ps(x.low)));
}

AVX2 __m256i select(__m256i mask, __m256i yes, __m256i no) {
  return _mm256_blendv_epi8(no, yes, mask);
}

/* rgb_to_hsv of eight pixels, by the direct formulas. */
AVX2 void to_hsv(__m256i r, __m256i g, __m256i b, __m256i *h, __m256i *s, __m256i *v) {
  const __m256i one = _mm256_set1_epi32(1);
  __m256i max = _mm256_max_epi32(r, _mm256_max_epi32(g, b));
  __m256i min = _mm256_min_epi32(r, _mm256_min_epi32(g, b));
  __m256i delta = _mm256_sub_epi32(max, min);

  /* Black has delta 0: 0 / 1 gives its saturation 0, as a grey's
   * difference 0 gives its hue 0. */
  *s = truncate_single(quotient(widen(_mm256_mullo_epi32(delta, _mm256_set1_epi32(255))),
                                widen(_mm256_max_epi32(max, one))));

  __m256i is_red = _mm256_cmpeq_epi32(r, max);
  __m256i is_green = _mm256_andnot_si256(is_red, _mm256_cmpeq_epi32(g, max));
  __m256i is_blue = _mm256_andnot_si256(_mm256_or_si256(is_red, is_green), _mm256_set1_epi32(-1));
  __m256i difference = select(is_red, _mm256_sub_epi32(g, b),
                              select(is_green, _mm256_sub_epi32(b, r), _mm256_sub_epi32(r, g)));
  __m256i offset = _mm256_or_si256(_mm256_and_si256(is_green, _mm256_set1_epi32(2)),
                                   _mm256_and_si256(is_blue, _mm256_set1_epi32(4)));
  Doubles hue = quotient(widen(difference), widen(_mm256_max_epi32(delta, one)));
  hue = mul(add(hue, widen(offset)), splat(42.5)); /* + 0 leaves red's quotient as it is */
  const __m256d zero = _mm256_setzero_pd(), fold = _mm256_set1_pd(255.0);
  hue.low = _mm256_add_pd(hue.low, _mm256_and_pd(_mm256_cmp_pd(hue.low, zero, _CMP_LT_OQ), fold));
  hue.high =
      _mm256_add_pd(hue.high, _mm256_and_pd(_mm256_cmp_pd(hue.high, zero, _CMP_LT_OQ), fold));
  *h = truncate(hue);
  *v = max;
}

/* hsv_to_rgb of eight triples, by the direct formulas. */
AVX2 void to_rgb(__m256i h, __m256i s, __m256i v, __m256i *r, __m256i *g, __m256i *b) {
  const Doubles one = splat(1.0), full = splat(255.0), unit = splat(unit_factor);
  Doubles hue = mul(widen(h), splat(sixths_factor));
  const __m256d six = _mm256_set1_pd(6.0);
  hue.low = _mm256_andnot_pd(_mm256_cmp_pd(hue.low, six, _CMP_EQ_OQ), hue.low);
  hue.high = _mm256_andnot_pd(_mm256_cmp_pd(hue.high, six, _CMP_EQ_OQ), hue.high);
  Doubles value = single(mul(widen(v), unit));
  Doubles saturation = single(mul(widen(s), unit));
  __m256i sector = truncate(hue);
  Doubles fraction = sub(hue, widen(sector));

  Doubles p = single(mul(sub(one, saturation), value));
  Doubles q = single(mul(sub(one, mul(fraction, saturation)), value));
  Doubles t = single(mul(sub(one, mul(sub(one, fraction), saturation)), value));
  __m256i iv = truncate(mul(value, full)), ip = truncate(mul(p, full));
  __m256i iq = truncate(mul(q, full)), it = truncate(mul(t, full));

  __m256i in[6];
  for (gint i = 0; i < 6; i++)
    in[i] = _mm256_cmpeq_epi32(sector, _mm256_set1_epi32(i));
  /* Sector by sector: red V q p p t V, green t V V q p p, blue p p t V V q. */
  *r = select(_mm256_or_si256(in[0], in[5]), iv, select(in[1], iq, select(in[4], it, ip)));
  *g = select(_mm256_or_si256(in[1], in[2]), iv, select(in[0], it, select(in[3], iq, ip)));
  *b = select(_mm256_or_si256(in[3], in[4]), iv, select(in[2], it, select(in[5], iq, ip)));
}

/* randomize_value over 0 to 255 for eight pixels; draws holds the axis's
 * draws, eight a row. */
AVX2 __m256i move(__m256i value, const gint32 *draws, gint32 fractions, gint32 distance,
                  gboolean wrap) {
  __m256i least = _mm256_loadu_si256((const __m256i *)draws);
  for (gint32 i = 1; i < fractions; i++)
    least = _mm256_min_epi32(least, _mm256_loadu_si256((const __m256i *)(draws + lanes * i)));
  __m256i up =
      _mm256_srli_epi32(_mm256_loadu_si256((const __m256i *)(draws + lanes * fractions)), 14);

  Doubles fraction = mul(widen(least), splat(draw_factor));
  /* A positive distance gives a magnitude of 0 or more: the remainder by
   * 256 is its low byte. */
  __m256i magnitude =
      _mm256_and_si256(truncate(mul(splat((double)distance), fraction)), _mm256_set1_epi32(255));
  __m256i moved = select(_mm256_cmpeq_epi32(up, _mm256_set1_epi32(1)),
                         _mm256_add_epi32(value, magnitude), _mm256_sub_epi32(value, magnitude));
  if (wrap)
    return _mm256_and_si256(moved, _mm256_set1_epi32(255));
  return _mm256_min_epi32(_mm256_max_epi32(moved, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

/* The red, green and blue bytes of eight pixels, as 32-bit lanes. */
AVX2 void load8(const guchar *from, guint stride, __m256i *channel) {
  if (stride == 4) {
    __m256i pixels = _mm256_loadu_si256((const __m256i *)from);
    for (gint c = 0; c < 3; c++)
      channel[c] = _mm256_and_si256(_mm256_srli_epi32(pixels, 8 * c), _mm256_set1_epi32(255));
    return;
  }
  /* Bytes 0-15 in the low half, 8-23 in the high: pixels 0-3 start at 0,
   * 3, 6, 9 of the low half, pixels 4-7 at 4, 7, 10, 13 of the high. */
  __m256i bytes = _mm256_set_m128i(_mm_loadu_si128((const __m128i *)(from + 8)),
                                   _mm_loadu_si128((const __m128i *)from));
  for (gint c = 0; c < 3; c++) {
    const char z = (char)0x80;
    __m256i pick =
        _mm256_setr_epi8((char)(0 + c), z, z, z, (char)(3 + c), z, z, z, (char)(6 + c), z, z, z,
                         (char)(9 + c), z, z, z, (char)(4 + c), z, z, z, (char)(7 + c), z, z, z,
                         (char)(10 + c), z, z, z, (char)(13 + c), z, z, z);
    channel[c] = _mm256_shuffle_epi8(bytes, pick);
  }
}

/* Writes eight pixels' red, green and blue, and copies alpha. */
AVX2 void store8(const guchar *from, guchar *to, guint stride, const __m256i *channel) {
  gint32 out[3][lanes];
  for (gint c = 0; c < 3; c++)
    _mm256_storeu_si256((__m256i *)out[c], channel[c]);
  for (gint k = 0; k < lanes; k++) {
    to[k * stride] = (guchar)out[0][k];
    to[k * stride + 1] = (guchar)out[1][k];
    to[k * stride + 2] = (guchar)out[2][k];
    if (stride == 4)
      to[k * stride + 3] = from[k * stride + 3];
  }
}

/* lo64(x * c), from 32-bit halves: AVX2 multiplies no wider. */
AVX2 __m256i times(__m256i x, uint64_t c) {
  const __m256i low = _mm256_set1_epi64x((long long)(c & 0xffffffffu));
  const __m256i high = _mm256_set1_epi64x((long long)(c >> 32));
  __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), low), _mm256_mul_epu32(x, high));
  return _mm256_add_epi64(_mm256_mul_epu32(x, low), _mm256_slli_epi64(cross, 32));
}

/* random_fill, four generator outputs (sixteen draws) at a time: SplitMix64
 * gives output i from state + i times its increment, so four can be made at
 * once and come out exactly as one after another. */
AVX2 void fill_draws(RandomSource *source, gint32 *out, gint count) {
  const uint64_t step = 0x9e3779b97f4a7c15ULL;
  gint i = 0;
  while (i < count && (source->left > 0 || source->script_left > 0))
    out[i++] = random_draw_from(source);
  if (count - i >= 16) {
    const __m256i mask = _mm256_set1_epi64x(0x7fff),
                  stride = _mm256_set1_epi64x((long long)(4 * step));
    __m256i state = _mm256_set_epi64x(
        (long long)(source->state + 4 * step), (long long)(source->state + 3 * step),
        (long long)(source->state + 2 * step), (long long)(source->state + step));
    for (; count - i >= 16; i += 16) {
      __m256i z = state;
      state = _mm256_add_epi64(state, stride);
      source->state += 4 * step;
      z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), 0xbf58476d1ce4e5b9ULL);
      z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), 0x94d049bb133111ebULL);
      z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
      /* Each output's four draws, high bits first, as four 32-bit lanes. */
      __m256i first_two =
          _mm256_or_si256(_mm256_srli_epi64(z, 49),
                          _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(z, 34), mask), 32));
      __m256i last_two =
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi64(z, 19), mask),
                          _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(z, 4), mask), 32));
      __m256i even = _mm256_unpacklo_epi64(first_two, last_two); /* outputs 0 and 2 */
      __m256i odd = _mm256_unpackhi_epi64(first_two, last_two);  /* outputs 1 and 3 */
      _mm256_storeu_si256((__m256i *)(out + i), _mm256_permute2x128_si256(even, odd, 0x20));
      _mm256_storeu_si256((__m256i *)(out + i + 8), _mm256_permute2x128_si256(even, odd, 0x31));
    }
  }
  random_fill(source, out + i, count - i);
}

AVX2 void scatter8(const guchar *from, guchar *to, guint stride, const ScatterParams *params,
                   gint per_pixel, RandomSource *source) {
  gint32 fractions = MAX(params->holdness, 1);
  const gint32 distances[3] = { params->hue_distance, params->saturation_distance,
                                params->value_distance };
  gint32 draws[lanes * 3 * (max_vector_holdness + 1)];
  fill_draws(source, draws, lanes * per_pixel);

  __m256i colour[3], hsv[3];
  load8(from, stride, colour);
  to_hsv(colour[0], colour[1], colour[2], &hsv[0], &hsv[1], &hsv[2]);
  const gint32 *axis_draws = draws;
  for (gint axis = 0; axis < 3; axis++) {
    if (distances[axis] <= 0)
      continue;
    hsv[axis] = move(hsv[axis], axis_draws, fractions, distances[axis], axis == 0);
    axis_draws += lanes * (fractions + 1);
  }

  __m256i candidate[3], round[3];
  to_rgb(hsv[0], hsv[1], hsv[2], &candidate[0], &candidate[1], &candidate[2]);
  to_hsv(candidate[0], candidate[1], candidate[2], &round[0], &round[1], &round[2]);
  __m256i fails = _mm256_setzero_si256();
  for (gint axis = 0; axis < 3; axis++)
    fails = _mm256_or_si256(
        fails, _mm256_cmpgt_epi32(_mm256_abs_epi32(_mm256_sub_epi32(hsv[axis], round[axis])),
                                  _mm256_set1_epi32(distances[axis])));
  for (gint c = 0; c < 3; c++)
    colour[c] = select(fails, colour[c], candidate[c]);
  store8(from, to, stride, colour);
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
  const ScatterParams params = scatter_params;
  if (has_avx2() && random_source.script_left == 0 && params.holdness <= max_vector_holdness) {
    gint per_pixel = 0;
    for (gint32 distance :
         { params.hue_distance, params.saturation_distance, params.value_distance })
      per_pixel += distance > 0 ? MAX(params.holdness, 1) + 1 : 0;
    RandomSource source = random_source;
    for (; done + lanes <= count; done += lanes)
      scatter8(from + done * stride, to + done * stride, stride, &params, per_pixel, &source);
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
