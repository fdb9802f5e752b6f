/* The viewer's menus and toolbar: the actions of a small image window, and
 * the registration's own menus for the procedure's entry, under Filters as
 * the editor puts them; every entry with a mnemonic, every tool a tooltip,
 * and a greyed entry saying what it needs. */
#include <string.h>

#include "host/viewer/canvas/canvas.h"
#include "host/viewer/history.h"
#include "host/viewer/window.h"

// Builds one action group and a UI manager over it, and keeps the state of both in step with the
// document. The window calls menus_build once with the registered menu path; the handlers then
// pass each choice on to the document, history, canvas or procedure code. After a change
// window_update calls menus_update, which sets what is greyed, the labels and the tooltips from
// the history and from the reason the procedure cannot run. menus_set_busy greys and revives
// actions wholesale around a run, so a menus_update has to follow its end. The lookups go by
// action name, so a name must be spelt alike in the tables, the UI description and the calls.
static GtkActionGroup *actions;
static GtkUIManager *ui;
static std::string entry_name; /* the procedure's entry, as registered */

// The name must be one in the group: the lookup gives NULL for an unknown one, and nothing here
// checks for that.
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
    // Doubling makes GTK draw the underscore itself: "a_b" becomes "a__b". Going byte by byte is
    // sound for UTF-8, where the byte of '_' is never part of a longer character.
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
  // The canvas gets new pixels only when a step was taken; the title and the labels of Undo and
  // Redo are refreshed through window_update either way.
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
  // Without a document there is no size to select, so nothing happens.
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
// The same interactive mode as on_procedure; the two entries differ in when they are live, as this
// one also waits for a first run.
static void on_reshow(GtkAction *, gpointer) {
  procedure_run(RUN_INTERACTIVE);
}
static void on_about(GtkAction *, gpointer) {
  look_about();
}
// The second argument is the radio action now chosen; its value is the CanvasTool given in
// tool_entries, hence the cast.
static void on_tool(GtkRadioAction *, GtkRadioAction *current, gpointer) {
  canvas_set_tool((CanvasTool)gtk_radio_action_get_current_value(current));
}

// Each row holds name, stock icon, label, accelerator, tooltip and handler. The rows with only a
// name and a label are menus. The label of Procedure and the missing tooltips of Repeat and Reshow
// are filled in by menus_build, once the entry's name is known.
static const GtkActionEntry action_entries[] = {
  { "FileMenu", NULL, "_File", NULL, NULL, NULL },
  { "Open", GTK_STOCK_OPEN, "_Open…", "<control>O", "Open an image (Ctrl+O)", G_CALLBACK(on_open) },
  { "Save", GTK_STOCK_SAVE, "_Save", "<control>S", "Save the image to its file (Ctrl+S)",
    G_CALLBACK(on_save) },
  { "SaveAs", GTK_STOCK_SAVE_AS, "Save _As…", "<shift><control>S",
    "Save the image under another name (Shift+Ctrl+S)", G_CALLBACK(on_save_as) },
  { "Quit", GTK_STOCK_QUIT, "_Quit", "<control>Q", "Close the window (Ctrl+Q)",
    G_CALLBACK(on_quit) },
  { "EditMenu", NULL, "_Edit", NULL, NULL, NULL },
  { "Undo", GTK_STOCK_UNDO, "_Undo", "<control>Z", "Undo the last change (Ctrl+Z)",
    G_CALLBACK(on_undo) },
  { "Redo", GTK_STOCK_REDO, "_Redo", "<control>Y", "Redo what was undone (Ctrl+Y)",
    G_CALLBACK(on_redo) },
  { "SelectMenu", NULL, "_Select", NULL, NULL, NULL },
  { "SelectAll", NULL, "_All", "<control>A", "Select the whole image (Ctrl+A)",
    G_CALLBACK(on_select_all) },
  { "SelectNone", NULL, "_None", "<shift><control>A", "Select nothing (Shift+Ctrl+A)",
    G_CALLBACK(on_select_none) },
  { "ViewMenu", NULL, "_View", NULL, NULL, NULL },
  { "ZoomIn", GTK_STOCK_ZOOM_IN, "Zoom _In", "plus", "Zoom in (+)", G_CALLBACK(on_zoom_in) },
  { "ZoomOut", GTK_STOCK_ZOOM_OUT, "Zoom _Out", "minus", "Zoom out (-)", G_CALLBACK(on_zoom_out) },
  { "Zoom1", GTK_STOCK_ZOOM_100, "_1:1", "1", "Show one image pixel a screen pixel (1)",
    G_CALLBACK(on_zoom_1) },
  { "ZoomFit", GTK_STOCK_ZOOM_FIT, "Zoom to _Fit", "<shift><control>J",
    "Show the whole image (Shift+Ctrl+J)", G_CALLBACK(on_zoom_fit) },
  { "ToolsMenu", NULL, "_Tools", NULL, NULL, NULL },
  { "FiltersMenu", NULL, "Filte_rs", NULL, NULL, NULL },
  { "Repeat", GTK_STOCK_EXECUTE, "Re_peat", "<control>F", NULL, G_CALLBACK(on_repeat) },
  { "Reshow", NULL, "R_e-show", "<shift><control>F", NULL, G_CALLBACK(on_reshow) },
  { "Procedure", NULL, "…", NULL, NULL, G_CALLBACK(on_procedure) },
  { "HelpMenu", NULL, "_Help", NULL, NULL, NULL },
  { "About", GTK_STOCK_ABOUT, "_About", NULL, "About Tonejolt", G_CALLBACK(on_about) },
};

