/* The plug-in library's calls for the displays: progress, a flush, the
 * toolkit's settings for a preview, and the plug-in's windows kept with the
 * host's window that lent its display. */
#include <gtk/gtk.h>

#include "libgimp/client.h"

/* ---- The host's window ---- */

static guint32 host_window;
static GdkWindow *host_gdk_window; /* host_window on the plug-in's display, once asked */

/* Set as the window is realized rather than as it maps: its X window is
 * there, not yet mapped, and a window manager reads WM_TRANSIENT_FOR as a
 * window maps. A popup (a menu, a tooltip) and a window given a parent of
 * its own are left as they are. */
static gboolean toplevel_realized(GSignalInvocationHint *, guint, const GValue *values, gpointer) {
  GObject *object = (GObject *)g_value_get_object(&values[0]);
  if (!GTK_IS_WINDOW(object))
    return TRUE;
  GtkWindow *window = GTK_WINDOW(object);
  GdkWindow *own = gtk_widget_get_window(GTK_WIDGET(window));
  if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL ||
      gtk_window_get_transient_for(window) || !own)
    return TRUE;
  if (!host_gdk_window)
    host_gdk_window =
        gdk_window_foreign_new_for_display(gtk_widget_get_display(GTK_WIDGET(window)), host_window);
  /* A host window already gone leaves the plug-in's windows on their own. */
  if (host_gdk_window)
    gdk_window_set_transient_for(own, host_gdk_window);
  return TRUE;
}

void client_windows_follow(guint32 window) {
  host_window = window;
  /* A signal exists once its class does; the toolkit need not be started
   * for that, and a plug-in that shows no window never starts it. */
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, toplevel_realized,
                             NULL, NULL);
}

/* ---- Progress and displays ---- */

extern "C" void gimp_progress_init(gchar *message) {
  libgimp_send(client_with_text(WIRE_PROGRESS_INIT, client_text(message)));
}

extern "C" void gimp_progress_update(gdouble percentage) {
  WireMessage message = wire_message(WIRE_PROGRESS_UPDATE);
  message.number = percentage;
  libgimp_send(message);
}

extern "C" void gimp_displays_flush(void) {
  libgimp_send(wire_message(WIRE_DISPLAYS_FLUSH));
}

extern "C" gint gimp_use_xshm(void) {
  return client_answer(libgimp_request(wire_message(WIRE_USE_XSHM)));
}

extern "C" gdouble gimp_gamma(void) {
  return libgimp_request(wire_message(WIRE_GAMMA)).number;
}

extern "C" gint gimp_install_cmap(void) {
  return client_answer(libgimp_request(wire_message(WIRE_INSTALL_CMAP)));
}

extern "C" guchar *gimp_color_cube(void) {
  /* The toolkit keeps the pointer: one cube for the process. */
  static guchar cube[4];
  WireMessage reply = libgimp_request(wire_message(WIRE_COLOR_CUBE));
  for (guint i = 0; i < 4 && i < reply.nints; i++)
    cube[i] = (guchar)CLAMP(reply.ints[i], 0, 255);
  return cube;
}

extern "C" gchar *gimp_gtkrc(void) {
  static std::string path;
  path = libgimp_request(wire_message(WIRE_GTKRC)).text;
  return (gchar *)path.c_str();
}
