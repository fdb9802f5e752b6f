/* The canvas's view: the zoom by steps or to fit, kept about the pointer
 * (the wheel) or the view's centre (keys and buttons), Fit kept through a
 * new size of the window, the wheel's and the arrows' scroll, and a pan by
 * the middle button or Space held. */
#include <math.h>

#include "host/viewer/canvas/canvas_private.h"

static const double zoom_levels[] = { 1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3,
                                      1.0 / 2,  2.0 / 3,  1.0,     1.5,     2.0,     3.0,
                                      4.0,      6.0,      8.0,     12.0,    16.0 };
/* Fit goes below the lowest step: a 16001-pixel-wide image fits a window
 * 900 pixels wide at 5.6%. */
static const double zoom_lowest = 1.0 / 256;

static gboolean space_held;

static GtkAdjustment *adjustment(gboolean across) {
  GtkScrolledWindow *scrolled = GTK_SCROLLED_WINDOW(canvas.scrolled);
  return across ? gtk_scrolled_window_get_hadjustment(scrolled)
                : gtk_scrolled_window_get_vadjustment(scrolled);
}

static void scroll_to(GtkAdjustment *a, double value) {
  gtk_adjustment_set_value(a, CLAMP(value, a->lower, MAX(a->lower, a->upper - a->page_size)));
}

/* Where the view stands along one axis: its scroll and where the image
 * starts in the area. While a zoom waits for the area's new size, both as
 * they will be once it comes (area_allocate): keys and notches arrive
 * faster than the window redraws, and each must start from what the one
 * before it is going to show. */
static void view_standing(gboolean across, double *value, double *origin) {
  GtkAdjustment *a = adjustment(across);
  if (canvas.anchored && canvas.centred)
    canvas.anchor[across ? 2 : 3] = a->page_size / 2;
  if (!canvas.anchored) {
    double ox, oy;
    canvas_origin(&ox, &oy);
    *value = gtk_adjustment_get_value(a);
    *origin = across ? ox : oy;
    return;
  }
  /* The viewport gives the area at least its own size. */
  double image = (across ? canvas.width : canvas.height) * canvas.zoom;
  double area = MAX(ceil(image), a->page_size);
  *origin = MAX(0.0, floor((area - image) / 2));
  double wanted =
      canvas.anchor[across ? 0 : 1] * canvas.zoom + *origin - canvas.anchor[across ? 2 : 3];
  *value = CLAMP(wanted, a->lower, MAX(a->lower, area - a->page_size));
}

/* The area at the zoom's size; its allocation, new even where the size
 * stays, scrolls to the anchor. */
static void zoom_taken(double zoom) {
  canvas.zoom = zoom;
  canvas_scaled_drop();
  gtk_widget_set_size_request(canvas.area, MAX((gint)ceil(canvas.width * canvas.zoom), 1),
                              MAX((gint)ceil(canvas.height * canvas.zoom), 1));
  gtk_widget_queue_resize(canvas.area);
  gtk_widget_queue_draw(canvas.area);
  canvas_notify();
}

/* The zoom, with the image point at vx, vy in the view (pixels from its
 * top left corner) kept there: the scroll follows once the area has its
 * new size (area_allocate). */
static void zoom_about(double zoom, double vx, double vy) {
  zoom = CLAMP(zoom, zoom_lowest, zoom_levels[G_N_ELEMENTS(zoom_levels) - 1]);
  if (zoom == canvas.zoom)
    return;
  double value_x, ox, value_y, oy;
  view_standing(TRUE, &value_x, &ox);
  view_standing(FALSE, &value_y, &oy);
  canvas.anchor[0] = (value_x + vx - ox) / canvas.zoom;
  canvas.anchor[1] = (value_y + vy - oy) / canvas.zoom;
  canvas.anchor[2] = vx;
  canvas.anchor[3] = vy;
  canvas.anchored = TRUE;
  canvas.centred = FALSE;
  zoom_taken(zoom);
}

static void zoom_centred(double zoom) {
  zoom_about(zoom, adjustment(TRUE)->page_size / 2, adjustment(FALSE)->page_size / 2);
}

/* The viewport has set its scroll's range to the new size by the time it
 * allocates the area. */
static void area_allocate(GtkWidget *, GtkAllocation *, gpointer) {
  if (!canvas.anchored)
    return;
  double ox, oy;
  if (canvas.centred) {
    canvas.anchor[2] = adjustment(TRUE)->page_size / 2;
    canvas.anchor[3] = adjustment(FALSE)->page_size / 2;
  }
  canvas.anchored = FALSE;
  canvas_origin(&ox, &oy);
  scroll_to(adjustment(TRUE), canvas.anchor[0] * canvas.zoom + ox - canvas.anchor[2]);
  scroll_to(adjustment(FALSE), canvas.anchor[1] * canvas.zoom + oy - canvas.anchor[3]);
}

/* The next step from the zoom, in (+1) or out (-1); the zoom itself when
 * there is none. */
static double zoom_step(gint way) {
  gint count = G_N_ELEMENTS(zoom_levels);
  for (gint i = 0; i < count; i++) {
    double level = zoom_levels[way > 0 ? i : count - 1 - i];
    if (way > 0 ? level > canvas.zoom * 1.0001 : level < canvas.zoom / 1.0001)
      return level;
  }
  return canvas.zoom;
}

/* The zoom at which the whole image fits the scrolled window. */
static double fit_zoom(void) {
  GtkAllocation *a = &canvas.scrolled->allocation;
  double room_w = MAX(a->width - 6, 1), room_h = MAX(a->height - 6, 1);
  return MIN(room_w / MAX(canvas.width, 1), room_h / MAX(canvas.height, 1));
}

