/* A row of pixels for the pass: sixteen at a time with AVX-512 where the
 * machine has it (scatter_row16.cpp), else eight at a time with AVX2, the
 * rest one by one through scatter_pixel. Every vector operation
 * that decides a colour is the IEEE operation of the direct scalar formula,
 * lane by lane, or one proven to give the same bits (said where it is
 * used): nothing fused, so each pixel gets the colour scatter_pixel would
 * give it from the same draws. The colour conversions themselves are in
 * colour_lanes.h; this file has the draws, the moves and the row.
 *
 * The draws: a group of eight pixels, each taking n draws, takes the next
 * 8n draws of the random source, lane by lane: draw m of pixel k is the
 * group's draw 8m + k. Which draw goes to which pixel is all that differs
 * from eight calls of scatter_pixel; every pixel still takes its draws in
 * the operation's number and order.
 *
 * The draws of many groups are made first, in one run of the generator,
 * and the groups then read them from the first-level cache: the
 * generator's outputs do not depend on each other, so made in one run they
 * keep the vector units full, with none of the start-up and remainders of
 * making each group's draws on its own. */
#include <immintrin.h>

#include <string.h>

#include <utility>

#include "plugin/engine/colour_lanes.h"
#include "plugin/engine/factors.h"
#include "plugin/engine/random_source.h"
#include "plugin/engine/row_forms.h"
#include "plugin/engine/scatter.h"

/* One axis of the row, as the groups use it. */
typedef struct {
  gboolean moves;   /* distance > 0 */
  gboolean exact;   /* integer_magnitude gives the magnitude for distance */
  Doubles distance; /* the distance, as doubles and as integers */
  __m256i whole;
  __m256i limit; /* the round trip's distance; value's stands for its test */
} Axis;

/* trunc(distance * (least * 1/32767)) without its roundings: floor(least *
 * distance / 32767), for distances up to 65535. The two differ only where
 * least * distance is a multiple of 32767 and the double product falls
 * short of it, so set_up checks them against each other. */
AVX2 __m256i integer_magnitude(__m256i least, __m256i distance) {
  __m256i n = _mm256_mullo_epi32(least, distance);
  /* n / (2^15 - 1), exact for n below 2^30; above, the check decides. */
  return _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(n, _mm256_srli_epi32(n, 15)), _mm256_set1_epi32(1)), 15);
}

/* randomize_value over 0 to 255 for eight pixels; draws holds the axis's
 * draws, eight a row. With exact, the magnitude comes from the integer
 * form that set_up found to agree with the double one for the distance. */
template <gint32 fractions>
AVX2 __m256i move(__m256i value, const gint32 *draws, const Axis *axis, gboolean wrap) {
  __m256i least = _mm256_load_si256((const __m256i *)draws);
  for (gint32 i = 1; i < fractions; i++)
    least = _mm256_min_epi32(least, _mm256_load_si256((const __m256i *)(draws + lanes * i)));
  /* 0 for up (16384 to 32767), -1 for down. */
  __m256i down = _mm256_sub_epi32(
      _mm256_srli_epi32(_mm256_load_si256((const __m256i *)(draws + lanes * fractions)), 14),
      _mm256_set1_epi32(1));

  __m256i magnitude;
  if (axis->exact) {
    magnitude = integer_magnitude(least, axis->whole);
  } else {
    Doubles fraction = mul(widen(least), splat(draw_factor));
    magnitude = truncate(mul(axis->distance, fraction));
  }
  /* A positive distance gives a magnitude of 0 or more: the remainder by
   * 256 is its low byte. */
  magnitude = _mm256_and_si256(magnitude, _mm256_set1_epi32(255));
  __m256i moved =
      _mm256_add_epi32(value, _mm256_sub_epi32(_mm256_xor_si256(magnitude, down), down));
  if (wrap)
    return _mm256_and_si256(moved, _mm256_set1_epi32(255));
  return _mm256_min_epi32(_mm256_max_epi32(moved, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

/* Eight pixels as lanes holding red, green and blue in bytes 0 to 2, and
 * alpha in byte 3 (0 without). */
AVX2 __m256i load8(const guchar *from, guint stride) {
  if (stride == 4)
    return _mm256_loadu_si256((const __m256i *)from);
  /* Bytes 0-15 in the low half, 8-23 in the high: pixels 0-3 start at 0,
   * 3, 6, 9 of the low half, pixels 4-7 at 4, 7, 10, 13 of the high. */
  __m256i bytes = _mm256_set_m128i(_mm_loadu_si128((const __m128i *)(from + 8)),
                                   _mm_loadu_si128((const __m128i *)from));
  const char z = (char)0x80;
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z, 4, 5, 6,
                                        z, 7, 8, 9, z, 10, 11, 12, z, 13, 14, 15, z);
  return _mm256_shuffle_epi8(bytes, pick);
}

/* Writes eight packed pixels; bytes outside them are not touched. */
AVX2 void store8(guchar *to, guint stride, __m256i pixels) {
  if (stride == 4) {
    _mm256_storeu_si256((__m256i *)to, pixels);
    return;
  }
  /* Pixels 0-3 to bytes 0-11 of the low half, 4-7 to bytes 4-15 of the
   * high; stored as bytes 0-15 and 8-23. */
  const char z = (char)0x80;
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z, z, z, z,
                                        z, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14);
  __m256i packed = _mm256_shuffle_epi8(pixels, pack);
  __m128i low = _mm256_castsi256_si128(packed), high = _mm256_extracti128_si256(packed, 1);
  _mm_storeu_si128((__m128i *)to, low);
  _mm_storeu_si128((__m128i *)(to + 8), _mm_or_si128(_mm_srli_si128(low, 8), high));
}

/* lo64(x * c), from 32-bit halves: AVX2 multiplies no wider. */
AVX2 __m256i times(__m256i x, uint64_t c) {
  const __m256i low = _mm256_set1_epi64x((long long)(c & 0xffffffffu));
  const __m256i high = _mm256_set1_epi64x((long long)(c >> 32));
  __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), low), _mm256_mul_epu32(x, high));
  return _mm256_add_epi64(_mm256_mul_epu32(x, low), _mm256_slli_epi64(cross, 32));
}