// The icons are found by the stock names that look_icons_add registers, which window_build calls
// before the menus are made.
static const GtkRadioActionEntry tool_entries[] = {
  { "RectangleTool", "tonejolt-rectangle", "_Rectangle Select", "R",
    "Rectangle Select: drag on the image (R)", TOOL_RECTANGLE },
  { "EllipseTool", "tonejolt-ellipse", "_Ellipse Select", "E",
    "Ellipse Select: drag on the image (E)", TOOL_ELLIPSE },
};

/* What each action that can be greyed needs, said as its tooltip then;
 * the procedure's entries say what the procedure needs. */
static const struct {
  // A NULL in needs marks an entry whose reason changes at run time; menus_update then takes the
  // procedure's own reason, or asks for a first run.
  const char *name, *needs;
} needs[] = {
  { "Save", "Open an image first" },
  { "SaveAs", "Open an image first" },
  { "SelectAll", "Open an image first" },
  { "SelectNone", "Open an image first" },
  { "ZoomIn", "Open an image first" },
  { "ZoomOut", "Open an image first" },
  { "Zoom1", "Open an image first" },
  { "ZoomFit", "Open an image first" },
  { "Undo", "Nothing to undo" },
  { "Redo", "Nothing to redo" },
  { "Repeat", NULL },
  { "Reshow", NULL },
  { "Procedure", NULL },
};

/* The menu bar's description, the registration's menus under Filters (or
 * beside it) with the entry last. */
static std::string ui_description(const std::vector<std::string> &menus) {
  std::string procedure_menus, procedure_close;
  size_t first = 0;
  // A leading "Filters" is merged into the bar's own menu of that name, but only when an entry
  // follows it. {"Filters", "Noise", "X"} gives first = 1 and puts Noise inside Filters;
  // {"Filters"} alone gives first = 0 and is an entry beside the menu.
  if (!menus.empty() && menus.size() > 1 && g_ascii_strcasecmp(menus[0].c_str(), "Filters") == 0)
    first = 1;
  // The last part is the entry, not a menu. Writing i + 1 < size, not i < size - 1, keeps an empty
  // list from wrapping round to a huge unsigned bound.
  for (size_t i = first; i + 1 < menus.size(); i++) {
    // Menus are named by index, so registered text with quotes or angle brackets never enters the
    // markup. The index is that of the whole path, as in menus_build: with first = 1 the first one
    // used is Menu1.
    procedure_menus += "<menu action='Menu" + std::to_string(i) + "'>";
    procedure_close += "</menu>";
  }
  std::string entry =
      menus.empty() ? "" : procedure_menus + "<menuitem action='Procedure'/>" + procedure_close;
  return "<ui><menubar name='Bar'>"
         "<menu action='FileMenu'><menuitem action='Open'/><menuitem action='OpenRecent'/>"
         "<separator/><menuitem action='Save'/><menuitem action='SaveAs'/><separator/>"
         "<menuitem action='Quit'/></menu>"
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
         "<menu action='HelpMenu'><menuitem action='About'/></menu></menubar>"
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
  GtkAction *recent = choosers_recent_action();
  gtk_action_group_add_action(actions, recent);
  g_object_unref(recent);
  // One action for each part but the last, under the names ui_description refers to. Menu0 is made
  // even when the path starts with Filters, where the description leaves it out.
  for (size_t i = 0; i + 1 < menus.size(); i++) {
    std::string name = "Menu" + std::to_string(i);
    GtkAction *menu =
        gtk_action_new(name.c_str(), ("_" + mnemonic_free(menus[i])).c_str(), NULL, NULL);
    gtk_action_group_add_action(actions, menu);
    // The group holds its own reference, so the one from gtk_action_new is dropped.
    g_object_unref(menu);
  }
  entry_name = entry;
  std::string shown = mnemonic_free(entry);
  // Labels take the doubled underscores, while the tooltips below take the plain entry, since
  // tooltips do not read mnemonics.
  action_label("Procedure", "_" + shown + "…");
  action_label("Repeat", "Re_peat \"" + shown + "\"");
  action_label("Reshow", "R_e-show \"" + shown + "\"");
  g_object_set(gtk_action_group_get_action(actions, "Procedure"), "tooltip",
               (entry + " on the selection, or the whole image without one").c_str(), NULL);
  g_object_set(gtk_action_group_get_action(actions, "Repeat"), "tooltip",
               ("Run " + entry + " again with the last values (Ctrl+F)").c_str(), NULL);
  g_object_set(gtk_action_group_get_action(actions, "Reshow"), "tooltip",
               ("Show " + entry + "'s dialog again (Shift+Ctrl+F)").c_str(), NULL);

  ui = gtk_ui_manager_new();
  gtk_ui_manager_insert_action_group(ui, actions, 0);
  GError *failure = NULL;
  if (!gtk_ui_manager_add_ui_from_string(ui, ui_description(menus).c_str(), -1, &failure)) {
    *error =
        std::string("the plug-in's menu path cannot be made into menus (") + failure->message + ")";
    g_error_free(failure);
    g_object_unref(ui);
    ui = NULL;
    return NULL;
  }
  /* Icons with tooltips, every item alike, as the editor's toolbox. */
  GtkWidget *tools = gtk_ui_manager_get_widget(ui, "/Tools");
  // gtk_ui_manager_get_widget brings pending UI changes up to date first, so the toolbar exists
  // here without a turn of the main loop.
  gtk_toolbar_set_style(GTK_TOOLBAR(tools), GTK_TOOLBAR_ICONS);
  gtk_toolbar_set_icon_size(GTK_TOOLBAR(tools), GTK_ICON_SIZE_SMALL_TOOLBAR);
  return ui;
}

