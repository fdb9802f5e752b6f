/* The viewer's window: menus built from the plug-in's registration, the
 * files, the history, and a run of the procedure as the editor makes it:
 * one plug-in process per call on a copy of the document, the window busy
 * meanwhile, the result one undo step. */
#include <stdio.h>
#include <string.h>

#include <gtk/gtk.h>

#include "host/call/plug_in.h"
#include "host/viewer/canvas.h"
#include "host/viewer/history.h"
#include "host/viewer/viewer.h"

enum { exit_success = 0, exit_usage = 2 };

static struct {
  std::string plug_in;
  std::string procedure;   /* the registered name */
  std::string image_types; /* as registered */
  std::string entry;       /* the menu entry's name, "Tonejolt" */
  GtkWidget *window, *progress, *status;
  GtkUIManager *ui;
  GtkActionGroup *actions;
  std::string path;  /* the document's file; "" for none */
  ImageMeta meta;    /* what the file said besides its pixels, for Save */
  guint64 saved;     /* history_state() when last opened or saved */
  gboolean ran_once; /* Repeat and Re-show need a call to repeat */
  gboolean busy;
} view;

gboolean viewer_types_match(const char *image_types, ImageType type) {
  gchar **patterns = g_strsplit_set(image_types, ", \t", -1);
  gboolean match = FALSE;
  for (gint i = 0; patterns[i] && !match; i++)
    match = patterns[i][0] && g_pattern_match_simple(patterns[i], image_type_name(type));
  g_strfreev(patterns);
  return match;
}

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

/* ---- The window's state on screen ---- */

static gboolean dirty(void) {
  return history_current() && history_state() != view.saved;
}

static std::string display_name(void) {
  gchar *base = g_path_get_basename(view.path.c_str());
  gchar *shown = g_filename_display_name(base);
  std::string name = shown;
  g_free(shown);
  g_free(base);
  return name;
}

static void action_enable(const char *name, gboolean enabled) {
  gtk_action_set_sensitive(gtk_action_group_get_action(view.actions, name), enabled);
}

static void action_label(const char *name, const std::string &label) {
  g_object_set(gtk_action_group_get_action(view.actions, name), "label", label.c_str(), NULL);
}

/* Menu labels read underscores as mnemonics. */
static std::string mnemonic_free(const std::string &text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_')
      out += '_';
  }
  return out;
}

static void window_update(void) {
  const HostImage *image = history_current();
  std::string title = image ? (dirty() ? "*" : "") + display_name() + " - Tonejolt" : "Tonejolt";
  gtk_window_set_title(GTK_WINDOW(view.window), title.c_str());
  gboolean takes = image && viewer_types_match(view.image_types.c_str(), image->type);
  for (const char *name :
       { "Save", "SaveAs", "SelectAll", "SelectNone", "ZoomIn", "ZoomOut", "Zoom1", "ZoomFit" })
    action_enable(name, image != NULL);
  action_enable("Procedure", takes);
  action_enable("Repeat", takes && view.ran_once);
  action_enable("Reshow", takes && view.ran_once);
  const char *undo = history_undo_label(), *redo = history_redo_label();
  action_enable("Undo", undo != NULL);
  action_enable("Redo", redo != NULL);
  action_label("Undo", undo ? "_Undo " + mnemonic_free(undo) : "_Undo");
  action_label("Redo", redo ? "_Redo " + mnemonic_free(redo) : "_Redo");
  if (image) {
    gchar *text = g_strdup_printf("%d × %d %s, %.0f%%", image->width, image->height,
                                  image_type_name(image->type), canvas_zoom() * 100);
    gtk_label_set_text(GTK_LABEL(view.status), text);
    g_free(text);
  } else {
    gtk_label_set_text(GTK_LABEL(view.status), "");
  }
}

static void canvas_changed(void *) {
  window_update();
}

