/* The constant factors of the pixel operation. The row's vector form must
 * multiply by the very same doubles to give the same bits, so both take
 * them from here. */
#ifndef TONEJOLT_ENGINE_FACTORS_H
#define TONEJOLT_ENGINE_FACTORS_H

static const double draw_factor = 1.0 / 32767.0; /* a draw as a fraction of 1 */
static const double sixths_factor = 6.0 / 255.0; /* a hue as sixths of the circle */
static const double unit_factor = 1.0 / 255.0;   /* a channel as a fraction of 1 */

#endif
