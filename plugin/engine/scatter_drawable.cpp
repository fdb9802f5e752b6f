/* The pass over a drawable: the selection's bounding rectangle, portion by
 * portion, from the drawable's tiles into its shadow. */
#include "plugin/engine/scatter.h"

GStatusType scatter_drawable(gint32 drawable_id) {
  GDrawable *drawable = gimp_drawable_get(drawable_id);
  /* Grey and indexed pixels are not three colour bytes: scattering them
   * would corrupt the drawable, so it is left exactly as it is. */
  if (!gimp_drawable_color(drawable_id)) {
    gimp_drawable_detach(drawable);
    return STATUS_EXECUTION_ERROR;
  }
  gint has_alpha = gimp_drawable_has_alpha(drawable_id) ? 1 : 0;

  gint x1, y1, x2, y2;
  gimp_drawable_mask_bounds(drawable_id, &x1, &y1, &x2, &y2);
  /* 64-bit: a 32-bit product overflows past 2^31 pixels. */
  gint64 total = (gint64)(x2 - x1) * (y2 - y1);
  /* Below 100 pixels every pixel is reported. */
  gint64 interval = MAX(total / 100, (gint64)1);

  gimp_tile_cache_ntiles(2 * (drawable->width / gimp_tile_width()) + 2);

  GPixelRgn source, destination;
  gimp_pixel_rgn_init(&source, drawable, x1, y1, x2 - x1, y2 - y1, 0, 0);
  gimp_pixel_rgn_init(&destination, drawable, x1, y1, x2 - x1, y2 - y1, 1, 1);

  gimp_progress_init((gchar *)"tonejolt: scattering...");
  random_seed_for_pass();

  guint stride = has_alpha ? 4 : 3;
  gint64 counter = 0;
  gint64 next_report = interval; /* the next multiple of interval */
  for (gpointer portion = gimp_pixel_rgns_register(2, &source, &destination); portion;
       portion = gimp_pixel_rgns_process(portion)) {
    for (guint row = 0; row < source.h; row++) {
      scatter_row(source.data + row * source.rowstride,
                  destination.data + row * destination.rowstride, source.w, stride);
      /* Each report as the pixel that reached it would have made it. */
      counter += source.w;
      for (; next_report <= counter; next_report += interval)
        gimp_progress_update((double)next_report / (double)total);
    }
  }

  gimp_progress_update(1.0);
  gimp_drawable_flush(drawable);
  gimp_drawable_merge_shadow(drawable->id, 1);
  gimp_drawable_update(drawable->id, x1, y1, x2 - x1, y2 - y1);
  gimp_drawable_detach(drawable);
  return STATUS_SUCCESS;
}