static void message(GtkMessageType type, const std::string &text) {
  GtkWidget *box = gtk_message_dialog_new(GTK_WINDOW(view.window), GTK_DIALOG_MODAL, type,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Tonejolt");
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

/* ---- Files ---- */

/* Reads path into the window; FALSE, with the reason in error, leaving the
 * window as it was. */
static gboolean document_open(const std::string &path, std::string *error) {
  HostImage image;
  std::string notice;
  if (!image_load(path.c_str(), &image, error, &notice))
    return FALSE;
  image_meta_clear(&view.meta);
  view.meta = image.meta;
  memset(&image.meta, 0, sizeof(image.meta));
  history_reset(&image);
  view.path = path;
  view.saved = history_state();
  canvas_set_image(history_current());
  window_update();
  if (!notice.empty())
    message(GTK_MESSAGE_INFO, display_name() + ": " + notice);
  return TRUE;
}

static gboolean document_save(const std::string &path) {
  HostImage shown = *history_current();
  shown.meta = view.meta;
  SaveOptions options = {};
  std::string error, notice;
  if (!image_output_check(path.c_str(), &options, &shown, &error) ||
      !image_save(path.c_str(), &shown, &error, &notice, &options)) {
    message(GTK_MESSAGE_ERROR, error);
    return FALSE;
  }
  view.path = path;
  view.saved = history_state();
  window_update();
  if (!notice.empty())
    message(GTK_MESSAGE_INFO, display_name() + ": " + notice);
  return TRUE;
}

static gboolean save_as(void) {
  GtkWidget *chooser = gtk_file_chooser_dialog_new(
      "Save Image", GTK_WINDOW(view.window), GTK_FILE_CHOOSER_ACTION_SAVE, GTK_STOCK_CANCEL,
      GTK_RESPONSE_CANCEL, GTK_STOCK_SAVE, GTK_RESPONSE_ACCEPT, NULL);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (!view.path.empty())
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), view.path.c_str());
  gboolean saved = FALSE;
  while (!saved && gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    saved = name && document_save(name);
    g_free(name);
  }
  gtk_widget_destroy(chooser);
  return saved;
}

static gboolean save(void) {
  if (view.path.empty() || view.path == "-")
    return save_as();
  return document_save(view.path);
}

/* Asks before unsaved changes would be lost; TRUE to go on. */
static gboolean changes_may_go(void) {
  if (!dirty())
    return TRUE;
  GtkWidget *ask = gtk_message_dialog_new(
      GTK_WINDOW(view.window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
      "Save the changes to \"%s\" before closing?", display_name().c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask),
                                           "If you don't save, the changes will be lost.");
  gtk_dialog_add_buttons(GTK_DIALOG(ask), "Close _without Saving", GTK_RESPONSE_REJECT,
                         GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, GTK_STOCK_SAVE, GTK_RESPONSE_ACCEPT,
                         NULL);
  gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(ask), "Unsaved Changes");
  gint answer = gtk_dialog_run(GTK_DIALOG(ask));
  gtk_widget_destroy(ask);
  if (answer == GTK_RESPONSE_ACCEPT)
    return save();
  return answer == GTK_RESPONSE_REJECT;
}

/* ---- A run of the procedure ---- */

static void pump(void *) {
  while (gtk_events_pending())
    gtk_main_iteration_do(FALSE);
}

static void progress_init(const char *text, void *) {
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(view.progress), text);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(view.progress), 0.0);
}

static void progress_update(double fraction, void *) {
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(view.progress), CLAMP(fraction, 0.0, 1.0));
}

/* The editor shows the drawable's merged pixels at a flush. */
static void displays_flush(void *) {
  canvas_set_image(host_drawable_image());
}

/* A bar with text is taller than one without: a blank keeps the canvas
 * from moving when a run starts and ends. */
static const char progress_idle_text[] = " ";

static void busy_set(gboolean busy) {
  view.busy = busy;
  gtk_action_group_set_sensitive(view.actions, !busy);
  canvas_set_busy(busy);
  GdkCursor *cursor = busy ? gdk_cursor_new(GDK_WATCH) : NULL;
  gdk_window_set_cursor(view.window->window, cursor);
  if (cursor)
    gdk_cursor_unref(cursor);
  if (!busy) {
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(view.progress), progress_idle_text);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(view.progress), 0.0);
  }
  gdk_flush();
}

