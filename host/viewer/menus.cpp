/* The viewer's menus and toolbar: the actions of a small image window, and
 * the registration's own menus for the procedure's entry, under Filters as
 * the editor puts them. */
#include <string.h>

#include "host/viewer/canvas/canvas.h"
#include "host/viewer/history.h"
#include "host/viewer/window.h"

static GtkActionGroup *actions;
static GtkUIManager *ui;

static void action_enable(const char *name, gboolean enabled) {
  gtk_action_set_sensitive(gtk_action_group_get_action(actions, name), enabled);
}

static void action_label(const char *name, const std::string &label) {
  g_object_set(gtk_action_group_get_action(actions, name), "label", label.c_str(), NULL);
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

static void on_open(GtkAction *, gpointer) {
  document_open_chosen();
}
static void on_save(GtkAction *, gpointer) {
  document_save();
}
static void on_save_as(GtkAction *, gpointer) {
  document_save_as();
}
static void on_quit(GtkAction *, gpointer) {
  window_quit();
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

GtkUIManager *menus_build(const std::vector<std::string> &menus, const std::string &entry,
                          std::string *error) {
  actions = gtk_action_group_new("Viewer");
  gtk_action_group_add_actions(actions, action_entries, G_N_ELEMENTS(action_entries), NULL);
  gtk_action_group_add_radio_actions(actions, tool_entries, G_N_ELEMENTS(tool_entries),
                                     TOOL_RECTANGLE, G_CALLBACK(on_tool), NULL);
  /* The tools have no icons: their names stand in the toolbar. */
  for (const char *tool : { "RectangleTool", "EllipseTool" })
    g_object_set(gtk_action_group_get_action(actions, tool), "is-important", TRUE, NULL);
  for (size_t i = 0; i + 1 < menus.size(); i++) {
    std::string name = "Menu" + std::to_string(i);
    GtkAction *menu = gtk_action_new(name.c_str(), mnemonic_free(menus[i]).c_str(), NULL, NULL);
    gtk_action_group_add_action(actions, menu);
    g_object_unref(menu);
  }
  std::string shown = mnemonic_free(entry);
  action_label("Procedure", shown + "...");
  action_label("Repeat", "Repeat \"" + shown + "\"");
  action_label("Reshow", "Re-show \"" + shown + "\"");

  ui = gtk_ui_manager_new();
  gtk_ui_manager_insert_action_group(ui, actions, 0);
  GError *failure = NULL;
  if (!gtk_ui_manager_add_ui_from_string(ui, ui_description(menus).c_str(), -1, &failure)) {
    *error =
        std::string("the plug-in's menu path cannot be made into menus (") + failure->message + ")";
    g_error_free(failure);
    g_object_unref(ui);
    ui = NULL;
  }
  return ui;
}

void menus_update(gboolean have_image, gboolean takes, gboolean ran_once) {
  for (const char *name :
       { "Save", "SaveAs", "SelectAll", "SelectNone", "ZoomIn", "ZoomOut", "Zoom1", "ZoomFit" })
    action_enable(name, have_image);
  action_enable("Procedure", takes);
  action_enable("Repeat", takes && ran_once);
  action_enable("Reshow", takes && ran_once);
  const char *undo = history_undo_label(), *redo = history_redo_label();
  action_enable("Undo", undo != NULL);
  action_enable("Redo", redo != NULL);
  action_label("Undo", undo ? "_Undo " + mnemonic_free(undo) : "_Undo");
  action_label("Redo", redo ? "_Redo " + mnemonic_free(redo) : "_Redo");
}

void menus_set_busy(gboolean busy) {
  /* The view and Quit (asked again at the run's end) stay live through a
   * run, and with them the menus that hold them. */
  static const char *const live[] = { "ZoomIn", "ZoomOut", "Zoom1", "ZoomFit", "Quit" };
  GList *all = gtk_action_group_list_actions(actions);
  for (GList *at = all; at; at = at->next) {
    const char *name = gtk_action_get_name(GTK_ACTION(at->data));
    gboolean kept = g_str_has_suffix(name, "Menu") || g_str_has_prefix(name, "Menu");
    for (const char *one : live)
      kept = kept || strcmp(name, one) == 0;
    if (!kept || !busy)
      gtk_action_set_sensitive(GTK_ACTION(at->data), !busy);
  }
  g_list_free(all);
}
