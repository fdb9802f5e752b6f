/* A row of pixels for the pass, sixteen at a time in AVX-512 (F, BW, DQ),
 * where the machine has it: the eight-lane form of scatter_row.cpp on
 * vectors twice as wide, step for step, so every pixel gets the colour
 * scatter_pixel would give it from the same draws. The sixteen lanes are
 * two of that form's groups side by side, each taking the draws it would
 * take alone, so that both forms give the same bytes from the same seed.
 *
 * The draws are made sixteen at a time as well: AVX-512 DQ multiplies 64
 * bits wide, where AVX2 has to build each product from three of 32 bits. */
#include <immintrin.h>

#include <utility>

#include "plugin/engine/colour_lanes16.h"
#include "plugin/engine/factors.h"
#include "plugin/engine/random_source.h"
#include "plugin/engine/row_forms.h"

#define AVX512_FUNCTION __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

/* One axis of the row, as the groups use it. */
typedef struct {
  gboolean moves;
  gboolean exact;
  Doubles16 distance; /* the distance, as doubles and as integers */
  __m512i whole;
  __m512i limit; /* the round trip's distance; not the value's */
} Axis16;

typedef struct {
  Axis16 axis[3];        /* hue, saturation, value */
  __mmask16 value_fails; /* the value's test, which stands for its limit */
  gint per_group;        /* draws per group of eight */
} Setup16;

/* As integer_magnitude in scatter_row.cpp, whose check of the distance
 * (the plan's exact) holds for this form too: the same integer steps. */
AVX512 __m512i integer_magnitude16(__m512i least, __m512i distance) {
  __m512i n = _mm512_mullo_epi32(least, distance);
  return _mm512_srli_epi32(
      _mm512_add_epi32(_mm512_add_epi32(n, _mm512_srli_epi32(n, 15)), _mm512_set1_epi32(1)), 15);
}

/* Row i of the draws of two groups: the first group's in lanes 0-7, the
 * second's in 8-15. */
AVX512 __m512i draw_row(const gint32 *first, const gint32 *second, gint32 i) {
  return _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_load_si256((const __m256i *)(first + lanes * i))),
      _mm256_load_si256((const __m256i *)(second + lanes * i)), 1);
}

/* randomize_value over 0 to 255 for sixteen pixels, as move in
 * scatter_row.cpp. */
template <gint32 fractions>
AVX512 __m512i move16(__m512i value, const gint32 *first, const gint32 *second, const Axis16 *axis,
                      gboolean wrap) {
  __m512i least = draw_row(first, second, 0);
  for (gint32 i = 1; i < fractions; i++)
    least = _mm512_min_epi32(least, draw_row(first, second, i));
  __m512i down = _mm512_sub_epi32(_mm512_srli_epi32(draw_row(first, second, fractions), 14),
                                  _mm512_set1_epi32(1));

  __m512i magnitude;
  if (axis->exact) {
    magnitude = integer_magnitude16(least, axis->whole);
  } else {
    Doubles16 fraction = mul16(widen16(least), splat16(draw_factor));
    magnitude = truncate16(mul16(axis->distance, fraction));
  }
  magnitude = _mm512_and_si512(magnitude, _mm512_set1_epi32(255));
  __m512i moved =
      _mm512_add_epi32(value, _mm512_sub_epi32(_mm512_xor_si512(magnitude, down), down));
  if (wrap)
    return _mm512_and_si512(moved, _mm512_set1_epi32(255));
  return _mm512_min_epi32(_mm512_max_epi32(moved, _mm512_setzero_si512()), _mm512_set1_epi32(255));
}

/* Sixteen pixels as lanes holding red, green and blue in bytes 0 to 2 and
 * alpha in byte 3 (0 without); with half, only the first eight (the rest
 * zero), reading no byte past them. */
AVX512 __m512i load16(const guchar *from, guint stride, gboolean half) {
  /* Plain loads only: a masked one took several times the whole pass's
   * time here on tiles that the host had just written. */
  __m512i bytes;
  if (stride == 4 && !half) {
    bytes = _mm512_loadu_si512(from);
  } else if (stride == 4) {
    bytes = _mm512_zextsi256_si512(_mm256_loadu_si256((const __m256i *)from));
  } else if (!half) {
    bytes = _mm512_inserti32x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *)from)),
                               _mm_loadu_si128((const __m128i *)(from + 32)), 2);
  } else {
    __m256i low =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)from)),
                                _mm_loadl_epi64((const __m128i *)(from + 16)), 1);
    bytes = _mm512_zextsi256_si512(low);
  }
  if (stride == 4)
    return bytes;
  /* Pixels 4j to 4j + 3 start at byte 12j: words 3j to 3j + 3 to quarter
   * j, then each pixel's bytes to its lane. */
  const __m512i quarters = _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12);
  const char z = (char)0x80;
  const __m512i pick =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z));
  return _mm512_shuffle_epi8(_mm512_permutexvar_epi32(quarters, bytes), pick);
}

