/* The random source's state and its draw, inline for the pixel operation,
 * which makes up to a dozen draws per pixel. The engine's own header; the
 * rest of the plug-in uses random_draw from scatter.h. */
#ifndef TONEJOLT_ENGINE_RANDOM_SOURCE_H
#define TONEJOLT_ENGINE_RANDOM_SOURCE_H

#include "plugin/engine/scatter.h"

/* SplitMix64 (Steele, Lea and Flood). Each 64-bit output gives four draws,
 * its top 60 bits taken 15 at a time from the high end, so every value 0 to
 * 32767 is equally likely and the generator runs once for four draws. The
 * platform's rand ranges to 2^31 - 1 here and does not serve. */
typedef struct {
  uint64_t state;
  uint64_t bits;        /* what is left of the last output, high bits first */
  gint left;            /* draws left in bits */
  const gint32 *script; /* tests' draws, served first */
  gint script_left;
  gint script_taken;
} RandomSource;

extern RandomSource random_source;

static inline uint64_t splitmix64(uint64_t *state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

/* One draw from source: random_source itself, or a copy of it that a
 * caller holds in registers across many draws and then stores back, so
 * that draws do not wait on each other through memory. */
static inline gint32 random_draw_from(RandomSource *source) {
  if (G_UNLIKELY(source->script_left > 0)) {
    source->script_left--;
    source->script_taken++;
    return *source->script++;
  }
  if (source->left == 0) {
    source->bits = splitmix64(&source->state);
    source->left = 4;
  }
  gint32 draw = (gint32)(source->bits >> 49);
  source->bits <<= 15;
  source->left--;
  return draw;
}

/* count draws into out, the same as count calls of random_draw_from, but
 * four at a time from each output where the bits allow. */
static inline void random_fill(RandomSource *source, gint32 *out, gint count) {
  gint i = 0;
  while (i < count && (source->left > 0 || source->script_left > 0))
    out[i++] = random_draw_from(source);
  for (; count - i >= 4; i += 4) {
    uint64_t bits = splitmix64(&source->state);
    out[i] = (gint32)(bits >> 49);
    out[i + 1] = (gint32)((bits >> 34) & 0x7fff);
    out[i + 2] = (gint32)((bits >> 19) & 0x7fff);
    out[i + 3] = (gint32)((bits >> 4) & 0x7fff);
  }
  while (i < count)
    out[i++] = random_draw_from(source);
}

#endif
