/* The viewer's window: a menu bar and toolbar, the canvas (a file dropped
 * on the window opens), and under them a status line that follows the
 * pointer, the image's size and zoom, and the progress bar; the
 * registration the menus are built from, read once when the window opens. */
#include <string.h>

#include <gmodule.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include "host/call/call.h"
#include "host/report/report.h"
#include "host/viewer/canvas/canvas.h"
#include "host/viewer/history.h"
#include "host/viewer/viewer.h"
#include "host/viewer/window.h"

static struct {
  GtkWidget *window;   /* the top level, made once */
  GtkWidget *status;   /* the pointer's pixel, a selection drawn or the last word said */
  GtkWidget *shape;    /* beside the progress bar: size, type, zoom */
  gboolean quit_asked; /* during a run, to be asked at its end */
} view;

// One matching pattern is enough. "RGB*, GRAY*" splits into "RGB*", an empty piece between comma
// and space, and "GRAY*"; empty pieces are skipped, and an empty list matches no type.
gboolean viewer_types_match(const char *image_types, ImageType type) {
  gchar **patterns = g_strsplit_set(image_types, ", \t", -1);
  gboolean match = FALSE;
  for (gint i = 0; patterns[i] && !match; i++)
    match = patterns[i][0] && g_pattern_match_simple(patterns[i], image_type_name(type));
  g_strfreev(patterns);
  return match;
}

// "<Image>/Filters/Light/Glow" gives Filters, Light and Glow. Any other prefix gives an empty
// list, and doubled or trailing slashes add no empty names.
std::vector<std::string> viewer_menu_path(const char *menu_path) {
  static const char prefix[] = "<Image>/";
  std::vector<std::string> parts;
  if (strncmp(menu_path, prefix, strlen(prefix)) != 0)
    return parts;
  gchar **names = g_strsplit(menu_path + strlen(prefix), "/", -1);
  for (gint i = 0; names[i]; i++)
    if (names[i][0])
      parts.push_back(names[i]);
  g_strfreev(names);
  return parts;
}

GtkWindow *window_get(void) {
  return view.window ? GTK_WINDOW(view.window) : NULL;
}

void window_update(void) {
  const HostImage *image = history_current();
  std::string title = "Tonejolt";
  if (image)
    title = std::string(document_dirty() ? "*" : "") + document_name() + " - " + title;
  gtk_window_set_title(GTK_WINDOW(view.window), title.c_str());
  menus_update(image != NULL, procedure_needs(image), procedure_ran());
  if (image) {
    gchar *text = g_strdup_printf("%d × %d %s, %.0f%%", image->width, image->height,
                                  image_type_name(image->type), canvas_zoom() * 100);
    gtk_label_set_text(GTK_LABEL(view.shape), text);
    g_free(text);
  } else {
    gtk_label_set_text(GTK_LABEL(view.shape), "");
  }
}

void window_say(const std::string &text) {
  gtk_label_set_text(GTK_LABEL(view.status), text.c_str());
}

static void canvas_changed(void *) {
  window_update();
}

/* The pixel's channels as they are stored, named by the image's type. */
static std::string pixel_said(const HostImage *image, gint x, gint y) {
  const guchar *p = image->pixels + ((size_t)y * image->width + x) * image->bpp;
  char said[64];
  switch (image->type) {
  case IMAGE_RGB: g_snprintf(said, sizeof(said), "RGB %d %d %d", p[0], p[1], p[2]); break;
  case IMAGE_RGBA:
    g_snprintf(said, sizeof(said), "RGBA %d %d %d %d", p[0], p[1], p[2], p[3]);
    break;
  case IMAGE_GRAY: g_snprintf(said, sizeof(said), "Grey %d", p[0]); break;
  case IMAGE_GRAYA: g_snprintf(said, sizeof(said), "Grey %d, alpha %d", p[0], p[1]); break;
  case IMAGE_INDEXEDA: g_snprintf(said, sizeof(said), "Index %d, alpha %d", p[0], p[1]); break;
  default: g_snprintf(said, sizeof(said), "Index %d", p[0]); break;
  }
  return said;
}

/* The selection's size while it is drawn, else the pointer's pixel and
 * its colour; off the image, the line keeps what it said last. */