/* Writes sixteen packed pixels, or with half the first eight; bytes
 * outside them are not touched. */
AVX512 void store16(guchar *to, guint stride, gboolean half, __m512i pixels) {
  if (stride == 3) {
    const char z = (char)0x80;
    const __m512i pack =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z));
    const __m512i together = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0);
    pixels = _mm512_permutexvar_epi32(together, _mm512_shuffle_epi8(pixels, pack));
  }
  /* Plain stores, as load16 loads. */
  if (stride == 4 && !half) {
    _mm512_storeu_si512(to, pixels);
  } else if (stride == 4) {
    _mm256_storeu_si256((__m256i *)to, _mm512_castsi512_si256(pixels));
  } else if (!half) {
    _mm256_storeu_si256((__m256i *)to, _mm512_castsi512_si256(pixels));
    _mm_storeu_si128((__m128i *)(to + 32), _mm512_extracti32x4_epi32(pixels, 2));
  } else {
    _mm_storeu_si128((__m128i *)to, _mm512_castsi512_si128(pixels));
    _mm_storel_epi64((__m128i *)(to + 16), _mm512_extracti32x4_epi32(pixels, 1));
  }
}

/* The 32 draws of eight generator outputs made from eight states, each
 * output's four draws high bits first. Of an output's two 32-bit halves,
 * the high one holds the first two draws (bits 17 and 2 up), the low one
 * the last (bit 4 up), and the third crosses them: bit 19 up of the output
 * shifted 19, which one masked shift puts beside the second draw. */
AVX512 void thirty_two_draws(__m512i z, gint32 *out) {
  z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)),
                         _mm512_set1_epi64((long long)0xbf58476d1ce4e5b9ULL));
  z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)),
                         _mm512_set1_epi64((long long)0x94d049bb133111ebULL));
  z = _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
  /* By output: the last draw and the first in its low and high word, the
   * third and the second. */
  __m512i outer = _mm512_srlv_epi32(
      z, _mm512_setr_epi32(4, 17, 4, 17, 4, 17, 4, 17, 4, 17, 4, 17, 4, 17, 4, 17));
  __m512i inner = _mm512_mask_srli_epi32(_mm512_srli_epi64(z, 19), 0xaaaa, z, 2);
  /* Output i's draws in order from words 2i and 2i + 1 of both; 16 and up
   * name inner's. */
  const __m512i first = _mm512_setr_epi32(1, 17, 16, 0, 3, 19, 18, 2, 5, 21, 20, 4, 7, 23, 22, 6);
  const __m512i second =
      _mm512_setr_epi32(9, 25, 24, 8, 11, 27, 26, 10, 13, 29, 28, 12, 15, 31, 30, 14);
  const __m512i mask = _mm512_set1_epi32(0x7fff);
  _mm512_storeu_si512(out, _mm512_and_si512(_mm512_permutex2var_epi32(outer, first, inner), mask));
  _mm512_storeu_si512(out + 16,
                      _mm512_and_si512(_mm512_permutex2var_epi32(outer, second, inner), mask));
}

/* count draws into out, the same as count calls of random_draw_from, as
 * fill_draws in scatter_row.cpp, eight outputs at a time. out has room for
 * 32 draws more than count, which may be written. */
AVX512 void fill_draws16(RandomSource *source, gint32 *out, gint count) {
  const uint64_t step = 0x9e3779b97f4a7c15ULL;
  gint i = 0;
  while (i < count && source->left > 0)
    out[i++] = random_draw_from(source);
  gint needed = count - i;
  if (needed <= 0)
    return;
  const uint64_t start = source->state;
  const __m512i stride = _mm512_set1_epi64((long long)(8 * step));
  __m512i state = _mm512_add_epi64(_mm512_set1_epi64((long long)start),
                                   _mm512_mullo_epi64(_mm512_set1_epi64((long long)step),
                                                      _mm512_setr_epi64(1, 2, 3, 4, 5, 6, 7, 8)));
  for (gint32 *at = out + i; at < out + count; at += 32) {
    thirty_two_draws(state, at);
    state = _mm512_add_epi64(state, stride);
  }
  source->state = start + (uint64_t)(needed / 4) * step;
  if (needed % 4 != 0) {
    uint64_t bits = splitmix64(&source->state);
    source->bits = bits << (15 * (needed % 4));
    source->left = 4 - needed % 4;
  }
}

/* Two groups, or one with half (second is then any draws, whose lanes are
 * not stored). */
