/* What makes the viewer look like a finished application beside the
 * editor's: icons for the selection tools (GTK's stock has none), drawn
 * once as the editor's are, a dashed outline; and Help → About. */
#include <gtk/gtk.h>

#include "host/viewer/window.h"

/* A pixbuf of side pixels with a dashed rectangle or ellipse on it. */
static GdkPixbuf *tool_icon(gboolean ellipse, gint side) {
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t *cr = cairo_create(surface);
  double inset = side / 8.0 + 0.5, extent = side - 2 * inset;
  if (ellipse) {
    cairo_save(cr);
    cairo_translate(cr, side / 2.0, side / 2.0);
    cairo_scale(cr, extent / 2, extent * 0.4);
    cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
    cairo_restore(cr);
  } else {
    cairo_rectangle(cr, inset, inset + extent * 0.1, extent, extent * 0.8);
  }
  const double dash[] = { side / 8.0, side / 8.0 };
  cairo_set_line_width(cr, 1.0);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_stroke_preserve(cr);
  cairo_set_dash(cr, dash, 2, 0);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  /* Cairo's premultiplied native words to the pixbuf's RGBA bytes. */
  GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
  const guchar *from = cairo_image_surface_get_data(surface);
  gint from_stride = cairo_image_surface_get_stride(surface);
  guchar *to = gdk_pixbuf_get_pixels(pixbuf);
  gint to_stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (gint y = 0; y < side; y++)
    for (gint x = 0; x < side; x++) {
      guint32 word = ((const guint32 *)(from + y * from_stride))[x];
      guint a = word >> 24;
      guchar *p = to + y * to_stride + x * 4;
      for (gint c = 0; c < 3; c++) {
        guint value = (word >> (16 - 8 * c)) & 0xff;
        p[c] = a ? (guchar)MIN(255u, (value * 255 + a / 2) / a) : 0;
      }
      p[3] = (guchar)a;
    }
  cairo_surface_destroy(surface);
  return pixbuf;
}

void look_icons_add(void) {
  static const struct {
    const char *stock;
    gboolean ellipse;
  } tools[] = { { "tonejolt-rectangle", FALSE }, { "tonejolt-ellipse", TRUE } };
  GtkIconFactory *factory = gtk_icon_factory_new();
  for (const auto &tool : tools) {
    GtkIconSet *set = gtk_icon_set_new();
    /* The menus' and the small toolbar's size, and one to scale from. */
    for (gint side : { 16, 24 }) {
      GtkIconSource *source = gtk_icon_source_new();
      GdkPixbuf *pixbuf = tool_icon(tool.ellipse, side);
      gtk_icon_source_set_pixbuf(source, pixbuf);
      gtk_icon_source_set_size(source,
                               side == 16 ? GTK_ICON_SIZE_MENU : GTK_ICON_SIZE_LARGE_TOOLBAR);
      gtk_icon_source_set_size_wildcarded(source, side == 24);
      gtk_icon_set_add_source(set, source);
      gtk_icon_source_free(source);
      g_object_unref(pixbuf);
    }
    gtk_icon_factory_add(factory, tool.stock, set);
    gtk_icon_set_unref(set);
  }
  gtk_icon_factory_add_default(factory);
  g_object_unref(factory);
}

void look_about(void) {
  /* The repository states no licence, so the box claims none. */
  gtk_show_about_dialog(window_get(), "program-name", "Tonejolt", "version", TONEJOLT_VERSION,
                        "comments",
                        "HSV noise for a raster image editor's plug-in interface, and the small "
                        "window that hosts it",
                        "title", "About Tonejolt", NULL);
}
