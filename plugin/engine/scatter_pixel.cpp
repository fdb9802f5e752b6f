/* The per-pixel operation. Every rounding here is deliberate: the results
 * are exact to the bit only in IEEE double with one rounding per operation,
 * the values marked single rounded to float where they are formed, and
 * truncation toward zero. Build this file with -ffp-contract=off.
 *
 * The conversions run once per pixel three times over, so what can be taken
 * from a table is computed once, by the direct formulas below, and looked
 * up after; the tests hold the looked-up forms to the direct ones for every
 * input. */
#include <stdlib.h>

#include "plugin/engine/factors.h"
#include "plugin/engine/random_source.h"
#include "plugin/engine/scatter.h"

/* Which of red, green and blue holds the largest channel decides the hue
 * formula; the hue table has one part for each. */
enum { formula_red, formula_green, formula_blue };

typedef struct {
  double reciprocal[256];   /* 1 / max; gives the same saturations as dividing by max */
  guchar hue[3][256 * 256]; /* by formula, then by hue_index(difference, delta) */
  gint32 sector[256];       /* by hue: trunc(H), H = hue * 6/255, with hue 255 as hue 0 */
  double fraction[256];     /* by hue: H - sector */
  float unit[256];          /* by value or saturation: single(x * 1/255) */
} Tables;

static Tables tables;
static gboolean tables_ready;

/* The hue of one formula (r, g or b the largest) for the difference of the
 * other two channels and delta: the division, the addition and the
 * multiplication each rounded in double, in this order. */
static gint32 direct_hue(gint32 formula, gint32 difference, gint32 delta) {
  double hue = (double)difference / (double)delta;
  if (formula == formula_green)
    hue = hue + 2.0;
  else if (formula == formula_blue)
    hue = hue + 4.0;
  hue = hue * 42.5;
  if (hue < 0.0)
    hue += 255.0;
  return (gint32)hue;
}

static inline gint32 hue_index(gint32 difference, gint32 delta) {
  /* Delta d has the 2d + 1 differences -d to d, after those of 0 to d - 1;
   * delta 0, a grey, has the one entry 0 with hue 0. */
  return delta * delta + difference + delta;
}

static void build_tables(void) {
  tables.reciprocal[0] = 0.0;
  for (gint32 max = 1; max < 256; max++)
    tables.reciprocal[max] = 1.0 / (double)max;
  for (gint32 formula = formula_red; formula <= formula_blue; formula++)
    for (gint32 delta = 1; delta < 256; delta++) /* delta 0 keeps its hue 0 */
      for (gint32 difference = -delta; difference <= delta; difference++)
        tables.hue[formula][hue_index(difference, delta)] =
            (guchar)direct_hue(formula, difference, delta);
  for (gint32 i = 0; i < 256; i++) {
    double hue = (double)i * sixths_factor;
    if (hue == 6.0)
      hue = 0.0;
    tables.sector[i] = (gint32)hue;
    tables.fraction[i] = hue - tables.sector[i];
    tables.unit[i] = (float)((double)i * unit_factor);
  }
  tables_ready = TRUE;
}

static inline void convert_to_hsv(gint32 red, gint32 green, gint32 blue, gint32 *hue,
                                  gint32 *saturation, gint32 *value) {
  gint32 max = MAX(red, MAX(green, blue));
  gint32 min = MIN(red, MIN(green, blue));
  gint32 delta = max - min;

  /* delta * 255 / max, made single; 0 for black, where the reciprocal is 0. */
  *saturation = (gint32)(float)((double)(delta * 255) * tables.reciprocal[max]);
  *value = max;
  /* Selected, not branched on: which channel is largest changes from one
   * noisy pixel to the next. The first of red, green, blue wins a tie. */
  gint32 formula = red == max ? formula_red : green == max ? formula_green : formula_blue;
  gint32 difference = formula == formula_red     ? green - blue
                      : formula == formula_green ? blue - red
                                                 : red - green;
  *hue = tables.hue[formula][hue_index(difference, delta)];
}

