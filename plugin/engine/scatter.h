/* The scatter engine: the per-pixel move in HSV space, its random source and
 * the pass over a drawable. */
#ifndef TONEJOLT_ENGINE_SCATTER_H
#define TONEJOLT_ENGINE_SCATTER_H

#include <libgimp/gimp.h>
#include <stdint.h>

/* ---- The parameters ---- */

/* The procedure's name, and the key under which its parameters are stored. */
#define PLUG_IN_NAME "plug_in_tonejolt"

/* The saved parameters: exactly these 16 bytes, in native byte order, are
 * what the host stores under PLUG_IN_NAME. */
typedef struct {
  gint32 holdness;            /* draws per move; the least one is kept */
  gint32 hue_distance;        /* largest move on the hue axis, 0 to 255 */
  gint32 saturation_distance; /* largest move on the saturation axis, 0 to 255 */
  gint32 value_distance;      /* largest move on the value axis, 0 to 255 */
} ScatterParams;

static_assert(sizeof(ScatterParams) == 16, "the stored block is 16 bytes");

/* The one instance, defined with the run procedure: filled by run, edited
 * by the parameter dialog, read by scatter_pixel at every pixel. */
extern ScatterParams scatter_params;

/* ---- The pass ---- */

/* Scatters every pixel of the selection's bounding rectangle of an RGB or
 * RGBA drawable through its shadow, merges the shadow as one undo step and
 * updates the rectangle. Seeds the random source first. Answers
 * STATUS_SUCCESS, or STATUS_EXECUTION_ERROR, touching nothing, for a drawable
 * that is not RGB or RGBA. */
GStatusType scatter_drawable(gint32 drawable_id);

/* Scatters count pixels, stride bytes apart (3, or 4 with alpha), from from
 * into to: each pixel gets exactly what scatter_pixel gives it, with the
 * same draws in the same order; alpha is copied unchanged. Can't fail. */
void scatter_row(const guchar *from, guchar *to, guint count, guint stride);

/* ---- The row's forms ---- */

/* How scatter_row goes through a row: pixel by pixel, eight at a time in
 * AVX2, or sixteen in AVX-512 (F, BW and DQ). Every form gives the same
 * bytes from the same draws. */
typedef enum { ROW_SCALAR, ROW_AVX2, ROW_AVX512, ROW_FORMS } RowForm;

/* Whether this machine can run form. Can't fail. */
gboolean row_form_available(RowForm form);

/* The widest form this machine runs: the one scatter_row uses unless told
 * otherwise. Can't fail. */
RowForm row_form_best(void);

/* For tests and benchmarks: scatter_row uses form from now on. Answers
 * FALSE, changing nothing, where the machine lacks it. */
gboolean row_form_use(RowForm form);

/* For tests: hsv_to_rgb of sixteen triples as form computes them in
 * scatter_row, each colour packed as red | green << 8 | blue << 16, and the
 * hue and saturation rgb_to_hsv gives it. Answers FALSE, touching nothing,
 * for the scalar form or one the machine lacks. */
gboolean round_trip_sixteen(RowForm form, const gint32 *h, const gint32 *s, const gint32 *v,
                            guint32 *rgb, gint32 *h2, gint32 *s2);

/* ---- The pixel operation ---- */

/* Moves the colour in HSV space by the distances of scatter_params and
 * writes the new colour back only if it survives the round trip. Can't fail. */
void scatter_pixel(guchar *r, guchar *g, guchar *b);

/* In place: red, green, blue (0 to 255) become hue (0 to 254), saturation
 * and value (0 to 255). */
void rgb_to_hsv(gint32 *r, gint32 *g, gint32 *b);

/* In place: hue, saturation, value (0 to 255; hue 255 is hue 0) become red,
 * green and blue. */
void hsv_to_rgb(gint32 *h, gint32 *s, gint32 *v);

/* value moved by up to distance (> 0) within min..max, wrapping when wrap
 * is 1 and clamping otherwise; the size of the move is the least of
 * scatter_params.holdness draws. */
gint32 randomize_value(gint32 value, gint32 min, gint32 max, gint32 wrap, gint32 distance);

/* ---- The random source ---- */

/* One draw: 0 to 32767, every value equally likely. */
gint32 random_draw(void);

/* Restarts the source from seed; equal seeds give equal sequences. */
void random_seed(uint64_t seed);

/* Seeds from TONEJOLT_SEED when it is set, else from the clock at
 * sub-second resolution mixed with the process id. */
void random_seed_for_pass(void);

/* For tests: the next count draws come from draws (which must outlive them),
 * in order; after the last, or after random_script(NULL, 0), the generator
 * serves again. Answers how many scripted draws were taken. */
void random_script(const gint32 *draws, gint count);
gint random_script_taken(void);

#endif
