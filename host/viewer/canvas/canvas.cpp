/* The canvas: a cached cairo surface of the image (and one at the zoom when
 * the zoom shrinks it, so that a redraw is a copy), the selection drawn over
 * it in screen pixels, and the drag of a selection tool. */
#include <math.h>
#include <string.h>

#include "host/viewer/canvas/canvas_private.h"

// Puts an image on a scrollable GTK drawing area and lets the user mark a rectangle or ellipse on
// it. All handlers share the one canvas state: the selection is kept in image pixels, and
// canvas_origin() with the zoom turns it into widget pixels and back. Mouse events go to the
// view's panning first, then become a drag that rewrites the selection and queues a redraw, which
// the expose handler paints. The owner hears of a finished selection through one callback and of
// pointer moves through another. canvas_new() has to come first, since the setters use the widget
// it makes.
enum { check_side = 8, ants_interval_ms = 150 };

CanvasState canvas;

void canvas_notify(void) {
  if (canvas.changed)
    canvas.changed(canvas.data);
}

// Where the image's top left corner lies in the area: centred when there is room, 0 when the image
// is larger. An area 800 wide with a 300 pixel image at zoom 1.5 gives (800 - 450) / 2 = 175. The
// floor keeps the corner on a whole screen pixel.
void canvas_origin(double *ox, double *oy) {
  GtkAllocation *a = &canvas.area->allocation;
  *ox = MAX(0.0, floor((a->width - canvas.width * canvas.zoom) / 2));
  *oy = MAX(0.0, floor((a->height - canvas.height * canvas.zoom) / 2));
}

// Leaves the outline as cr's current path for the caller to stroke, twice if it likes.
static void selection_outline(cairo_t *cr, double ox, double oy) {
  double z = canvas.zoom;
  double x = ox + canvas.sel[0] * z, y = oy + canvas.sel[1] * z;
  double w = canvas.sel[2] * z, h = canvas.sel[3] * z;
  // The half pixel puts a line one pixel wide on pixel centres, and the size less one keeps it
  // inside the selection: from 20 with width 40 it runs from 20.5 to 59.5, covering columns 20 to
  // 59.
  if (canvas.kind == SELECTION_RECT) {
    cairo_rectangle(cr, floor(x) + 0.5, floor(y) + 0.5, MAX(floor(w) - 1, 0.0),
                    MAX(floor(h) - 1, 0.0));
    return;
  }
  cairo_save(cr);
  cairo_translate(cr, x + w / 2, y + h / 2);
  // A drag may have no width or height yet; scaling by 0 would put the cairo context in an error
  // state.
  cairo_scale(cr, MAX(w / 2, 0.5), MAX(h / 2, 0.5));
  cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
  // The path outlives the restore while the scale does not, so the stroke keeps an even width
  // around the ellipse.
  cairo_restore(cr);
}

// Needed whenever the image or the zoom changes: scaled_surface() hands back what it has without
// comparing either.
void canvas_scaled_drop(void) {
  if (canvas.scaled)
    cairo_surface_destroy(canvas.scaled);
  canvas.scaled = NULL;
}

/* The image at the zoom, made once per zoom: downscaling on every redraw
 * would cost a whole filter pass over the image. */