/* The sixteen draws of four generator outputs made from four states, the
 * first and third output in the low half, the second and fourth in the
 * high: each output's four draws, high bits first, as four 32-bit lanes. */
AVX2 void sixteen_draws(__m256i z, gint32 *out) {
  z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), 0xbf58476d1ce4e5b9ULL);
  z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), 0x94d049bb133111ebULL);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
  /* An output's draws are bits 63-49 and 48-34 of its high half, 33-19
   * across both halves, 18-4 of its low half. Each output twice over, the
   * second copy shifted right by 19, gives its halves and its middle draw
   * in the low bits of a half; a shuffle within the half puts them in
   * order (high half, high half, middle, low half) and a shift in place.
   * Nothing crosses the two halves, which costs most here. */
  const __m256i middle = _mm256_setr_epi64x(0, 19, 0, 19);
  const __m256i shifts = _mm256_setr_epi32(17, 2, 0, 4, 17, 2, 0, 4);
  const __m256i mask = _mm256_set1_epi32(0x7fff);
  __m256i first = _mm256_srlv_epi64(_mm256_unpacklo_epi64(z, z), middle);  /* outputs 0, 1 */
  __m256i second = _mm256_srlv_epi64(_mm256_unpackhi_epi64(z, z), middle); /* outputs 2, 3 */
  first = _mm256_shuffle_epi32(first, _MM_SHUFFLE(0, 2, 1, 1));
  second = _mm256_shuffle_epi32(second, _MM_SHUFFLE(0, 2, 1, 1));
  _mm256_storeu_si256((__m256i *)out, _mm256_and_si256(_mm256_srlv_epi32(first, shifts), mask));
  _mm256_storeu_si256((__m256i *)(out + 8),
                      _mm256_and_si256(_mm256_srlv_epi32(second, shifts), mask));
}

/* An output's four draws, high bits first, made with scalar integer
 * operations, which run beside the vector ones. */
AVX2 void four_draws(uint64_t z, gint32 *out) {
  uint64_t first = z >> 49 | ((z >> 34) & 0x7fff) << 32;
  uint64_t second = ((z >> 19) & 0x7fff) | ((z >> 4) & 0x7fff) << 32;
  memcpy(out, &first, sizeof first);
  memcpy(out + 2, &second, sizeof second);
}

/* count draws into out, the same as count calls of random_draw_from:
 * what is left of an output from before, then whole outputs, five at a
 * time: SplitMix64 gives output i from state + i times its increment, so
 * four can be made at once in a vector, and a fifth beside them with
 * scalar operations, and come out exactly as one after another. out has
 * room for 20 draws more than count, which may be written. */
AVX2 void fill_draws(RandomSource *source, gint32 *out, gint count) {
  const uint64_t step = 0x9e3779b97f4a7c15ULL;
  gint i = 0;
  while (i < count && source->left > 0)
    out[i++] = random_draw_from(source);
  gint needed = count - i;
  if (needed <= 0)
    return;
  const uint64_t start = source->state;
  const __m256i stride = _mm256_set1_epi64x((long long)(5 * step));
  __m256i state = _mm256_setr_epi64x((long long)(start + step), (long long)(start + 3 * step),
                                     (long long)(start + 2 * step), (long long)(start + 4 * step));
  uint64_t fifth = start + 4 * step; /* splitmix64 adds the fifth step */
  for (gint32 *at = out + i; at < out + count; at += 20) {
    sixteen_draws(state, at);
    state = _mm256_add_epi64(state, stride);
    four_draws(splitmix64(&fifth), at + 16);
    fifth += 4 * step;
  }
  source->state = start + (uint64_t)(needed / 4) * step;
  if (needed % 4 != 0) {
    /* The last output is taken in part; the rest of it is left for the
     * next draws, as random_draw_from leaves it. */
    uint64_t bits = splitmix64(&source->state);
    source->bits = bits << (15 * (needed % 4));
    source->left = 4 - needed % 4;
  }
}

