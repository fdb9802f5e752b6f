/* The preview: a window of the drawable at 1:1 on the left, its centre
 * magnified four times on the right, both scattered afresh at every redraw.
 * It reads the drawable and never writes it. */
#include <libgimp/gimp.h>
#include <string.h>

#include "plugin/engine/scatter.h"
#include "plugin/ui/ui.h"

enum { preview_max_side = 128, magnification = 4 };

static GtkWidget *preview_widget;
static gint32 preview_width = preview_max_side;   /* W: columns of the window */
static gint32 preview_height = preview_max_side;  /* H: rows of the window */
static guchar *preview_buffer;                    /* the window's pixels, rows of bpp * W */
static gint32 preview_origin_x, preview_origin_y; /* drawable pixel at the window's corner */
static gint32 preview_offset_x, preview_offset_y; /* from the selection's corner; < 0: a jump */
static gint32 preview_dragging;
static gint32 preview_last_x, preview_last_y; /* pointer at the drag's last event */

/* The origin on one axis: the selection's near edge plus the offset, kept
 * off the far bound first, then off the near edge. */
static gint32 clamp_origin(gint32 near, gint32 far_edge, gint32 side, gint32 offset) {
  gint32 far_bound = far_edge - side > 0 ? far_edge - side : 0;
  gint32 candidate = near + offset;
  if (candidate > far_bound)
    return far_bound;
  if (candidate < near)
    return near;
  return candidate;
}

void make_preview(GtkWidget *container) {
  guchar *cube = gimp_color_cube();
  gdk_set_use_xshm(gimp_use_xshm());
  gtk_preview_set_gamma(gimp_gamma());
  gtk_preview_set_install_cmap(gimp_install_cmap());
  gtk_preview_set_color_cube(cube[0], cube[1], cube[2], cube[3]);

  gtk_widget_set_default_visual(gtk_preview_get_visual());
  gtk_widget_set_default_colormap(gtk_preview_get_cmap());

  preview_widget = gtk_preview_new(GTK_PREVIEW_COLOR);

  preview_width = (gint32)gimp_drawable_width(drawable_id);
  if (preview_width > preview_max_side)
    preview_width = preview_max_side;
  preview_height = (gint32)gimp_drawable_height(drawable_id);
  if (preview_height > preview_max_side)
    preview_height = preview_max_side;

  gtk_preview_size(GTK_PREVIEW(preview_widget), 2 * preview_width, preview_height);
  /* The widget's own buffer starts as whatever memory held; the columns and
   * rows of the right half that no cell covers are never painted, so the
   * whole widget is painted black once here. */
  guchar *black = (guchar *)g_malloc0(3 * 2 * preview_width);
  for (gint32 y = 0; y < preview_height; y++)
    gtk_preview_draw_row(GTK_PREVIEW(preview_widget), black, 0, y, 2 * preview_width);
  g_free(black);

  preview_redraw();
  gtk_container_add(GTK_CONTAINER(container), preview_widget);
  gtk_widget_set_events(preview_widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                            GDK_BUTTON_MOTION_MASK | GDK_POINTER_MOTION_HINT_MASK);
  gtk_signal_connect(GTK_OBJECT(preview_widget), "event", GTK_SIGNAL_FUNC(preview_event), NULL);
  gtk_widget_show(preview_widget);
}

void preview_redraw(void) {
  const gint32 w = preview_width, h = preview_height;
  GtkPreview *preview = GTK_PREVIEW(preview_widget);

  GDrawable *drawable = gimp_drawable_get(drawable_id);
  gint x1, y1, x2, y2;
  gimp_drawable_mask_bounds(drawable_id, &x1, &y1, &x2, &y2);
  gint bpp = gimp_drawable_gray(drawable_id) ? 1 : 3;
  if (gimp_drawable_has_alpha(drawable_id))
    bpp++;
  gint stride = bpp * w;
  if (!preview_buffer)
    preview_buffer = (guchar *)g_malloc(stride * h);

  /* A jump holds the negated pointer position; the left half's width
   * stands for the selection's whole width. */
  if (preview_offset_x < 0)
    preview_offset_x = (x2 - x1) * -preview_offset_x / w;
  if (preview_offset_y < 0)
    preview_offset_y = (y2 - y1) * -preview_offset_y / h;

  preview_origin_x = clamp_origin(x1, x2, w, preview_offset_x);
  preview_origin_y = clamp_origin(y1, y2, h, preview_offset_y);
  if (preview_origin_x == x1)
    preview_offset_x = 0;
  if (preview_origin_y == y1)
    preview_offset_y = 0;

  GPixelRgn region;
  gimp_pixel_rgn_init(&region, drawable, preview_origin_x, preview_origin_y, w, h, 0, 0);
  gimp_pixel_rgn_get_rect(&region, preview_buffer, preview_origin_x, preview_origin_y, w, h);
  gimp_drawable_detach(drawable);

  guchar work[4];
  for (gint32 u = 0; u < h / magnification; u++) {
    for (gint32 v = 0; v < w / magnification; v++) {
      gint32 column = (gint32)(v + 0.375 * w);
      gint32 row = (gint32)(u + 0.375 * h);
      memcpy(work, preview_buffer + row * stride + column * bpp, bpp);
      scatter_pixel(&work[0], &work[1], &work[2]);
      for (gint i = 0; i < magnification; i++)
        for (gint j = 0; j < magnification; j++)
          gtk_preview_draw_row(preview, work, w + magnification * v + j, magnification * u + i, 1);
    }
  }

  for (gint32 y = 0; y < h; y++) {
    for (gint32 x = 0; x < w; x++) {
      memcpy(work, preview_buffer + y * stride + x * bpp, bpp);
      scatter_pixel(&work[0], &work[1], &work[2]);
      gtk_preview_draw_row(preview, work, x, y, 1);
    }
  }

  gtk_widget_draw(preview_widget, NULL);
  gdk_flush();
}

gint preview_event(GtkWidget *widget, GdkEvent *event, gpointer data) {
  (void)data;
  gint x, y;
  gtk_widget_get_pointer(widget, &x, &y);

  switch (event->type) {
  case GDK_BUTTON_PRESS:
    if (x >= preview_width)
      break;
    if (event->button.button == 3) {
      preview_offset_x = -x;
      preview_offset_y = -y;
      preview_redraw();
    } else {
      preview_last_x = x;
      preview_dragging = 1;
      preview_last_y = y;
      gtk_grab_add(widget);
    }
    break;
  case GDK_MOTION_NOTIFY: {
    if (!preview_dragging)
      break;
    gint32 dx = x - preview_last_x, dy = y - preview_last_y;
    preview_last_x = x;
    preview_last_y = y;
    if (dx == 0 && dy == 0)
      break;
    preview_offset_x = MAX(preview_offset_x - dx, 0);
    preview_offset_y = MAX(preview_offset_y - dy, 0);
    preview_redraw();
    break;
  }
  case GDK_BUTTON_RELEASE:
    if (!preview_dragging)
      break;
    gtk_grab_remove(widget);
    preview_dragging = 0;
    preview_redraw();
    break;
  default: break;
  }
  return 0;
}