template <gint32 fractions>
AVX512 void scatter16(const guchar *from, guchar *to, guint stride, gboolean half,
                      const Setup16 *setup, const gint32 *first, const gint32 *second) {
  __m512i pixels = load16(from, stride, half);
  const __m512i byte = _mm512_set1_epi32(255);
  __m512i hsv[3];
  to_hsv16(_mm512_and_si512(pixels, byte), _mm512_and_si512(_mm512_srli_epi32(pixels, 8), byte),
           _mm512_and_si512(_mm512_srli_epi32(pixels, 16), byte), &hsv[0], &hsv[1], &hsv[2]);
  for (gint axis = 0; axis < 3; axis++) {
    if (!setup->axis[axis].moves)
      continue;
    hsv[axis] = move16<fractions>(hsv[axis], first, second, &setup->axis[axis], axis == 0);
    first += lanes * (fractions + 1), second += lanes * (fractions + 1);
  }

  __m512i candidate, h2, s2;
  to_rgb_and_back16(hsv[0], hsv[1], hsv[2], &candidate, &h2, &s2);
  __mmask16 fails = _mm512_cmpgt_epi32_mask(_mm512_abs_epi32(_mm512_sub_epi32(hsv[0], h2)),
                                            setup->axis[0].limit) |
                    _mm512_cmpgt_epi32_mask(_mm512_abs_epi32(_mm512_sub_epi32(hsv[1], s2)),
                                            setup->axis[1].limit) |
                    setup->value_fails;
  const __m512i alpha = _mm512_set1_epi32((gint32)0xff000000);
  store16(to, stride, half,
          _mm512_mask_blend_epi32(
              fails, _mm512_or_si512(candidate, _mm512_and_si512(pixels, alpha)), pixels));
}

template <gint32 fractions>
AVX512_FUNCTION static void scatter_pairs(const guchar *from, guchar *to, guint groups,
                                          guint stride, const Setup16 *setup,
                                          RandomSource *source) {
  alignas(64) gint32 draws[batch_draws + 32];
  const guint per_group = (guint)setup->per_group;
  /* An even number of groups a batch, so that pairs do not straddle two. */
  guint batch = per_group ? MAX(batch_draws / (2 * per_group), 1u) * 2 : groups;
  const guint step = lanes * stride;
  for (guint done = 0; done < groups;) {
    guint count = MIN(batch, groups - done);
    fill_draws16(source, draws, (gint)(count * per_group));
    const gint32 *group = draws;
    for (guint g = 0; g + 2 <= count; g += 2, done += 2, group += 2 * per_group)
      scatter16<fractions>(from + done * step, to + done * step, stride, FALSE, setup, group,
                           group + per_group);
    if (count % 2 != 0) {
      scatter16<fractions>(from + done * step, to + done * step, stride, TRUE, setup, group, group);
      done++;
    }
  }
}

typedef void (*PairsFunction)(const guchar *, guchar *, guint, guint, const Setup16 *,
                              RandomSource *);

template <gint32... fractions>
static PairsFunction pairs_function(gint32 wanted, std::integer_sequence<gint32, fractions...>) {
  PairsFunction choice = NULL;
  ((choice = fractions + 1 == wanted ? scatter_pairs<fractions + 1> : choice), ...);
  return choice;
}

AVX512_FUNCTION static void set_up16(const RowPlan *plan, Setup16 *setup) {
  for (gint i = 0; i < 3; i++) {
    const RowAxis *from = &plan->axis[i];
    Axis16 *axis = &setup->axis[i];
    axis->moves = from->moves;
    axis->exact = from->exact;
    axis->distance = splat16((double)from->distance);
    axis->whole = _mm512_set1_epi32(from->distance);
    axis->limit = _mm512_set1_epi32(from->distance);
  }
  /* The value always survives the round trip (hsv_to_rgb's largest
   * channel is the value): only a negative distance fails it. */
  setup->value_fails = plan->axis[2].distance < 0 ? (__mmask16)0xffff : (__mmask16)0;
  setup->per_group = lanes * plan->per_pixel;
}

AVX512_FUNCTION void scatter_groups_avx512(const guchar *from, guchar *to, guint groups,
                                           guint stride, const RowPlan *plan,
                                           RandomSource *source) {
  Setup16 setup;
  set_up16(plan, &setup);
  PairsFunction pairs =
      pairs_function(plan->fractions, std::make_integer_sequence<gint32, max_vector_holdness>());
  pairs(from, to, groups, stride, &setup, source);
}

AVX512_FUNCTION void round_trip_avx512(const gint32 *h, const gint32 *s, const gint32 *v,
                                       guint32 *rgb, gint32 *h2, gint32 *s2) {
  __m512i colour, round_hue, round_saturation;
  to_rgb_and_back16(_mm512_loadu_si512(h), _mm512_loadu_si512(s), _mm512_loadu_si512(v), &colour,
                    &round_hue, &round_saturation);
  _mm512_storeu_si512(rgb, colour);
  _mm512_storeu_si512(h2, round_hue);
  _mm512_storeu_si512(s2, round_saturation);
}
