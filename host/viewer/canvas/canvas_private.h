/* What the canvas's two files share: its one record, drawn and selected on
 * in canvas.cpp, zoomed, fitted, scrolled and panned in view.cpp. */
#ifndef TONEJOLT_HOST_VIEWER_CANVAS_CANVAS_PRIVATE_H
#define TONEJOLT_HOST_VIEWER_CANVAS_CANVAS_PRIVATE_H

#include "host/viewer/canvas/canvas.h"

typedef struct {
  GtkWidget *scrolled, *area;
  cairo_surface_t *surface;      /* the image at 1:1, premultiplied */
  cairo_surface_t *scaled;       /* the image at the zoom, when that is below 1:1 */
  cairo_pattern_t *checkerboard; /* in screen pixels */
  gint width, height;            /* image pixels; 0 for none */
  double zoom;
  gboolean fit_pending; /* a new image, to fit once the canvas has its size */
  gboolean fitting;     /* Fit chosen last: a new size of the view fits again */
  gboolean anchored;    /* the next allocation keeps anchor where it was */
  double anchor[4];     /* image x, y and where they were in the view */
  gboolean centred;     /* the anchor is the image's centre, kept at the view's */
  gboolean panning;
  double pan_from[4]; /* the pointer on the screen and the scroll, as the pan began */
  CanvasTool tool;
  SelectionKind kind;
  gint sel[4]; /* x, y, w, h in image pixels */
  gboolean dragging;
  gint drag_x, drag_y; /* where the drag started, image pixels */
  gboolean busy;
  gint ants;           /* the outline's dash offset */
  gboolean pointer_in; /* over an image pixel: */
  gint pointer_at[2];  /* that pixel's x and y */
  void (*changed)(void *);
  void (*pointed)(void *);
  void *data;
} CanvasState;

extern CanvasState canvas;

/* Tells the window of a change of the selection or the zoom. */
void canvas_notify(void);
/* Where image pixel 0,0 sits in the area: centred while the image is
 * smaller than the view. */
void canvas_origin(double *ox, double *oy);
/* Lets the image at the zoom go, for the next redraw to make anew. */
void canvas_scaled_drop(void);

/* Connects the view's handlers to the canvas's widgets, once made. */
void view_connect(void);
/* After a new image: 1:1 for now, fitted once the canvas has its size. */
void view_image_new(void);
/* Whether the press, motion or release belongs to a pan (the middle
 * button, or the first with Space held); handled if so. */
gboolean view_pan_press(GdkEventButton *event);
gboolean view_pan_motion(GdkEventMotion *event);
gboolean view_pan_release(GdkEventButton *event);

#endif
