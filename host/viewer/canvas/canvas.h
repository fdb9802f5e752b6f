/* The viewer's canvas: the image in a scrolled area at a zoom, transparency
 * on a checkerboard, and the selection tools dragged on it with the
 * selection's outline marching. GTK's main thread only. */
#ifndef TONEJOLT_HOST_VIEWER_CANVAS_H
#define TONEJOLT_HOST_VIEWER_CANVAS_H

#include <gtk/gtk.h>

#include "host/call/call.h"
#include "host/image/image.h"

typedef enum { TOOL_RECTANGLE, TOOL_ELLIPSE } CanvasTool;

/* Makes the canvas; answers the widget to pack (a scrolled window).
 * changed is called after every change of the selection or the zoom,
 * pointed as the pointer moves on the canvas, leaves it or drags. */
GtkWidget *canvas_new(void (*changed)(void *data), void (*pointed)(void *data), void *data);

/* Shows image's pixels (copied; image may go afterwards), or nothing for
 * NULL. A new size empties the selection and zooms to fit once the canvas
 * has its size, never beyond 1:1. */
void canvas_set_image(const HostImage *image);

/* The zoom: screen pixels per image pixel. A zoom asked here keeps the
 * view's centre where it is (the wheel's keeps the pointer's point); Fit
 * fits again as the window's size changes, until another zoom. */
double canvas_zoom(void);
void canvas_zoom_set(double zoom);
void canvas_zoom_in(void);
void canvas_zoom_out(void);
void canvas_zoom_fit(void);

/* Scrolls by steps (an arrow key's) across and down; negative goes back. */
void canvas_scroll_step(gint across, gint down);
/* While Space is held the first button pans, as the middle one does. */
void canvas_space_held(gboolean held);

void canvas_set_tool(CanvasTool tool);

/* The image pixel under the pointer; FALSE when it is over none. */
gboolean canvas_pointer(gint *x, gint *y);
/* Whether a selection tool is being dragged, the selection growing. */
gboolean canvas_selecting(void);

/* The selection in image pixels, as --select and --ellipse give it. */
void canvas_selection(SelectionKind *kind, gint rect[4]);
void canvas_select(SelectionKind kind, gint x, gint y, gint w, gint h);

/* While busy the canvas shows the busy cursor and takes no input. */
void canvas_set_busy(gboolean busy);

#endif
