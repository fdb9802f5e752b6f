/* What the plug-in's parts share: the parameter record and the drawable of
 * the current call. */
#ifndef TONEJOLT_FRAME_TONEJOLT_H
#define TONEJOLT_FRAME_TONEJOLT_H

#include <libgimp/gimp.h>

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

/* Filled by run, edited by the parameter dialog, read at every pixel. */
extern ScatterParams scatter_params;

/* The drawable of the current call, set by run before anything else. */
extern gint32 drawable_id;

#endif