static void procedure_run(gint32 mode) {
  const HostImage *image = history_current();
  if (view.busy || !image || !viewer_types_match(view.image_types.c_str(), image->type))
    return;
  HostImage drawable;
  std::string error;
  if (!image_copy_pixels(image, &drawable, &error)) {
    message(GTK_MESSAGE_ERROR, error);
    return;
  }
  SelectionKind kind;
  gint rect[4];
  canvas_selection(&kind, rect);
  host_drawable_set(&drawable, kind, rect[0], rect[1], rect[2], rect[3]);

  busy_set(TRUE);
  HostDisplay display = { progress_init, progress_update, displays_flush, pump, NULL };
  host_display_set(&display);
  /* The values are the plug-in's to choose in these modes: the dialog's,
   * or the store's. */
  PlugInCall call = { view.procedure.c_str(), mode, { 2, 3, 10, 10 }, 0 };
  PlugInOutcome outcome;
  gboolean answered = plug_in_run(view.plug_in, &call, &outcome);
  host_display_set(NULL);
  busy_set(FALSE);
  view.ran_once = TRUE;

  const HostImage *result = host_drawable_image();
  size_t bytes = (size_t)result->width * result->height * result->bpp;
  /* A plug-in that did not answer may have merged half a pass: nothing of
   * it is kept. A merge without undo is kept, but can't be undone. */
  gboolean changed =
      answered && (host_undo_steps() > 0 || memcmp(result->pixels, image->pixels, bytes) != 0);
  if (changed && !history_apply(result, view.entry.c_str(), host_undo_steps() > 0, &error))
    message(GTK_MESSAGE_ERROR, error);
  canvas_set_image(history_current());
  window_update();
  if (!answered)
    message(GTK_MESSAGE_ERROR, view.procedure + " " + outcome.fault + "; the image is unchanged.");
  else if (outcome.status != STATUS_SUCCESS && outcome.status != STATUS_CANCEL &&
           mode != RUN_INTERACTIVE)
    message(GTK_MESSAGE_ERROR, view.procedure + " returned " + status_name(outcome.status) + ".");
}

/* ---- The menus ---- */

static void on_open(GtkAction *, gpointer) {
  if (!changes_may_go())
    return;
  GtkWidget *chooser = gtk_file_chooser_dialog_new(
      "Open Image", GTK_WINDOW(view.window), GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_CANCEL,
      GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_ACCEPT, NULL);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  gboolean opened = FALSE;
  while (!opened && gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    std::string error;
    opened = name && document_open(name, &error);
    if (!opened)
      message(GTK_MESSAGE_ERROR, error);
    g_free(name);
  }
  gtk_widget_destroy(chooser);
}

static void on_save(GtkAction *, gpointer) {
  save();
}
static void on_save_as(GtkAction *, gpointer) {
  save_as();
}
static void on_quit(GtkAction *, gpointer) {
  if (!view.busy && changes_may_go())
    gtk_main_quit();
}
static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer) {
  if (!view.busy && changes_may_go())
    gtk_main_quit();
  return TRUE;
}
static void on_undo(GtkAction *, gpointer) {
  if (history_undo())
    canvas_set_image(history_current());
  window_update();
}
static void on_redo(GtkAction *, gpointer) {
  if (history_redo())
    canvas_set_image(history_current());
  window_update();
}
static void on_select_all(GtkAction *, gpointer) {
  const HostImage *image = history_current();
  if (image)
    canvas_select(SELECTION_RECT, 0, 0, image->width, image->height);
}
static void on_select_none(GtkAction *, gpointer) {
  canvas_select(SELECTION_NONE, 0, 0, 0, 0);
}
static void on_zoom_in(GtkAction *, gpointer) {
  canvas_zoom_in();
}
static void on_zoom_out(GtkAction *, gpointer) {
  canvas_zoom_out();
}
static void on_zoom_1(GtkAction *, gpointer) {
  canvas_zoom_set(1.0);
}
static void on_zoom_fit(GtkAction *, gpointer) {
  canvas_zoom_fit();
}
static void on_procedure(GtkAction *, gpointer) {
  procedure_run(RUN_INTERACTIVE);
}
static void on_repeat(GtkAction *, gpointer) {
  procedure_run(RUN_WITH_LAST_VALS);
}
static void on_reshow(GtkAction *, gpointer) {
  procedure_run(RUN_INTERACTIVE);
}
static void on_tool(GtkRadioAction *, GtkRadioAction *current, gpointer) {
  canvas_set_tool((CanvasTool)gtk_radio_action_get_current_value(current));
}

