/* The --view window's menus and toolbar as built, walked in the test's own
 * process: every tool an icon and a tooltip, every menu entry a mnemonic,
 * a greyed entry saying what it needs, and the Images filters' names from
 * the host's table of formats. */
#include <gdk/gdkkeysyms.h>

#include "host/viewer/viewer.h"
#include "host/viewer/window.h"
#include "viewer_window.h"

namespace {

class ViewerMenus : public Viewer {
protected:
  void SetUp() override {
    Viewer::SetUp();
    gtk_here();
    static GtkUIManager *built = NULL;
    if (!built) {
      look_icons_add();
      std::string error;
      built = menus_build({ "Filters", "Colors", "Tonejolt" }, "Tonejolt", &error);
      ASSERT_NE(built, nullptr) << error;
      procedure_use("plug-in", "plug_in_tonejolt", "RGB*", "Tonejolt");
    }
    ui_ = built;
  }
  /* Every menu item under shell, its submenus' too; a recent files' menu
   * is GTK's own, its items made as files are used. */
  static void items(GtkWidget *shell, std::vector<GtkWidget *> *found) {
    for (GtkWidget *child : children_of(shell)) {
      /* GTK's hidden "Empty" of a menu that has entries is no entry. */
      if (!GTK_IS_MENU_ITEM(child) || GTK_IS_SEPARATOR_MENU_ITEM(child) ||
          GTK_IS_TEAROFF_MENU_ITEM(child) || !gtk_widget_get_visible(child))
        continue;
      found->push_back(child);
      GtkWidget *sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child));
      if (sub && !GTK_IS_RECENT_CHOOSER_MENU(sub))
        items(sub, found);
    }
  }
  GtkUIManager *ui_ = NULL;
};

TEST_F(ViewerMenus, EveryToolHasAnIconAndATooltipAndEveryEntryAMnemonic) {
  GtkWidget *tools = gtk_ui_manager_get_widget(ui_, "/Tools");
  int buttons = 0;
  for (GtkWidget *item : children_of(tools)) {
    if (GTK_IS_SEPARATOR_TOOL_ITEM(item))
      continue;
    buttons++;
    const char *stock = gtk_tool_button_get_stock_id(GTK_TOOL_BUTTON(item));
    const char *label = gtk_tool_button_get_label(GTK_TOOL_BUTTON(item));
    /* GTK puts a tool item's tooltip on its button. */
    gchar *tip = gtk_widget_get_tooltip_text(gtk_bin_get_child(GTK_BIN(item)));
    EXPECT_TRUE(tip && *tip) << label << " has no tooltip";
    EXPECT_TRUE(stock && gtk_icon_factory_lookup_default(stock)) << label << " has no icon";
    g_free(tip);
  }
  EXPECT_GT(buttons, 0);
  EXPECT_EQ(gtk_toolbar_get_style(GTK_TOOLBAR(tools)), GTK_TOOLBAR_ICONS);

  std::vector<GtkWidget *> entries;
  items(gtk_ui_manager_get_widget(ui_, "/Bar"), &entries);
  EXPECT_GT(entries.size(), 20u);
  for (GtkWidget *entry : entries) {
    GtkWidget *label = gtk_bin_get_child(GTK_BIN(entry));
    ASSERT_TRUE(GTK_IS_LABEL(label));
    EXPECT_NE(gtk_label_get_mnemonic_keyval(GTK_LABEL(label)), (guint)GDK_KEY_VoidSymbol)
        << gtk_label_get_label(GTK_LABEL(label)) << " has no mnemonic";
  }
}

TEST_F(ViewerMenus, AGreyedEntrySaysWhatItNeeds) {
  HostImage grey = make_test_image(IMAGE_GRAY, 8, 8), rgb = make_test_image(IMAGE_RGB, 8, 8);
  struct Case {
    const HostImage *image;
    const char *procedure, *save; /* the tooltips; NULL for none */
  } cases[] = {
    { NULL, "Open an image first", "Open an image first" },
    { &grey, "Tonejolt works on RGB images", NULL },
    { &rgb, NULL, NULL },
  };
  for (const Case &c : cases) {
    menus_update(c.image != NULL, procedure_needs(c.image), FALSE);
    const struct {
      const char *path, *said;
    } looked[] = { { "/Bar/FiltersMenu/Menu1/Procedure", c.procedure },
                   { "/Bar/FileMenu/Save", c.save } };
    for (const auto &one : looked) {
      gchar *tip = gtk_widget_get_tooltip_text(gtk_ui_manager_get_widget(ui_, one.path));
      EXPECT_STREQ(tip, one.said) << one.path;
      g_free(tip);
    }
  }
  image_free(&grey);
  image_free(&rgb);
}

TEST(ViewerChoosers, TheImagesFilterTakesTheFormatsRead) {
  const struct {
    const char *name;
    gboolean image;
  } names[] = { { "a.png", TRUE },      { "A.JPG", TRUE },      { "b.jpeg", TRUE },
                { "c.tiff", TRUE },     { "d.HEIC", TRUE },     { "e.bmp", TRUE },
                { "f.webp", TRUE },     { "notes.txt", FALSE }, { "png", FALSE },
                { "a.png.txt", FALSE }, { "", FALSE } };
  for (const auto &n : names)
    EXPECT_EQ(choosers_image_named(n.name), n.image) << n.name;
}

} // namespace
