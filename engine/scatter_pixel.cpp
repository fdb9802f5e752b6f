/* The per-pixel operation. Every rounding here is deliberate: the results
 * are exact to the bit only in IEEE double with one rounding per operation,
 * the values marked single rounded to float where they are formed, and
 * truncation toward zero. Build this file with -ffp-contract=off. */
#include <stdlib.h>

#include "engine/scatter.h"
#include "frame/tonejolt.h"

// Moves one pixel's colour at random in hue, saturation and value, each on a 0 to 255 scale.
// scatter_pixel converts to HSV, passes each axis with a positive distance to randomize_value and
// converts back. It then converts the result to HSV once more and leaves the pixel as it was if
// rounding took an axis further than its distance. Distances and holdness come from the shared
// scatter_params.
static const double draw_factor = 1.0 / 32767.0;
static const double sixths_factor = 6.0 / 255.0;
static const double unit_factor = 1.0 / 255.0;

// Works in place. For 200, 100, 50 delta is 150: saturation is 150 * 255 / 200 = 191.25, cut to
// 191, hue is 50 / 150 * 42.5 = 14.17, cut to 14, and value is 200.
void rgb_to_hsv(gint32 *r, gint32 *g, gint32 *b) {
  gint32 red = *r, green = *g, blue = *b;
  gint32 max = MAX(red, MAX(green, blue));
  gint32 min = MIN(red, MIN(green, blue));
  gint32 delta = max - min;

  float saturation = 0.0f;
  if (max != 0)
    saturation = (float)((double)(delta * 255) / (double)max);

  double hue = 0.0;
  if (delta != 0) {
    if (red == max)
      hue = (double)(green - blue) / (double)delta;
    else if (green == max)
      hue = (double)(blue - red) / (double)delta + 2.0;
    else
      hue = (double)(red - green) / (double)delta + 4.0;
    hue *= 42.5;
    if (hue < 0.0)
      hue += 255.0;
  }

  *r = (gint32)hue;
  *g = (gint32)saturation;
  *b = max;
}

void hsv_to_rgb(gint32 *h, gint32 *s, gint32 *v) {
  if (*s == 0) {
    *h = *v;
    *s = *v;
    return;
  }

  double hue = (double)*h * sixths_factor;
  // At exactly 6.0 the hue has come full circle to red. Left alone, it would reach the default
  // case with fraction 0 and give magenta.
  if (hue == 6.0)
    hue = 0.0;
  float value = (float)((double)*v * unit_factor);
  float saturation = (float)((double)*s * unit_factor);

  gint32 sector = (gint32)hue;
  double fraction = hue - sector;
  float p = (float)((1.0 - saturation) * value);
  float q = (float)((1.0 - fraction * saturation) * value);
  float t = (float)((1.0 - (1.0 - fraction) * saturation) * value);

  float red, green, blue;
  switch (sector) {
  case 0: red = value, green = t, blue = p; break;
  case 1: red = q, green = value, blue = p; break;
  case 2: red = p, green = value, blue = t; break;
  case 3: red = p, green = q, blue = value; break;
  case 4: red = t, green = p, blue = value; break;
  default: red = value, green = p, blue = q; break;
  }

  *h = (gint32)((double)red * 255.0);
  *s = (gint32)((double)green * 255.0);
  *v = (gint32)((double)blue * 255.0);
}

gint32 randomize_value(gint32 value, gint32 min, gint32 max, gint32 wrap, gint32 distance) {
  gint32 width = max - min + 1;

  double fraction = random_draw() * draw_factor;
  // The smallest of holdness draws wins, so a higher holdness favours small moves. At 1 or less
  // there is still one draw, plus the one for the sign.
  for (gint32 i = 1; i < scatter_params.holdness; i++) {
    double next = random_draw() * draw_factor;
    if (next < fraction)
      fraction = next;
  }
  gint32 sign = random_draw() < 16384 ? -1 : 1;

  // The remainder keeps the magnitude below width, so a single wrap is enough: over 0 to 255, 270
  // becomes 14, and 10 - 14 = -4 wraps to 252 or is held at 0.
  gint32 magnitude = (gint32)(distance * fraction) % width;
  gint32 moved = value + sign * magnitude;
  if (moved < min)
    moved = wrap == 1 ? moved + width : min;
  if (moved > max)
    moved = wrap == 1 ? moved - width : max;
  return moved;
}

void scatter_pixel(guchar *r, guchar *g, guchar *b) {
  gint32 h = *r, s = *g, v = *b;
  rgb_to_hsv(&h, &s, &v);

  // An axis that is off takes no draws. scatter_row counts its draws by the same rule and in this
  // axis order, so the two must change together.
  if (scatter_params.hue_distance > 0)
    h = randomize_value(h, 0, 255, 1, scatter_params.hue_distance);
  if (scatter_params.saturation_distance > 0)
    s = randomize_value(s, 0, 255, 0, scatter_params.saturation_distance);
  if (scatter_params.value_distance > 0)
    v = randomize_value(v, 0, 255, 0, scatter_params.value_distance);

  gint32 red = h, green = s, blue = v;
  hsv_to_rgb(&red, &green, &blue);
  gint32 h2 = red, s2 = green, v2 = blue;
  rgb_to_hsv(&h2, &s2, &v2);

  // The hue gap is not measured round the circle: a grey whose hue moved from 0 to 253 reads back
  // as 0, a gap of 253.
  if (abs(h - h2) > scatter_params.hue_distance)
    return;
  if (abs(s - s2) > scatter_params.saturation_distance)
    return;
  if (abs(v - v2) > scatter_params.value_distance)
    return;

  *r = (guchar)red;
  *g = (guchar)green;
  *b = (guchar)blue;
}