static void canvas_pointed(void *) {
  const HostImage *image = history_current();
  gint x, y;
  std::string text;
  if (canvas_selecting()) {
    SelectionKind kind;
    gint rect[4];
    canvas_selection(&kind, rect);
    text = "Selection " + std::to_string(rect[2]) + " × " + std::to_string(rect[3]);
  } else if (image && canvas_pointer(&x, &y) && x < image->width && y < image->height) {
    text = "x " + std::to_string(x) + ", y " + std::to_string(y) + "  " + pixel_said(image, x, y);
  } else {
    return;
  }
  window_say(text);
}

void window_message(GtkMessageType type, const std::string &text) {
  /* Every failure comes with its reason; a box without one would say
   * nothing at all, so this one at least says that much. */
  std::string shown =
      text.empty() ? "Tonejolt could not do that, and was given no reason." : viewer_wording(text);
  GtkWidget *box = gtk_message_dialog_new(GTK_WINDOW(view.window), GTK_DIALOG_MODAL, type,
                                          GTK_BUTTONS_OK, "%s", shown.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Tonejolt");
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

gboolean window_ask(GtkMessageType type, const std::string &text, const std::string &detail,
                    const char *yes) {
  GtkWidget *ask = gtk_message_dialog_new(GTK_WINDOW(view.window), GTK_DIALOG_MODAL, type,
                                          GTK_BUTTONS_NONE, "%s", text.c_str());
  if (!detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask), "%s", detail.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(ask), GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, yes,
                         GTK_RESPONSE_ACCEPT, NULL);
  gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(ask), "Tonejolt");
  gint answer = gtk_dialog_run(GTK_DIALOG(ask));
  gtk_widget_destroy(ask);
  return answer == GTK_RESPONSE_ACCEPT;
}

void window_quit(void) {
  if (procedure_busy())
    view.quit_asked = TRUE;
  else if (document_may_close())
    gtk_main_quit();
}

void window_run_ended(void) {
  if (view.quit_asked) {
    view.quit_asked = FALSE;
    window_quit();
  }
}

static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer) {
  window_quit();
  // TRUE keeps GTK from destroying the window, which must survive a refusal to close; viewer_main
  // destroys it after the main loop.
  return TRUE;
}

/* Escape ends a run, as the Cancel beside its bar does; the keys common
 * editors zoom and scroll by beside the menus' own (+, -); Space held makes
 * a drag a pan. */
static gboolean on_key(GtkWidget *, GdkEventKey *event, gpointer) {
  if (event->keyval == GDK_KEY_Escape && procedure_busy()) {
    procedure_cancel();
    return TRUE;
  }
  /* Redo's other key, beside its menu's Ctrl+Y. */
  GdkModifierType held = (GdkModifierType)(event->state & gtk_accelerator_get_default_mod_mask());
  if ((event->keyval == GDK_KEY_Z || event->keyval == GDK_KEY_z) &&
      held == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) {
    menus_activate("Redo");
    return TRUE;
  }
  if (!history_current())
    return FALSE;
  gboolean control = (event->state & GDK_CONTROL_MASK) != 0;
  switch (event->keyval) {
  case GDK_KEY_KP_Add:
  case GDK_KEY_equal: canvas_zoom_in(); return TRUE;
  case GDK_KEY_KP_Subtract: canvas_zoom_out(); return TRUE;
  case GDK_KEY_plus:
    if (!control)
      return FALSE;
    canvas_zoom_in();
    return TRUE;
  case GDK_KEY_minus:
    if (!control)
      return FALSE;
    canvas_zoom_out();
    return TRUE;
  case GDK_KEY_Left: canvas_scroll_step(-1, 0); return TRUE;
  case GDK_KEY_Right: canvas_scroll_step(1, 0); return TRUE;
  case GDK_KEY_Up: canvas_scroll_step(0, -1); return TRUE;
  case GDK_KEY_Down: canvas_scroll_step(0, 1); return TRUE;
  case GDK_KEY_space: canvas_space_held(TRUE); return TRUE;
  }
  return FALSE;
}

static gboolean on_key_up(GtkWidget *, GdkEventKey *event, gpointer) {
  if (event->keyval == GDK_KEY_space)
    canvas_space_held(FALSE);
  return FALSE;
}

static gboolean open_dropped(gpointer uris) {
  choosers_open_uris((gchar **)uris);
  g_strfreev((gchar **)uris);
  return FALSE;
}

