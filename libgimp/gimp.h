/* The plug-in interface of the 1.1 series, as Tonejolt's embedded host
 * offers it: the records, the constants and the calls a plug-in makes.
 * A plug-in includes only this header, GLib and GTK. The embedded host in
 * host/ answers the calls on drawables, the store, progress and displays
 * over the channel; the tiles and pixel regions the plug-in's library
 * answers itself (libgimp/regions.cpp), on the memory the host shares. */
#ifndef LIBGIMP_GIMP_H
#define LIBGIMP_GIMP_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parameter types (the values the host protocol fixes). */
typedef enum {
  PARAM_INT32 = 0,
  PARAM_INT16 = 1,
  PARAM_INT8 = 2,
  PARAM_FLOAT = 3,
  PARAM_STRING = 4,
  PARAM_COLOR = 10,
  PARAM_DISPLAY = 12,
  PARAM_IMAGE = 13,
  PARAM_LAYER = 14,
  PARAM_CHANNEL = 15,
  PARAM_DRAWABLE = 16,
  PARAM_SELECTION = 17,
  PARAM_STATUS = 21,
  PARAM_END = 22
} GParamType;

/* Procedure types. */
typedef enum {
  PROC_INTERNAL = 0,
  PROC_PLUG_IN = 1,
  PROC_EXTENSION = 2,
  PROC_TEMPORARY = 3
} GProcedureType;

/* Run modes: parameter 0 of every call. */
typedef enum { RUN_INTERACTIVE = 0, RUN_NONINTERACTIVE = 1, RUN_WITH_LAST_VALS = 2 } GRunModeType;

/* Outcome of a call, handed back as the status return value. */
typedef enum {
  STATUS_EXECUTION_ERROR = 0,
  STATUS_CALLING_ERROR = 1,
  STATUS_PASS_THROUGH = 2,
  STATUS_SUCCESS = 3,
  STATUS_CANCEL = 4
} GStatusType;

typedef union {
  gint32 d_int32;
  gint16 d_int16;
  gint8 d_int8;
  gdouble d_float;
  gchar *d_string;
  gint32 d_display;
  gint32 d_image;
  gint32 d_layer;
  gint32 d_channel;
  gint32 d_drawable;
  gint32 d_selection;
  gint32 d_status; /* a GStatusType */
} GParamData;

typedef struct {
  GParamType type;
  GParamData data;
} GParam;

typedef struct {
  GParamType type;
  gchar *name;
  gchar *description;
} GParamDef;

typedef void (*GRunProc)(gchar *name, gint nparams, GParam *param, gint *nreturn_vals,
                         GParam **return_vals);

typedef struct {
  void (*init_proc)(void); /* may be NULL */
  void (*quit_proc)(void); /* may be NULL */
  void (*query_proc)(void);
  GRunProc run_proc;
} GPlugInInfo;

/* A handle on one drawable, from gimp_drawable_get. */
typedef struct {
  gint32 id;
  guint width;  /* pixels */
  guint height; /* pixels */
  guint bpp;    /* bytes per pixel */
  guint ntile_rows;
  guint ntile_cols;
} GDrawable;

/* A rectangle of a drawable (or of its shadow) and, while it is being
 * iterated, the portion handed out last. */
typedef struct {
  guchar *data;        /* first byte of the current portion */
  GDrawable *drawable; /* the drawable the region lies on */
  guint bpp;           /* bytes per pixel */
  guint rowstride;     /* bytes from one row of the portion to the next */
  guint x, y;          /* top left corner: of the region, then of the portion */
  guint w, h;          /* size: of the region, then of the portion */
  guint dirty : 1;     /* the region is written */
  guint shadow : 1;    /* the region lies on the drawable's shadow copy */
  guint process_count;
} GPixelRgn;

/* The plug-in exports this record; gimp_main reaches it by name. */
extern GPlugInInfo PLUG_IN_INFO;

/* Start-up: runs query or run as the host asks, returns the exit status. */
int gimp_main(int argc, char *argv[]);

/* Procedural database. */
void gimp_install_procedure(gchar *name, gchar *blurb, gchar *help, gchar *author, gchar *copyright,
                            gchar *date, gchar *menu_path, gchar *image_types, gint type,
                            gint nparams, gint nreturn_vals, GParamDef *params,
                            GParamDef *return_vals);

/* The per-procedure data store. gimp_get_data copies the block stored under
 * id into data, or leaves data as it is when none is stored; it copies the
 * whole block, so check its length first with gimp_get_data_size, which
 * answers 0 when nothing is stored. */
void gimp_get_data(gchar *id, gpointer data);
gint32 gimp_get_data_size(gchar *id);
void gimp_set_data(gchar *id, gpointer data, guint32 length);

/* Drawables. gimp_drawable_get answers NULL for an unknown ID. */
GDrawable *gimp_drawable_get(gint32 drawable_id);
void gimp_drawable_detach(GDrawable *drawable);
void gimp_drawable_flush(GDrawable *drawable);
guint gimp_drawable_width(gint32 drawable_id);
guint gimp_drawable_height(gint32 drawable_id);
gint gimp_drawable_has_alpha(gint32 drawable_id);
gint gimp_drawable_color(gint32 drawable_id); /* RGB or RGBA */
gint gimp_drawable_gray(gint32 drawable_id);  /* grey, with or without alpha */
gint gimp_drawable_indexed(gint32 drawable_id);
/* Bounding rectangle of the selection: x2, y2 one past the last column and
 * row; the whole drawable with nothing selected. Answers whether a selection
 * is present. */
gint gimp_drawable_mask_bounds(gint32 drawable_id, gint *x1, gint *y1, gint *x2, gint *y2);
void gimp_drawable_merge_shadow(gint32 drawable_id, gint undo);
void gimp_drawable_update(gint32 drawable_id, gint x, gint y, guint width, guint height);

/* Tiles and pixel regions. */
guint gimp_tile_width(void);
guint gimp_tile_height(void);
void gimp_tile_cache_ntiles(gulong ntiles);
void gimp_pixel_rgn_init(GPixelRgn *pr, GDrawable *drawable, gint x, gint y, gint width,
                         gint height, gint dirty, gint shadow);
void gimp_pixel_rgn_get_rect(GPixelRgn *pr, guchar *buf, gint x, gint y, gint width, gint height);
/* Registers nrgns regions (GPixelRgn *...) over the same rectangle and hands
 * out their first portion; NULL when there is none. */
gpointer gimp_pixel_rgns_register(gint nrgns, ...);
/* The next portion of every registered region; NULL (and the iterator freed)
 * after the last. */
gpointer gimp_pixel_rgns_process(gpointer pri);

/* Progress and displays. */
void gimp_progress_init(gchar *message);
void gimp_progress_update(gdouble percentage); /* 0.0 to 1.0 */
void gimp_displays_flush(void);

/* Display settings for previews. */
gint gimp_use_xshm(void);
gdouble gimp_gamma(void);
gint gimp_install_cmap(void);
guchar *gimp_color_cube(void); /* red, green, blue and grey shades */
gchar *gimp_gtkrc(void);

#ifdef __cplusplus
}
#endif

#endif
