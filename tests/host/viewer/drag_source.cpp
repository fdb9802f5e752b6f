/* A window another application's user drags a file from: a label at the
 * screen's x, y offering the file argv[3] names as text/uri-list, as file
 * managers offer theirs. The viewer's tests drag it with real pointer
 * events; in a process of its own, its loop runs while they do. */
#include <stdlib.h>

#include <gtk/gtk.h>

static void on_get(GtkWidget *, GdkDragContext *, GtkSelectionData *data, guint, guint,
                   gpointer uri) {
  gchar *uris[] = { (gchar *)uri, NULL };
  gtk_selection_data_set_uris(data, uris);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    g_printerr("usage: test_drag_source X Y FILE\n");
    return 2;
  }
  gchar *uri = g_filename_to_uri(argv[3], NULL, NULL);
  if (!uri) {
    g_printerr("test_drag_source: %s is not an absolute file name\n", argv[3]);
    return 2;
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drag Source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 80);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("a file"));
  gtk_container_add(GTK_CONTAINER(window), box);
  static const GtkTargetEntry uri_list[] = { { (gchar *)"text/uri-list", 0, 0 } };
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), uri);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(uri);
  return 0;
}