/* A file dropped opens as File → Open's would, once the drop has ended:
 * its questions must not hold the other application's drag. */
static void on_drop(GtkWidget *, GdkDragContext *, gint, gint, GtkSelectionData *data, guint, guint,
                    gpointer) {
  gchar **uris = gtk_selection_data_get_uris(data);
  if (uris && !procedure_busy())
    g_idle_add(open_dropped, uris);
  else
    g_strfreev(uris);
}

/* FALSE with the message where the menus cannot be made. */
static gboolean window_build(const std::vector<std::string> &menus, const std::string &entry,
                             std::string *error) {
  look_icons_add();
  GtkUIManager *ui = menus_build(menus, entry, error);
  if (!ui)
    return FALSE;
  view.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(view.window), 900, 680);
  gtk_window_add_accel_group(GTK_WINDOW(view.window), gtk_ui_manager_get_accel_group(ui));
  g_signal_connect(view.window, "delete-event", G_CALLBACK(on_delete), NULL);
  g_signal_connect(view.window, "key-press-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(view.window, "key-release-event", G_CALLBACK(on_key_up), NULL);
  static const GtkTargetEntry uri_list[] = { { (gchar *)"text/uri-list", 0, 0 } };
  gtk_drag_dest_set(view.window, GTK_DEST_DEFAULT_ALL, uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(view.window, "drag-data-received", G_CALLBACK(on_drop), NULL);

  GtkWidget *box = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(view.window), box);
  gtk_box_pack_start(GTK_BOX(box), gtk_ui_manager_get_widget(ui, "/Bar"), FALSE, FALSE, 0);
  GtkWidget *tools = gtk_ui_manager_get_widget(ui, "/Tools");
  gtk_box_pack_start(GTK_BOX(box), tools, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), canvas_new(canvas_changed, canvas_pointed, NULL), TRUE, TRUE, 0);

  GtkWidget *bottom = gtk_hbox_new(FALSE, 6);
  gtk_container_set_border_width(GTK_CONTAINER(bottom), 3);
  view.status = gtk_label_new("");
  gtk_misc_set_alignment(GTK_MISC(view.status), 0.0, 0.5);
  gtk_label_set_ellipsize(GTK_LABEL(view.status), PANGO_ELLIPSIZE_END);
  gtk_box_pack_start(GTK_BOX(bottom), view.status, TRUE, TRUE, 0);
  view.shape = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(bottom), view.shape, FALSE, FALSE, 6);
  gtk_box_pack_start(GTK_BOX(bottom), procedure_progress_new(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), bottom, FALSE, FALSE, 0);
  window_update();
  return TRUE;
}

int viewer_main(gchar **files, const char *store, const std::string &plug_in,
                const LoadOptions *load) {
  gint count = files ? (gint)g_strv_length(files) : 0;
  if (count > 1)
    return usage_error("--view takes at most one IMAGE (see --help)");
  image_io_init(NULL);
  if (!gtk_init_check(NULL, NULL))
    return usage_error("--view needs a display, and none can be opened (is DISPLAY set?)");
  nlohmann::ordered_json registration;
  std::string error;
  if (!plug_in_query(plug_in, &registration, &error))
    return usage_error(error);
  std::string procedure = registration["name"].get<std::string>();
  std::string image_types = registration["image_types"].get<std::string>();
  std::vector<std::string> menus =
      viewer_menu_path(registration["menu_path"].get<std::string>().c_str());
  std::string entry = menus.empty() ? procedure : menus.back();
  procedure_use(plug_in, procedure, image_types, entry);
  store_open(store);
  document_use(load);
  if (!window_build(menus, entry, &error)) {
    say(error);
    return exit_failed_call;
  }

  if (count == 1 && document_open(files[0], &error) == DOCUMENT_FAILED)
    return usage_error(error);
  gtk_widget_show_all(view.window);
  gtk_main();
  /* The recent files are written a moment after each change: now, before
   * the process ends. */
  g_signal_emit_by_name(gtk_recent_manager_get_default(), "changed");
  gtk_widget_destroy(view.window);
  document_close();
  return exit_success;
}

extern "C" G_MODULE_EXPORT int tonejolt_viewer_main(gchar **files, const char *store,
                                                    const char *plug_in, const LoadOptions *load) {
  return viewer_main(files, store, plug_in, load);
}