/* The row's parameters as the groups use them. */
typedef struct {
  Axis axis[3];   /* hue, saturation, value */
  gint per_pixel; /* draws per pixel */
} Setup;

template <gint32 fractions>
AVX2 void scatter8(const guchar *from, guchar *to, guint stride, const Setup *setup,
                   const gint32 *draws) {
  __m256i pixels = load8(from, stride);
  const __m256i byte = _mm256_set1_epi32(255);
  __m256i hsv[3];
  to_hsv(_mm256_and_si256(pixels, byte), _mm256_and_si256(_mm256_srli_epi32(pixels, 8), byte),
         _mm256_and_si256(_mm256_srli_epi32(pixels, 16), byte), &hsv[0], &hsv[1], &hsv[2]);
  for (gint axis = 0; axis < 3; axis++) {
    if (!setup->axis[axis].moves)
      continue;
    hsv[axis] = move<fractions>(hsv[axis], draws, &setup->axis[axis], axis == 0);
    draws += lanes * (fractions + 1);
  }

  __m256i candidate, h2, s2;
  to_rgb_and_back(hsv[0], hsv[1], hsv[2], &candidate, &h2, &s2);
  /* The value always survives the round trip (hsv_to_rgb's largest
   * channel is the value), so its test is the sign of its distance, which
   * setup folds into its limit: -1 fails every pixel, 0 none. */
  __m256i fails = _mm256_or_si256(
      _mm256_or_si256(
          _mm256_cmpgt_epi32(_mm256_abs_epi32(_mm256_sub_epi32(hsv[0], h2)), setup->axis[0].limit),
          _mm256_cmpgt_epi32(_mm256_abs_epi32(_mm256_sub_epi32(hsv[1], s2)), setup->axis[1].limit)),
      setup->axis[2].limit);
  const __m256i alpha = _mm256_set1_epi32((gint32)0xff000000);
  store8(to, stride,
         select(fails, pixels, _mm256_or_si256(candidate, _mm256_and_si256(pixels, alpha))));
}

template <gint32 fractions>
__attribute__((target("avx2"))) static void
scatter_groups(const guchar *from, guchar *to, guint groups, guint stride, const Setup *setup,
               RandomSource *source) {
  alignas(32) gint32 draws[batch_draws + 32];
  guint per_group = lanes * (guint)setup->per_pixel;
  guint batch = per_group ? MAX(batch_draws / per_group, 1u) : groups;
  for (guint done = 0; done < groups;) {
    guint count = MIN(batch, groups - done);
    fill_draws(source, draws, (gint)(count * per_group));
    for (guint g = 0; g < count; g++, done++)
      scatter8<fractions>(from + done * lanes * stride, to + done * lanes * stride, stride, setup,
                          draws + g * per_group);
  }
}

typedef void (*GroupsFunction)(const guchar *, guchar *, guint, guint, const Setup *,
                               RandomSource *);

template <gint32... fractions>
static GroupsFunction groups_function(gint32 wanted, std::integer_sequence<gint32, fractions...>) {
  GroupsFunction choice = NULL;
  ((choice = fractions + 1 == wanted ? scatter_groups<fractions + 1> : choice), ...);
  return choice;
}

gboolean row_form_available(RowForm form) {
  static gint known[ROW_FORMS] = { -1, -1, -1 };
  if (form < 0 || form >= ROW_FORMS)
    return FALSE;
  if (known[form] < 0) {
    if (form == ROW_SCALAR)
      known[form] = 1;
    else if (form == ROW_AVX2)
      known[form] = __builtin_cpu_supports("avx2");
    else
      /* The plan's check of the distances is made in AVX2. */
      known[form] = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                    __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
  }
  return known[form] ? TRUE : FALSE;
}

RowForm row_form_best(void) {
  return row_form_available(ROW_AVX512) ? ROW_AVX512
         : row_form_available(ROW_AVX2) ? ROW_AVX2
                                        : ROW_SCALAR;
}

/* ROW_FORMS until a row or a caller chooses. */
static RowForm row_form = ROW_FORMS;

gboolean row_form_use(RowForm form) {
  if (!row_form_available(form))
    return FALSE;
  row_form = form;
  return TRUE;
}

