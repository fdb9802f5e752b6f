/* The ways a person names a file to the viewer, as common applications
 * offer them: the Open and Save As choosers (starting in the image's
 * folder, an Images filter beside All files), File → Open Recent through
 * GTK's recently used files, and a file dropped on the window. */
#include <string.h>

#include "host/viewer/viewer.h"
#include "host/viewer/window.h"

gboolean choosers_image_named(const char *name) {
  const char *dot = name ? strrchr(name, '.') : NULL;
  if (!dot || strchr(dot, '/'))
    return FALSE;
  /* The host's one table of formats says what is read; asked once, not
   * for every file a folder lists. */
  static const std::vector<std::string> read = image_read_names();
  for (const std::string &format : read)
    if (g_ascii_strcasecmp(dot + 1, format.c_str()) == 0)
      return TRUE;
  return FALSE;
}

static gboolean file_filtered(const GtkFileFilterInfo *info, gpointer) {
  return choosers_image_named(info->display_name);
}

/* "Images" first, the one shown; "All files" beside it. */
static void chooser_filters(GtkWidget *chooser) {
  GtkFileFilter *images = gtk_file_filter_new();
  gtk_file_filter_set_name(images, "Images");
  gtk_file_filter_add_custom(images, GTK_FILE_FILTER_DISPLAY_NAME, file_filtered, NULL, NULL);
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), images);
  GtkFileFilter *all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
  gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), images);
}

/* The folder a chooser starts in: the document's, else the working one.
 * Without one it starts in Recently Used, where a typed path names no file. */
static void chooser_start(GtkWidget *chooser) {
  std::string path = document_path();
  gchar *folder =
      path.empty() || path == "-" ? g_get_current_dir() : g_path_get_dirname(path.c_str());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder);
  g_free(folder);
}

/* Opens path, a failure said; TRUE once it is open. */
static gboolean open_said(const char *path) {
  std::string error;
  DocumentOpened opened = document_open(path, &error);
  if (opened == DOCUMENT_FAILED)
    window_message(GTK_MESSAGE_ERROR, error);
  return opened == DOCUMENT_OPENED;
}

void document_open_chosen(void) {
  if (!document_may_close())
    return;
  GtkWidget *chooser = gtk_file_chooser_dialog_new(
      "Open Image", window_get(), GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_CANCEL,
      GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_ACCEPT, NULL);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  chooser_filters(chooser);
  chooser_start(chooser);
  gboolean opened = FALSE;
  while (!opened && gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (!name)
      window_message(GTK_MESSAGE_ERROR, "Choose a file in a folder, or type a file's path.");
    else
      opened = open_said(name);
    g_free(name);
  }
  gtk_widget_destroy(chooser);
}

gboolean document_save_as(void) {
  GtkWidget *chooser = gtk_file_chooser_dialog_new(
      "Save Image", window_get(), GTK_FILE_CHOOSER_ACTION_SAVE, GTK_STOCK_CANCEL,
      GTK_RESPONSE_CANCEL, GTK_STOCK_SAVE, GTK_RESPONSE_ACCEPT, NULL);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  std::string path = document_path();
  if (!path.empty() && path != "-")
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
  else
    chooser_start(chooser);
  gboolean saved = FALSE;
  while (!saved && gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    saved = name && document_save_to(name);
    g_free(name);
  }
  gtk_widget_destroy(chooser);
  return saved;
}

void choosers_remember(const std::string &path) {
  if (path.empty() || path == "-")
    return;
  gchar *absolute = g_canonicalize_filename(path.c_str(), NULL);
  gchar *uri = g_filename_to_uri(absolute, NULL, NULL);
  gchar *type = g_content_type_guess(absolute, NULL, 0, NULL);
  gchar *mime = g_content_type_get_mime_type(type);
  /* Given whole: add_item would learn the type by an asynchronous query,
   * which a window closed at once never waits for. */
  GtkRecentData data = {};
  data.mime_type = mime ? mime : (gchar *)"application/octet-stream";
  data.app_name = (gchar *)"Tonejolt";
  data.app_exec = (gchar *)"tonejolt --view %f";
  /* GTK writes the list into the data folder, which a new account may
   * not have yet. */
  g_mkdir_with_parents(g_get_user_data_dir(), 0700);
  if (uri)
    gtk_recent_manager_add_full(gtk_recent_manager_get_default(), uri, &data);
  g_free(mime);
  g_free(type);
  g_free(uri);
  g_free(absolute);
}

static gboolean recent_filtered(const GtkRecentFilterInfo *info, gpointer) {
  return choosers_image_named(info->display_name);
}

static void on_recent(GtkRecentChooser *chooser, gpointer) {
  gchar *uri = gtk_recent_chooser_get_current_uri(chooser);
  gchar *path = uri ? g_filename_from_uri(uri, NULL, NULL) : NULL;
  if (path && document_may_close())
    open_said(path);
  g_free(path);
  g_free(uri);
}

GtkAction *choosers_recent_action(void) {
  GtkAction *action = gtk_recent_action_new("OpenRecent", "Open _Recent",
                                            "Open an image opened or saved lately", NULL);
  GtkRecentChooser *recent = GTK_RECENT_CHOOSER(action);
  GtkRecentFilter *images = gtk_recent_filter_new();
  gtk_recent_filter_add_custom(images, GTK_RECENT_FILTER_DISPLAY_NAME, recent_filtered, NULL, NULL);
  gtk_recent_chooser_set_filter(recent, images);
  gtk_recent_chooser_set_local_only(recent, TRUE);
  gtk_recent_chooser_set_show_not_found(recent, FALSE);
  gtk_recent_chooser_set_sort_type(recent, GTK_RECENT_SORT_MRU);
  gtk_recent_chooser_set_limit(recent, 10);
  gtk_recent_action_set_show_numbers(GTK_RECENT_ACTION(action), TRUE);
  g_signal_connect(action, "item-activated", G_CALLBACK(on_recent), NULL);
  return action;
}

void choosers_open_uris(gchar **uris) {
  gchar *path = NULL;
  for (gint i = 0; uris && uris[i] && !path; i++)
    path = g_filename_from_uri(uris[i], NULL, NULL);
  if (!path)
    window_message(GTK_MESSAGE_ERROR, "Tonejolt opens files of this computer, and what was "
                                      "dropped names none.");
  else if (document_may_close())
    open_said(path);
  g_free(path);
}