static gboolean fit_when_sized(gpointer) {
  if (canvas.width > 0 && (canvas.fit_pending || canvas.fitting)) {
    /* A new image is not blown up past 1:1; one fitted below it is as if
     * Fit had been chosen. */
    double zoom = canvas.fit_pending ? MIN(fit_zoom(), 1.0) : fit_zoom();
    canvas.fitting = canvas.fitting || zoom < 1.0;
    canvas.fit_pending = FALSE;
    zoom_centred(zoom);
  }
  return FALSE;
}

static void scrolled_allocate(GtkWidget *, GtkAllocation *allocation, gpointer) {
  /* The size is known only now; a resize from inside an allocation would
   * be lost, so the zoom changes afterwards. */
  if ((canvas.fit_pending || canvas.fitting) && allocation->width > 1)
    g_idle_add(fit_when_sized, NULL);
}

/* Ctrl+wheel zooms about the pointer, Shift+wheel scrolls across; the
 * wheel alone scrolls down and up as the scrolled window does. */
static gboolean area_scroll(GtkWidget *, GdkEventScroll *event, gpointer) {
  gboolean up = event->direction == GDK_SCROLL_UP, down = event->direction == GDK_SCROLL_DOWN;
  if (!canvas.surface || !(up || down))
    return FALSE;
  if (event->state & GDK_CONTROL_MASK) {
    canvas.fitting = FALSE;
    zoom_about(zoom_step(up ? 1 : -1), event->x - gtk_adjustment_get_value(adjustment(TRUE)),
               event->y - gtk_adjustment_get_value(adjustment(FALSE)));
    return TRUE;
  }
  if (event->state & GDK_SHIFT_MASK) {
    GtkAdjustment *across = adjustment(TRUE);
    /* The scrolled window's own step for a wheel's notch. */
    scroll_to(across, across->value + (up ? -1 : 1) * pow(across->page_size, 2.0 / 3.0));
    return TRUE;
  }
  return FALSE;
}

gboolean view_pan_press(GdkEventButton *event) {
  if (!canvas.surface || event->type != GDK_BUTTON_PRESS ||
      !(event->button == 2 || (event->button == 1 && space_held)))
    return FALSE;
  canvas.panning = TRUE;
  canvas.pan_from[0] = event->x_root;
  canvas.pan_from[1] = event->y_root;
  canvas.pan_from[2] = gtk_adjustment_get_value(adjustment(TRUE));
  canvas.pan_from[3] = gtk_adjustment_get_value(adjustment(FALSE));
  return TRUE;
}

gboolean view_pan_motion(GdkEventMotion *event) {
  if (!canvas.panning)
    return FALSE;
  /* In screen pixels: the area moves under the pointer as it scrolls. */
  scroll_to(adjustment(TRUE), canvas.pan_from[2] - (event->x_root - canvas.pan_from[0]));
  scroll_to(adjustment(FALSE), canvas.pan_from[3] - (event->y_root - canvas.pan_from[1]));
  return TRUE;
}

gboolean view_pan_release(GdkEventButton *) {
  if (!canvas.panning)
    return FALSE;
  canvas.panning = FALSE;
  return TRUE;
}

void view_connect(void) {
  gtk_widget_add_events(canvas.area, GDK_SCROLL_MASK);
  g_signal_connect(canvas.area, "scroll-event", G_CALLBACK(area_scroll), NULL);
  g_signal_connect(canvas.area, "size-allocate", G_CALLBACK(area_allocate), NULL);
  g_signal_connect(canvas.scrolled, "size-allocate", G_CALLBACK(scrolled_allocate), NULL);
}

void view_image_new(void) {
  canvas.fit_pending = TRUE;
  canvas.fitting = FALSE;
  canvas.zoom = 0; /* none yet: the 1:1 below is a change */
  zoom_about(1.0, 0, 0);
  canvas.anchored = FALSE;
  gtk_adjustment_set_value(adjustment(TRUE), 0);
  gtk_adjustment_set_value(adjustment(FALSE), 0);
  if (canvas.scrolled->allocation.width > 1)
    g_idle_add(fit_when_sized, NULL);
}

double canvas_zoom(void) {
  return canvas.zoom;
}

void canvas_zoom_set(double zoom) {
  canvas.fitting = FALSE;
  if (!canvas.fit_pending) {
    zoom_centred(zoom);
    return;
  }
  /* Chosen before a new image's first fit, which must not undo it: the
   * image's centre at the view's, once the view has its size. */
  canvas.fit_pending = FALSE;
  canvas.anchor[0] = canvas.width / 2.0;
  canvas.anchor[1] = canvas.height / 2.0;
  canvas.anchored = TRUE;
  canvas.centred = TRUE;
  zoom_taken(CLAMP(zoom, zoom_lowest, zoom_levels[G_N_ELEMENTS(zoom_levels) - 1]));
}

void canvas_zoom_in(void) {
  canvas_zoom_set(zoom_step(1));
}

void canvas_zoom_out(void) {
  canvas_zoom_set(zoom_step(-1));
}

void canvas_zoom_fit(void) {
  if (canvas.width == 0)
    return;
  canvas.fitting = TRUE;
  canvas.fit_pending = FALSE;
  zoom_centred(fit_zoom());
}

void canvas_scroll_step(gint across, gint down) {
  for (gint axis = 0; axis < 2; axis++) {
    GtkAdjustment *a = adjustment(axis == 0);
    scroll_to(a, a->value + (axis == 0 ? across : down) * a->step_increment);
  }
}

void canvas_space_held(gboolean held) {
  space_held = held;
}