static inline void convert_to_rgb(gint32 hue, gint32 saturation, gint32 value, gint32 *red,
                                  gint32 *green, gint32 *blue) {
  gint32 sector = tables.sector[hue];
  double fraction = tables.fraction[hue];
  float v = tables.unit[value];
  float s = tables.unit[saturation];

  /* With saturation 0, p, q and t all equal V, and V × 255 truncates to
   * the value itself for every value: the grey needs no case of its own. */
  float p = (float)((1.0 - s) * v);
  float q = (float)((1.0 - fraction * s) * v);
  float t = (float)((1.0 - (1.0 - fraction) * s) * v);
  gint32 iv = (gint32)((double)v * 255.0), ip = (gint32)((double)p * 255.0);
  gint32 iq = (gint32)((double)q * 255.0), it = (gint32)((double)t * 255.0);
  /* Selected by sector without a branch per sector. */
  *red = sector == 0 || sector == 5 ? iv : sector == 1 ? iq : sector == 4 ? it : ip;
  *green = sector == 1 || sector == 2 ? iv : sector == 0 ? it : sector == 3 ? iq : ip;
  *blue = sector == 3 || sector == 4 ? iv : sector == 2 ? it : sector == 5 ? iq : ip;
}

void rgb_to_hsv(gint32 *r, gint32 *g, gint32 *b) {
  if (G_UNLIKELY(!tables_ready))
    build_tables();
  convert_to_hsv(*r, *g, *b, r, g, b);
}

void hsv_to_rgb(gint32 *h, gint32 *s, gint32 *v) {
  if (G_UNLIKELY(!tables_ready))
    build_tables();
  convert_to_rgb(*h, *s, *v, h, s, v);
}

/* Inlined into the pixel operation, where the bounds are the constants 0
 * and 255 and the remainder by the width becomes a mask. */
static inline __attribute__((always_inline)) gint32 move_value(RandomSource *source, gint32 value,
                                                               gint32 min, gint32 max, gint32 wrap,
                                                               gint32 distance) {
  gint32 width = max - min + 1;

  /* The least of the fractions is the fraction of the least draw: the
   * factor is positive and no two draws give the same fraction. Keeping
   * the integer lets the minimum, like the sign, go without a branch;
   * both are coin tosses that no predictor guesses. */
  gint32 least = random_draw_from(source);
  for (gint32 i = 1; i < scatter_params.holdness; i++) {
    gint32 next = random_draw_from(source);
    least = next < least ? next : least;
  }
  gint32 sign = ((random_draw_from(source) >> 14) << 1) - 1; /* 0-16383: -1, 16384-32767: +1 */

  gint32 magnitude = (gint32)(distance * (least * draw_factor)) % width;
  gint32 moved = value + sign * magnitude;
  if (moved < min)
    moved = wrap == 1 ? moved + width : min;
  if (moved > max)
    moved = wrap == 1 ? moved - width : max;
  return moved;
}

gint32 randomize_value(gint32 value, gint32 min, gint32 max, gint32 wrap, gint32 distance) {
  return move_value(&random_source, value, min, max, wrap, distance);
}

void scatter_pixel(guchar *r, guchar *g, guchar *b) {
  if (G_UNLIKELY(!tables_ready))
    build_tables();
  const ScatterParams params = scatter_params;
  RandomSource source = random_source;

  gint32 h, s, v;
  convert_to_hsv(*r, *g, *b, &h, &s, &v);
  if (params.hue_distance > 0)
    h = move_value(&source, h, 0, 255, 1, params.hue_distance);
  if (params.saturation_distance > 0)
    s = move_value(&source, s, 0, 255, 0, params.saturation_distance);
  if (params.value_distance > 0)
    v = move_value(&source, v, 0, 255, 0, params.value_distance);
  random_source = source;

  gint32 red, green, blue, h2, s2, v2;
  convert_to_rgb(h, s, v, &red, &green, &blue);
  convert_to_hsv(red, green, blue, &h2, &s2, &v2);

  /* The round trip; no wrap-around on hue. A pixel that fails keeps its
   * colour, taken by selection rather than a branch that noise makes a
   * coin toss. */
  gboolean passes = (abs(h - h2) <= params.hue_distance) &
                    (abs(s - s2) <= params.saturation_distance) &
                    (abs(v - v2) <= params.value_distance);
  *r = passes ? (guchar)red : *r;
  *g = passes ? (guchar)green : *g;
  *b = passes ? (guchar)blue : *b;
}