/* A greyed entry's menu item says what it needs; a live one says nothing
 * over the menu. The toolbar's items keep the action's own tooltip. */
static void needs_said(const char *name, const std::string &needs) {
  GtkAction *action = gtk_action_group_get_action(actions, name);
  // Reads the action's state as it is now, so menus_update has to set the sensitivity before it
  // calls this.
  gboolean live = gtk_action_get_sensitive(action);
  for (GSList *proxy = gtk_action_get_proxies(action); proxy; proxy = proxy->next)
    if (GTK_IS_MENU_ITEM(proxy->data))
      gtk_widget_set_tooltip_text(GTK_WIDGET(proxy->data), live ? NULL : needs.c_str());
}

void menus_update(gboolean have_image, const std::string &cannot_run, gboolean ran_once) {
  for (const char *name :
       { "Save", "SaveAs", "SelectAll", "SelectNone", "ZoomIn", "ZoomOut", "Zoom1", "ZoomFit" })
    action_enable(name, have_image);
  // An empty reason means the procedure can run on the document; Repeat and Reshow need an earlier
  // run as well.
  gboolean takes = cannot_run.empty();
  action_enable("Procedure", takes);
  action_enable("Repeat", takes && ran_once);
  action_enable("Reshow", takes && ran_once);
  const char *undo = history_undo_label(), *redo = history_redo_label();
  action_enable("Undo", undo != NULL);
  action_enable("Redo", redo != NULL);
  // The step's name follows the verb, so a step "a_b" reads "Undo a_b" with U still the mnemonic.
  action_label("Undo", undo ? "_Undo " + mnemonic_free(undo) : "_Undo");
  action_label("Redo", redo ? "_Redo " + mnemonic_free(redo) : "_Redo");
  for (const auto &one : needs) {
    std::string said = one.needs ? one.needs : cannot_run;
    // Reached with an empty reason only by the NULL rows when the procedure can run. Repeat and
    // Reshow are then greyed for want of a first run; Procedure is live, and needs_said drops the
    // text.
    if (said.empty())
      said = "Run " + entry_name + " once first";
    needs_said(one.name, said);
  }
}

void menus_activate(const char *name) {
  GtkAction *action = gtk_action_group_get_action(actions, name);
  // An unknown name or a greyed action does nothing, so the window's Shift+Ctrl+Z has no effect
  // when there is nothing to redo.
  if (action && gtk_action_is_sensitive(action))
    gtk_action_activate(action);
}

void menus_set_busy(gboolean busy) {
  /* The view and Quit (asked again at the run's end) stay live through a
   * run, and with them the menus that hold them. */
  static const char *const live[] = { "ZoomIn", "ZoomOut", "Zoom1", "ZoomFit", "Quit", "About" };
  GList *all = gtk_action_group_list_actions(actions);
  for (GList *at = all; at; at = at->next) {
    const char *name = gtk_action_get_name(GTK_ACTION(at->data));
    // Takes in both the fixed menus, such as "FileMenu", and the registered ones, such as "Menu0";
    // a greyed menu could not be opened to reach the live items in it.
    gboolean kept = g_str_has_suffix(name, "Menu") || g_str_has_prefix(name, "Menu");
    for (const char *one : live)
      kept = kept || strcmp(name, one) == 0;
    // At the start of a run the kept actions are left as they are, so a zoom greyed for want of an
    // image is not revived. At the end every action is made live, even Undo with no step, which is
    // why busy_set calls window_update afterwards.
    if (!kept || !busy)
      gtk_action_set_sensitive(GTK_ACTION(at->data), !busy);
  }
  // Frees only the list; the actions still belong to the group.
  g_list_free(all);
}