static const GtkActionEntry action_entries[] = {
  { "FileMenu", NULL, "_File", NULL, NULL, NULL },
  { "Open", GTK_STOCK_OPEN, "_Open...", "<control>O", NULL, G_CALLBACK(on_open) },
  { "Save", GTK_STOCK_SAVE, "_Save", "<control>S", NULL, G_CALLBACK(on_save) },
  { "SaveAs", GTK_STOCK_SAVE_AS, "Save _As...", "<shift><control>S", NULL, G_CALLBACK(on_save_as) },
  { "Quit", GTK_STOCK_QUIT, "_Quit", "<control>Q", NULL, G_CALLBACK(on_quit) },
  { "EditMenu", NULL, "_Edit", NULL, NULL, NULL },
  { "Undo", GTK_STOCK_UNDO, "_Undo", "<control>Z", NULL, G_CALLBACK(on_undo) },
  { "Redo", GTK_STOCK_REDO, "_Redo", "<control>Y", NULL, G_CALLBACK(on_redo) },
  { "SelectMenu", NULL, "_Select", NULL, NULL, NULL },
  { "SelectAll", NULL, "_All", "<control>A", NULL, G_CALLBACK(on_select_all) },
  { "SelectNone", NULL, "_None", "<shift><control>A", NULL, G_CALLBACK(on_select_none) },
  { "ViewMenu", NULL, "_View", NULL, NULL, NULL },
  { "ZoomIn", GTK_STOCK_ZOOM_IN, "Zoom _In", "plus", NULL, G_CALLBACK(on_zoom_in) },
  { "ZoomOut", GTK_STOCK_ZOOM_OUT, "Zoom _Out", "minus", NULL, G_CALLBACK(on_zoom_out) },
  { "Zoom1", GTK_STOCK_ZOOM_100, "_1:1", "1", NULL, G_CALLBACK(on_zoom_1) },
  { "ZoomFit", GTK_STOCK_ZOOM_FIT, "Zoom to _Fit", "<shift><control>J", NULL,
    G_CALLBACK(on_zoom_fit) },
  { "ToolsMenu", NULL, "_Tools", NULL, NULL, NULL },
  { "FiltersMenu", NULL, "Filte_rs", NULL, NULL, NULL },
  { "Repeat", GTK_STOCK_EXECUTE, "Repeat", "<control>F", NULL, G_CALLBACK(on_repeat) },
  { "Reshow", NULL, "Re-show", "<shift><control>F", NULL, G_CALLBACK(on_reshow) },
  { "Procedure", NULL, "...", NULL, NULL, G_CALLBACK(on_procedure) },
};

static const GtkRadioActionEntry tool_entries[] = {
  { "RectangleTool", NULL, "_Rectangle Select", "R", "Select a rectangle by dragging",
    TOOL_RECTANGLE },
  { "EllipseTool", NULL, "_Ellipse Select", "E", "Select an ellipse by dragging", TOOL_ELLIPSE },
};

/* The menu bar's description, the registration's menus under Filters (or
 * beside it) with the entry last. */
static std::string ui_description(const std::vector<std::string> &menus) {
  std::string procedure_menus, procedure_close;
  size_t first = 0;
  if (!menus.empty() && menus.size() > 1 && g_ascii_strcasecmp(menus[0].c_str(), "Filters") == 0)
    first = 1;
  for (size_t i = first; i + 1 < menus.size(); i++) {
    procedure_menus += "<menu action='Menu" + std::to_string(i) + "'>";
    procedure_close += "</menu>";
  }
  std::string entry =
      menus.empty() ? "" : procedure_menus + "<menuitem action='Procedure'/>" + procedure_close;
  return "<ui><menubar name='Bar'>"
         "<menu action='FileMenu'><menuitem action='Open'/><menuitem action='Save'/>"
         "<menuitem action='SaveAs'/><separator/><menuitem action='Quit'/></menu>"
         "<menu action='EditMenu'><menuitem action='Undo'/><menuitem action='Redo'/></menu>"
         "<menu action='SelectMenu'><menuitem action='SelectAll'/>"
         "<menuitem action='SelectNone'/></menu>"
         "<menu action='ViewMenu'><menuitem action='ZoomIn'/><menuitem action='ZoomOut'/>"
         "<menuitem action='Zoom1'/><menuitem action='ZoomFit'/></menu>"
         "<menu action='ToolsMenu'><menuitem action='RectangleTool'/>"
         "<menuitem action='EllipseTool'/></menu>"
         "<menu action='FiltersMenu'><menuitem action='Repeat'/><menuitem action='Reshow'/>"
         "<separator/>" +
         (first == 1 ? entry : "") + "</menu>" + (first == 0 ? entry : "") +
         "</menubar>"
         "<toolbar name='Tools'><toolitem action='RectangleTool'/>"
         "<toolitem action='EllipseTool'/><separator/><toolitem action='ZoomIn'/>"
         "<toolitem action='ZoomOut'/><toolitem action='Zoom1'/><toolitem action='ZoomFit'/>"
         "<separator/><toolitem action='Undo'/><toolitem action='Redo'/></toolbar></ui>";
}