/* Whether integer_magnitude agrees with the double form for distance at
 * every least draw; the answer for the last distance of each axis is
 * kept, so a pass checks once. */
__attribute__((target("avx2"))) static gboolean magnitude_is_exact(gint axis, gint32 distance) {
  static gint32 checked[3];
  static gboolean exact[3];
  if (distance <= 0 || distance > 65535)
    return FALSE;
  if (checked[axis] == distance)
    return exact[axis];
  const Doubles factor = splat(draw_factor), wide = splat((double)distance);
  const __m256i whole = _mm256_set1_epi32(distance), step = _mm256_set1_epi32(lanes);
  __m256i least = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), differ = _mm256_setzero_si256();
  for (gint32 i = 0; i < 32768; i += lanes, least = _mm256_add_epi32(least, step))
    differ =
        _mm256_or_si256(differ, _mm256_xor_si256(integer_magnitude(least, whole),
                                                 truncate(mul(wide, mul(widen(least), factor)))));
  checked[axis] = distance;
  exact[axis] = _mm256_testz_si256(differ, differ);
  return exact[axis];
}

__attribute__((target("avx2"))) static void plan_row(const ScatterParams *params, RowPlan *plan) {
  plan->fractions = MAX(params->holdness, 1);
  const gint32 distances[3] = { params->hue_distance, params->saturation_distance,
                                params->value_distance };
  plan->per_pixel = 0;
  for (gint i = 0; i < 3; i++) {
    RowAxis *axis = &plan->axis[i];
    axis->moves = distances[i] > 0;
    axis->exact = magnitude_is_exact(i, distances[i]);
    axis->distance = distances[i];
    plan->per_pixel += axis->moves ? plan->fractions + 1 : 0;
  }
}

__attribute__((target("avx2"))) static void set_up(const RowPlan *plan, Setup *setup) {
  for (gint i = 0; i < 3; i++) {
    const RowAxis *from = &plan->axis[i];
    Axis *axis = &setup->axis[i];
    axis->moves = from->moves;
    axis->exact = from->exact;
    axis->distance = splat((double)from->distance);
    axis->whole = _mm256_set1_epi32(from->distance);
    axis->limit = _mm256_set1_epi32(from->distance);
  }
  setup->per_pixel = plan->per_pixel;
  /* The value always survives the round trip, so its test is the sign of
   * its distance: -1 fails every pixel, 0 none. */
  setup->axis[2].limit = _mm256_set1_epi32(plan->axis[2].distance < 0 ? -1 : 0);
}

__attribute__((target("avx2"))) static void round_trip_vector(const gint32 *h, const gint32 *s,
                                                              const gint32 *v, gint32 *rgb,
                                                              gint32 *h2, gint32 *s2) {
  __m256i colour, round_hue, round_saturation;
  to_rgb_and_back(_mm256_loadu_si256((const __m256i *)h), _mm256_loadu_si256((const __m256i *)s),
                  _mm256_loadu_si256((const __m256i *)v), &colour, &round_hue, &round_saturation);
  _mm256_storeu_si256((__m256i *)rgb, colour);
  _mm256_storeu_si256((__m256i *)h2, round_hue);
  _mm256_storeu_si256((__m256i *)s2, round_saturation);
}

gboolean round_trip_sixteen(RowForm form, const gint32 *h, const gint32 *s, const gint32 *v,
                            guint32 *rgb, gint32 *h2, gint32 *s2) {
  if (form == ROW_SCALAR || !row_form_available(form))
    return FALSE;
  if (form == ROW_AVX512) {
    round_trip_avx512(h, s, v, rgb, h2, s2);
    return TRUE;
  }
  for (gint half = 0; half < 16; half += lanes)
    round_trip_vector(h + half, s + half, v + half, (gint32 *)rgb + half, h2 + half, s2 + half);
  return TRUE;
}

void scatter_row(const guchar *from, guchar *to, guint count, guint stride) {
  guint done = 0;
  if (G_UNLIKELY(row_form == ROW_FORMS))
    row_form = row_form_best();
  /* Scripted draws, and holdness beyond the draw buffer, go one by one. */
  const ScatterParams params = scatter_params;
  if (row_form != ROW_SCALAR && random_source.script_left == 0 &&
      params.holdness <= max_vector_holdness && count >= lanes) {
    RowPlan plan;
    plan_row(&params, &plan);
    RandomSource source = random_source;
    if (row_form == ROW_AVX512) {
      scatter_groups_avx512(from, to, count / lanes, stride, &plan, &source);
    } else {
      Setup setup;
      set_up(&plan, &setup);
      GroupsFunction groups = groups_function(
          plan.fractions, std::make_integer_sequence<gint32, max_vector_holdness>());
      groups(from, to, count / lanes, stride, &setup, &source);
    }
    random_source = source;
    done = count / lanes * lanes;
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
