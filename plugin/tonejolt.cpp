/* The plug-in's face to the host: entry point, registration and the run
 * procedure that takes the parameters by run mode and runs the pass. */

#include "plugin/engine/scatter.h"
#include "plugin/ui/ui.h"

static void query(void);
static void run(gchar *name, gint nparams, GParam *param, gint *nreturn_vals, GParam **return_vals);
static void fetch_stored_params(void);
static gint interactive_run(void);

GPlugInInfo PLUG_IN_INFO = {
  NULL,  /* init_proc */
  NULL,  /* quit_proc */
  query, /* query_proc */
  run,   /* run_proc */
};

ScatterParams scatter_params = { 2, 3, 10, 10 };
gint32 drawable_id;

/* File-level so that it is still valid when the host reads it after run. */
static GParam return_values[1];

/* The registered parameters: run mode, image, drawable, then the four
 * values that a non-interactive call brings. */
static const gint n_call_params = 7;

static void query(void) {
  static GParamDef params[] = {
    { PARAM_INT32, (gchar *)"run_mode", (gchar *)"Interactive, non-interactive" },
    { PARAM_IMAGE, (gchar *)"image", (gchar *)"Input image (not used)" },
    { PARAM_DRAWABLE, (gchar *)"drawable", (gchar *)"Input drawable" },
    { PARAM_INT32, (gchar *)"holdness", (gchar *)"convolution strength" },
    { PARAM_INT32, (gchar *)"hue_distance", (gchar *)"distribution distance on hue axis [0,255]" },
    { PARAM_INT32, (gchar *)"saturation_distance",
      (gchar *)"distribution distance on saturation axis [0,255]" },
    { PARAM_INT32, (gchar *)"value_distance",
      (gchar *)"distribution distance on value axis [0,255]" },
  };

  gimp_install_procedure((gchar *)PLUG_IN_NAME, (gchar *)"Scattering pixel values in HSV space",
                         (gchar *)"Scattering pixel values in HSV space",
                         (gchar *)"Tonejolt authors", (gchar *)"Tonejolt authors", (gchar *)"1997",
                         (gchar *)"<Image>/Filters/Colors/Tonejolt", (gchar *)"RGB*", PROC_PLUG_IN,
                         n_call_params, 0, params, NULL);
}

/* Copies the block stored under our name into scatter_params, but only a
 * block of exactly our size: a longer one written by something else would
 * overrun the record. */
static void fetch_stored_params(void) {
  if (gimp_get_data_size((gchar *)PLUG_IN_NAME) == (gint32)sizeof(ScatterParams))
    gimp_get_data((gchar *)PLUG_IN_NAME, &scatter_params);
}

static void run(gchar *name, gint nparams, GParam *param, gint *nreturn_vals,
                GParam **return_vals) {
  (void)name;
  *nreturn_vals = 1;
  *return_vals = return_values;
  return_values[0].type = PARAM_STATUS;
  /* Every mode reads parameters 0 and 2; a shorter call has neither. */
  if (nparams < 3) {
    return_values[0].data.d_status = STATUS_CALLING_ERROR;
    return;
  }

  drawable_id = param[2].data.d_drawable;
  gint32 run_mode = param[0].data.d_int32;
  return_values[0].data.d_status = STATUS_EXECUTION_ERROR;

  switch (run_mode) {
  case RUN_INTERACTIVE:
    if (!interactive_run())
      return;
    break;
  case RUN_NONINTERACTIVE:
    /* Reading parameters 3 to 6 of a shorter call would read past it. */
    if (nparams < n_call_params) {
      return_values[0].data.d_status = STATUS_CALLING_ERROR;
      return;
    }
    scatter_params.holdness = param[3].data.d_int32;
    scatter_params.hue_distance = param[4].data.d_int32;
    scatter_params.saturation_distance = param[5].data.d_int32;
    scatter_params.value_distance = param[6].data.d_int32;
    break;
  case RUN_WITH_LAST_VALS: fetch_stored_params(); break;
  default: break;
  }

  GStatusType status = scatter_drawable(drawable_id);

  if (run_mode != RUN_NONINTERACTIVE)
    gimp_displays_flush();
  if (run_mode == RUN_INTERACTIVE && status == STATUS_SUCCESS)
    gimp_set_data((gchar *)PLUG_IN_NAME, &scatter_params, sizeof(ScatterParams));

  return_values[0].type = PARAM_STATUS;
  return_values[0].data.d_status = status;
}

/* The interactive branch: the stored values, the RGB test, the dialog.
 * Answers 1 to go on with the pass, 0 when the run ends here. */
static gint interactive_run(void) {
  fetch_stored_params();
  if (!gimp_drawable_color(drawable_id)) {
    message_box(1, "RGB drawable is not selected.");
    return 0;
  }
  return parameter_dialog();
}