static void window_build(const std::vector<std::string> &menus) {
  view.actions = gtk_action_group_new("Viewer");
  gtk_action_group_add_actions(view.actions, action_entries, G_N_ELEMENTS(action_entries), NULL);
  gtk_action_group_add_radio_actions(view.actions, tool_entries, G_N_ELEMENTS(tool_entries),
                                     TOOL_RECTANGLE, G_CALLBACK(on_tool), NULL);
  /* The tools have no icons: their names stand in the toolbar. */
  for (const char *tool : { "RectangleTool", "EllipseTool" })
    g_object_set(gtk_action_group_get_action(view.actions, tool), "is-important", TRUE, NULL);
  for (size_t i = 0; i + 1 < menus.size(); i++) {
    std::string name = "Menu" + std::to_string(i);
    GtkAction *menu = gtk_action_new(name.c_str(), mnemonic_free(menus[i]).c_str(), NULL, NULL);
    gtk_action_group_add_action(view.actions, menu);
    g_object_unref(menu);
  }
  std::string entry = mnemonic_free(view.entry);
  action_label("Procedure", entry + "...");
  action_label("Repeat", "Repeat \"" + entry + "\"");
  action_label("Reshow", "Re-show \"" + entry + "\"");

  view.ui = gtk_ui_manager_new();
  gtk_ui_manager_insert_action_group(view.ui, view.actions, 0);
  GError *error = NULL;
  if (!gtk_ui_manager_add_ui_from_string(view.ui, ui_description(menus).c_str(), -1, &error))
    g_error("the viewer's menus: %s", error->message);

  view.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(view.window), 900, 680);
  gtk_window_add_accel_group(GTK_WINDOW(view.window), gtk_ui_manager_get_accel_group(view.ui));
  g_signal_connect(view.window, "delete-event", G_CALLBACK(on_delete), NULL);

  GtkWidget *box = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(view.window), box);
  gtk_box_pack_start(GTK_BOX(box), gtk_ui_manager_get_widget(view.ui, "/Bar"), FALSE, FALSE, 0);
  GtkWidget *tools = gtk_ui_manager_get_widget(view.ui, "/Tools");
  gtk_toolbar_set_style(GTK_TOOLBAR(tools), GTK_TOOLBAR_BOTH_HORIZ);
  gtk_toolbar_set_icon_size(GTK_TOOLBAR(tools), GTK_ICON_SIZE_SMALL_TOOLBAR);
  gtk_box_pack_start(GTK_BOX(box), tools, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), canvas_new(canvas_changed, NULL), TRUE, TRUE, 0);

  GtkWidget *bottom = gtk_hbox_new(FALSE, 6);
  gtk_container_set_border_width(GTK_CONTAINER(bottom), 3);
  view.progress = gtk_progress_bar_new();
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(view.progress), progress_idle_text);
  gtk_box_pack_start(GTK_BOX(bottom), view.progress, TRUE, TRUE, 0);
  view.status = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(bottom), view.status, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), bottom, FALSE, FALSE, 0);
  window_update();
}

int viewer_main(gchar **files, const char *store, const std::string &plug_in) {
  gint count = files ? (gint)g_strv_length(files) : 0;
  if (count > 1) {
    fprintf(stderr, "tonejolt: --view takes at most one IMAGE (see --help)\n");
    return exit_usage;
  }
  image_io_init(NULL);
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "tonejolt: --view needs a display, and none can be opened "
                    "(is DISPLAY set?)\n");
    return exit_usage;
  }
  nlohmann::ordered_json registration;
  std::string error;
  if (!plug_in_query(plug_in, &registration, &error)) {
    fprintf(stderr, "tonejolt: %s\n", error.c_str());
    return exit_usage;
  }
  view.plug_in = plug_in;
  view.procedure = registration["name"].get<std::string>();
  view.image_types = registration["image_types"].get<std::string>();
  std::vector<std::string> menus =
      viewer_menu_path(registration["menu_path"].get<std::string>().c_str());
  view.entry = menus.empty() ? view.procedure : menus.back();
  store_open(store);
  window_build(menus);

  if (count == 1 && !document_open(files[0], &error)) {
    fprintf(stderr, "tonejolt: %s\n", error.c_str());
    return exit_usage;
  }
  gtk_widget_show_all(view.window);
  gtk_main();
  gtk_widget_destroy(view.window);
  history_reset(NULL);
  image_meta_clear(&view.meta);
  return exit_success;
}
