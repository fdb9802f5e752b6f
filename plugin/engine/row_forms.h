/* What the row's two vector forms share: the plan of a row that both work
 * from, and the sixteen-lane form's entry points, which scatter_row16.cpp
 * builds for AVX-512 and scatter_row.cpp chooses at run time. The engine's
 * own header. */
#ifndef TONEJOLT_ENGINE_ROW_FORMS_H
#define TONEJOLT_ENGINE_ROW_FORMS_H

#include "plugin/engine/random_source.h"
#include "plugin/engine/scatter.h"

enum {
  lanes = 8, /* pixels in a group: the draws go to pixels group by group */
  max_vector_holdness = 16,
  /* Draws made at once: 16 KB, within the first-level cache with the
   * rows they serve. */
  batch_draws = 4096,
};

/* One axis of the row as scatter_params gives it. */
typedef struct {
  gboolean moves;  /* distance > 0 */
  gboolean exact;  /* floor(least * distance / 32767) is the magnitude for distance */
  gint32 distance; /* the axis's distance, any gint32 */
} RowAxis;

typedef struct {
  RowAxis axis[3];  /* hue, saturation, value */
  gint32 fractions; /* draws whose least is kept, 1 to max_vector_holdness */
  gint per_pixel;   /* draws per pixel */
} RowPlan;

/* ---- The sixteen-lane form (AVX-512 F, BW and DQ) ---- */

/* Scatters groups groups of eight pixels, stride bytes apart, from from
 * into to, two groups at once: each group takes the next 8 * per_pixel
 * draws of source, lane by lane, exactly as the eight-lane form takes
 * them. Only on a machine with AVX-512 F, BW and DQ. Can't fail. */
void scatter_groups_avx512(const guchar *from, guchar *to, guint groups, guint stride,
                           const RowPlan *plan, RandomSource *source);

/* hsv_to_rgb of sixteen triples and the round trip's hue and saturation,
 * as round_trip_sixteen describes them. Only on such a machine. */
void round_trip_avx512(const gint32 *h, const gint32 *s, const gint32 *v, guint32 *rgb, gint32 *h2,
                       gint32 *s2);

#endif