static cairo_surface_t *scaled_surface(void) {
  if (canvas.scaled)
    return canvas.scaled;
  // Rounded up so that a partly covered last column is kept: 1001 pixels at zoom 0.25 are 250.25,
  // so 251. At least 1 keeps a tiny zoom from making an empty surface.
  gint w = MAX((gint)ceil(canvas.width * canvas.zoom), 1);
  gint h = MAX((gint)ceil(canvas.height * canvas.zoom), 1);
  canvas.scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t *cr = cairo_create(canvas.scaled);
  cairo_scale(cr, canvas.zoom, canvas.zoom);
  cairo_set_source_surface(cr, canvas.surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  return canvas.scaled;
}

// One tile of two by two squares, repeated by the pattern; made at the first use and kept.
static cairo_pattern_t *checkerboard(void) {
  if (canvas.checkerboard)
    return canvas.checkerboard;
  cairo_surface_t *tile =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2 * check_side, 2 * check_side);
  cairo_t *cr = cairo_create(tile);
  cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
  cairo_rectangle(cr, 0, 0, check_side, check_side);
  cairo_rectangle(cr, check_side, check_side, check_side, check_side);
  cairo_fill(cr);
  cairo_destroy(cr);
  canvas.checkerboard = cairo_pattern_create_for_surface(tile);
  cairo_pattern_set_extend(canvas.checkerboard, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(canvas.checkerboard, CAIRO_FILTER_NEAREST);
  // The pattern holds its own reference to the tile.
  cairo_surface_destroy(tile);
  return canvas.checkerboard;
}

/* An empty window says how to fill it, in the middle of what is seen. */
static void hint_draw(GtkWidget *widget, cairo_t *cr) {
  PangoLayout *layout = gtk_widget_create_pango_layout(
      widget, "Open an image with File → Open (Ctrl+O) or drop it here");
  gint w, h;
  pango_layout_get_pixel_size(layout, &w, &h);
  GtkAllocation *a = &canvas.scrolled->allocation;
  cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
  cairo_move_to(cr, MAX(0, (a->width - w) / 2), MAX(0, (a->height - h) / 2));
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

static gboolean area_expose(GtkWidget *widget, GdkEventExpose *event, gpointer) {
  cairo_t *cr = gdk_cairo_create(widget->window);
  gdk_cairo_region(cr, event->region);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
  cairo_paint(cr);
  if (!canvas.surface)
    hint_draw(widget, cr);
  if (canvas.surface) {
    double ox, oy;
    canvas_origin(&ox, &oy);
    double w = canvas.width * canvas.zoom, h = canvas.height * canvas.zoom;
    cairo_save(cr);
    cairo_rectangle(cr, ox, oy, w, h);
    cairo_clip(cr);
    cairo_translate(cr, ox, oy);
    // Painted before any scaling, so the squares keep their size on screen at every zoom, and
    // after the translation, so they move with the image.
    cairo_set_source(cr, checkerboard());
    cairo_paint(cr);
    // Shrinking copies the cached surface made at this zoom; at 1 and above the image itself is
    // enlarged with hard pixel edges.
    if (canvas.zoom < 1.0) {
      cairo_set_source_surface(cr, scaled_surface(), 0, 0);
    } else {
      cairo_scale(cr, canvas.zoom, canvas.zoom);
      cairo_set_source_surface(cr, canvas.surface, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    if (canvas.kind != SELECTION_NONE) {
      static const double dash[] = { 4.0, 4.0 };
      selection_outline(cr, ox, oy);
      cairo_set_line_width(cr, 1.0);
      cairo_set_source_rgb(cr, 1, 1, 1);
      // Solid white below dashed black shows on light and dark images alike; the path is preserved
      // for the second stroke.
      cairo_stroke_preserve(cr);
      cairo_set_dash(cr, dash, 2, canvas.ants);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_stroke(cr);
    }
  }
  cairo_destroy(cr);
  return TRUE;
}

static void outline_redraw(void) {
  if (!canvas.area || !canvas.area->window || canvas.kind == SELECTION_NONE)
    return;
  double ox, oy;
  canvas_origin(&ox, &oy);
  GdkRectangle box = { (gint)floor(ox + canvas.sel[0] * canvas.zoom) - 2,
                       (gint)floor(oy + canvas.sel[1] * canvas.zoom) - 2,
                       (gint)ceil(canvas.sel[2] * canvas.zoom) + 5,
                       (gint)ceil(canvas.sel[3] * canvas.zoom) + 5 };
  gdk_window_invalidate_rect(canvas.area->window, &box, FALSE);
}

static gboolean ants_march(gpointer) {
  if (canvas.kind != SELECTION_NONE) {
    // The dash pattern repeats every 4 + 4 = 8 pixels, so going from 7 back to 0 shows no jump.
    canvas.ants = (canvas.ants + 1) % 8;
    outline_redraw();
  }
  // TRUE keeps the timer running, also while nothing is selected.
  return TRUE;
}

/* The image pixel edge nearest to the pointer, inside the image. */
static void pointer_to_image(double px, double py, gint *ix, gint *iy) {
  // Edges run from 0 to width or height inclusive, so a drag can take in the last column or row.
  // At zoom 4, 10 screen pixels from the origin are 2.5, which rounds to edge 3.
  double ox, oy;
  canvas_origin(&ox, &oy);
  *ix = CLAMP((gint)floor((px - ox) / canvas.zoom + 0.5), 0, canvas.width);
  *iy = CLAMP((gint)floor((py - oy) / canvas.zoom + 0.5), 0, canvas.height);
}

/* The image pixel the pointer is over, for the status line. */
static void pointer_track(double px, double py, gboolean in) {
  double ox, oy;
  canvas_origin(&ox, &oy);
  // Floor without the half, unlike pointer_to_image(): this is the pixel under the pointer, not
  // the nearest edge. The position is stored even outside the image, where pointer_in is FALSE.
  gint x = (gint)floor((px - ox) / canvas.zoom), y = (gint)floor((py - oy) / canvas.zoom);
  canvas.pointer_in =
      in && canvas.surface && x >= 0 && y >= 0 && x < canvas.width && y < canvas.height;
  canvas.pointer_at[0] = x;
  canvas.pointer_at[1] = y;
  if (canvas.pointed)
    canvas.pointed(canvas.data);
}

static void drag_to(double px, double py) {
  gint x, y;
  pointer_to_image(px, py, &x, &y);
  // The whole window, because the old outline must go as well as the new one appear. This only
  // queues the redraw, so it may come before the selection changes.
  if (canvas.area->window)
    gdk_window_invalidate_rect(canvas.area->window, NULL, FALSE);
  // The press point may be any corner: pressed at 30 and now at 10 gives a start of 10 and a width
  // of 20.
  canvas.sel[0] = MIN(x, canvas.drag_x);
  canvas.sel[1] = MIN(y, canvas.drag_y);
  canvas.sel[2] = ABS(x - canvas.drag_x);
  canvas.sel[3] = ABS(y - canvas.drag_y);
  canvas.kind = canvas.tool == TOOL_ELLIPSE ? SELECTION_ELLIPSE : SELECTION_RECT;
}

static gboolean area_press(GtkWidget *, GdkEventButton *event, gpointer) {
  if (view_pan_press(event))
    return TRUE;
  // GTK also sends double and triple clicks as press events of their own type; only the plain
  // press starts a drag.
  if (canvas.busy || !canvas.surface || event->button != 1 || event->type != GDK_BUTTON_PRESS)
    return FALSE;
  pointer_to_image(event->x, event->y, &canvas.drag_x, &canvas.drag_y);
  canvas.dragging = TRUE;
  // Replaces the earlier selection at once with an empty one at the press point.
  drag_to(event->x, event->y);
  return TRUE;
}

static gboolean area_motion(GtkWidget *, GdkEventMotion *event, gpointer) {
  if (view_pan_motion(event))
    return TRUE;
  if (!canvas.busy && canvas.dragging)
    drag_to(event->x, event->y);
  // After drag_to(), so that the pointed callback already finds the new selection.
  pointer_track(event->x, event->y, TRUE);
  return canvas.dragging;
}

static gboolean area_leave(GtkWidget *, GdkEventCrossing *event, gpointer) {
  pointer_track(event->x, event->y, FALSE);
  return FALSE;
}

static gboolean area_release(GtkWidget *, GdkEventButton *event, gpointer) {
  if (view_pan_release(event))
    return TRUE;
  if (!canvas.dragging || event->button != 1)
    return FALSE;
  canvas.dragging = FALSE;
  // When the canvas became busy during the drag, the selection stays as it last was, but the drag
  // still ends here.
  if (!canvas.busy)
    drag_to(event->x, event->y);
  /* A click without a drag selects nothing, as in the editor. */
  if (canvas.sel[2] == 0 || canvas.sel[3] == 0)
    canvas.kind = SELECTION_NONE;
  canvas_notify();
  pointer_track(event->x, event->y, TRUE);
  return TRUE;
}

static void area_cursor(void) {
  // There is no window before the widget is realized; area_realize() calls again then, so a busy
  // state set earlier still shows.
  if (!canvas.area->window)
    return;
  GdkCursor *cursor = gdk_cursor_new(canvas.busy ? GDK_WATCH : GDK_CROSSHAIR);
  gdk_window_set_cursor(canvas.area->window, cursor);
  gdk_cursor_unref(cursor);
}

static void area_realize(GtkWidget *, gpointer) {
  area_cursor();
}

GtkWidget *canvas_new(void (*changed)(void *data), void (*pointed)(void *data), void *data) {
  canvas.changed = changed;
  canvas.pointed = pointed;
  canvas.data = data;
  canvas.zoom = 1.0;
  canvas.scrolled = gtk_scrolled_window_new(NULL, NULL);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(canvas.scrolled), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  canvas.area = gtk_drawing_area_new();
  // A drawing area gets none of these events unless it asks for them.
  gtk_widget_add_events(canvas.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                         GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(canvas.area, "expose-event", G_CALLBACK(area_expose), NULL);
  g_signal_connect(canvas.area, "button-press-event", G_CALLBACK(area_press), NULL);
  g_signal_connect(canvas.area, "motion-notify-event", G_CALLBACK(area_motion), NULL);
  g_signal_connect(canvas.area, "button-release-event", G_CALLBACK(area_release), NULL);
  g_signal_connect(canvas.area, "leave-notify-event", G_CALLBACK(area_leave), NULL);
  g_signal_connect(canvas.area, "realize", G_CALLBACK(area_realize), NULL);
  // A drawing area cannot scroll by itself, so a viewport moves it; event positions stay relative
  // to the whole area.
  gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(canvas.scrolled), canvas.area);
  view_connect();
  g_timeout_add(ants_interval_ms, ants_march, NULL);
  return canvas.scrolled;
}

/* Cairo's pixels: native-endian 32-bit words, alpha premultiplied. */
static guint32 cairo_pixel(const guchar *p, ImageType type) {
  guint32 r, g, b, a = 255;
  switch (type) {
  case IMAGE_RGBA: a = p[3]; /* fall through */
  case IMAGE_RGB: r = p[0], g = p[1], b = p[2]; break;
  case IMAGE_GRAYA:
  case IMAGE_INDEXEDA: a = p[1]; /* fall through */
  default: r = g = b = p[0]; break;
  }
  // Rounded to nearest: 200 at alpha 128 gives 25727 / 255 = 100. A colour never comes out above
  // its alpha, as premultiplied pixels require.
  if (a != 255) {
    r = (r * a + 127) / 255;
    g = (g * a + 127) / 255;
    b = (b * a + 127) / 255;
  }
  return a << 24 | r << 16 | g << 8 | b;
}

// Copies the pixels, so image is not needed afterwards; NULL empties the canvas. An image of the
// same size keeps the selection and a running drag.
void canvas_set_image(const HostImage *image) {
  // Decided before the old surface and size are replaced below.
  gboolean resized =
      !image || !canvas.surface || image->width != canvas.width || image->height != canvas.height;
  if (canvas.surface)
    cairo_surface_destroy(canvas.surface);
  canvas.surface = NULL;
  canvas_scaled_drop();
  if (image) {
    canvas.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image->width, image->height);
    cairo_surface_flush(canvas.surface);
    guchar *data = cairo_image_surface_get_data(canvas.surface);
    gint stride = cairo_image_surface_get_stride(canvas.surface);
    for (gint y = 0; y < image->height; y++) {
      // Widened before multiplying: 30000 x 30000 pixels of 4 bytes pass what a gint holds. Source
      // rows are packed, while cairo's may be padded to its stride.
      const guchar *row = image->pixels + (size_t)y * image->width * image->bpp;
      guint32 *out = (guint32 *)(data + (size_t)y * stride);
      for (gint x = 0; x < image->width; x++)
        out[x] = cairo_pixel(row + (size_t)x * image->bpp, image->type);
    }
    // Cairo must be told of pixels written behind its back.
    cairo_surface_mark_dirty(canvas.surface);
  }
  canvas.width = image ? image->width : 0;
  canvas.height = image ? image->height : 0;
  if (resized) {
    canvas.kind = SELECTION_NONE;
    canvas.dragging = FALSE;
    canvas.pointer_in = FALSE;
    if (image)
      view_image_new();
  }
  gtk_widget_queue_draw(canvas.area);
}

void canvas_set_tool(CanvasTool tool) {
  canvas.tool = tool;
}

// The position is a pixel of the image only when the answer is TRUE.
gboolean canvas_pointer(gint *x, gint *y) {
  *x = canvas.pointer_at[0];
  *y = canvas.pointer_at[1];
  return canvas.pointer_in;
}

gboolean canvas_selecting(void) {
  return canvas.dragging && !canvas.busy;
}

void canvas_selection(SelectionKind *kind, gint rect[4]) {
  *kind = canvas.kind;
  // Sized by canvas.sel, as rect is a pointer here despite its [4].
  memcpy(rect, canvas.sel, sizeof(canvas.sel));
}

// Takes image pixels as given, without clamping them to the image, and ends a running drag so that
// the next motion cannot overwrite them.
void canvas_select(SelectionKind kind, gint x, gint y, gint w, gint h) {
  canvas.kind = kind;
  canvas.sel[0] = x;
  canvas.sel[1] = y;
  canvas.sel[2] = w;
  canvas.sel[3] = h;
  canvas.dragging = FALSE;
  gtk_widget_queue_draw(canvas.area);
  canvas_notify();
}

void canvas_set_busy(gboolean busy) {
  canvas.busy = busy;
  area_cursor();
}
