/* Dialog building blocks and the message box. The calls are GTK 1.x's,
 * which GTK 2 still ships, as deprecated API, under the same names. */
#include <libgimp/gimp.h>

#include "plugin/ui/ui.h"

// Has to run before the first widget is made. The argument vector is built here with PLUG_IN_NAME
// as its one entry, since the toolkit expects a program name in argv[0].
void start_toolkit(void) {
  /* Lives for the whole process: the toolkit keeps pointers into it. */
  gint argc = 1;
  gchar **argv = (gchar **)g_malloc(sizeof(gchar *));
  argv[0] = g_strdup(PLUG_IN_NAME);
  gtk_init(&argc, &argv);
  // Parsed after gtk_init and before any widget exists, so that the dialogs take the host's look.
  gtk_rc_parse(gimp_gtkrc());
}

// Has the shape of both a "destroy" and a "clicked" handler and serves as both. It ends the
// innermost gtk_main, so a message box opened from a running dialog returns to that dialog's loop.
void quit_main_loop(GtkWidget *widget, gpointer data) {
  (void)widget;
  (void)data;
  gtk_main_quit();
}

/* Steps shared by both shells: the titled dialog, placed at the pointer,
 * ending the main loop when it goes, and its OK button. */
static GtkWidget *make_dialog_shell(const gchar *title, GtkWidget **ok_button) {
  GtkWidget *dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_MOUSE);
  // Cancel and the window's close button both end in destruction, so this one handler lets the
  // waiting gtk_main return for either.
  gtk_signal_connect(GTK_OBJECT(dialog), "destroy", GTK_SIGNAL_FUNC(quit_main_loop), NULL);
  *ok_button = gtk_button_new_with_label("OK");
  GTK_WIDGET_SET_FLAGS(*ok_button, GTK_CAN_DEFAULT);
  return dialog;
}

// The dialog comes back unshown, for the caller to fill and show. ok_handler gets the dialog as
// its data and has to end the loop itself, by destroying the dialog or quitting; nothing else here
// does so on OK.
GtkWidget *make_dialog(const gchar *title, GtkSignalFunc ok_handler) {
  GtkWidget *ok;
  GtkWidget *dialog = make_dialog_shell(title, &ok);
  gtk_signal_connect(GTK_OBJECT(ok), "clicked", ok_handler, dialog);
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->action_area), ok, TRUE, TRUE, 0);
  // Grabbing the default needs the GTK_CAN_DEFAULT flag and a button already inside its window,
  // hence after the packing.
  gtk_widget_grab_default(ok);
  gtk_widget_show(ok);

  GtkWidget *cancel = gtk_button_new_with_label("Cancel");
  GTK_WIDGET_SET_FLAGS(cancel, GTK_CAN_DEFAULT);
  // The object form passes the dialog in place of the clicked button; a plain connect would
  // destroy the button alone.
  gtk_signal_connect_object(GTK_OBJECT(cancel), "clicked", GTK_SIGNAL_FUNC(gtk_widget_destroy),
                            GTK_OBJECT(dialog));
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->action_area), cancel, TRUE, TRUE, 0);
  gtk_widget_show(cancel);
  return dialog;
}

// OK here ends the loop but leaves the dialog in existence, while closing the window destroys it
// and ends the loop through "destroy".
GtkWidget *make_message_dialog(const gchar *title) {
  GtkWidget *ok;
  GtkWidget *dialog = make_dialog_shell(title, &ok);
  gtk_signal_connect(GTK_OBJECT(ok), "clicked", GTK_SIGNAL_FUNC(quit_main_loop), dialog);
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->action_area), ok, TRUE, TRUE, 0);
  gtk_widget_grab_default(ok);
  gtk_widget_show(ok);
  return dialog;
}

// Returned unshown, as is the table from make_table, whereas make_frame shows its frame itself.
GtkWidget *make_vbox(GtkWidget *parent) {
  GtkWidget *box = gtk_vbox_new(FALSE, 5);
  gtk_container_set_border_width(GTK_CONTAINER(box), 10);
  gtk_container_add(GTK_CONTAINER(parent), box);
  return box;
}

GtkWidget *make_frame(GtkWidget *box, const gchar *label) {
  GtkWidget *frame = gtk_frame_new(label);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_ETCHED_IN);
  gtk_container_set_border_width(GTK_CONTAINER(frame), 5);
  gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);
  gtk_widget_show(frame);
  return frame;
}

GtkWidget *make_table(GtkWidget *parent, gint rows, gint columns) {
  GtkWidget *table = gtk_table_new(rows, columns, FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(table), 10);
  gtk_container_add(GTK_CONTAINER(parent), table);
  return table;
}

// Fills two table columns: the label in column, the slider and entry together in column + 1. Both
// handlers get value as their data, so it must outlive the widgets; text must have room for
// row_text_size bytes.
void make_scale_entry(GtkWidget *table, const gchar *label_text, gint column, gint row,
                      GtkSignalFunc scale_handler, GtkSignalFunc entry_handler, gint32 *value,
                      gdouble lower, gdouble upper, gdouble step, gchar *text) {
  const GtkAttachOptions expand_fill = (GtkAttachOptions)(GTK_EXPAND | GTK_FILL);

  GtkWidget *label = gtk_label_new(label_text);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
  gtk_table_attach(GTK_TABLE(table), label, column, column + 1, row, row + 1, expand_fill, GTK_FILL,
                   5, 0);
  gtk_widget_show(label);

  GtkWidget *box = gtk_hbox_new(FALSE, 5);
  gtk_table_attach(GTK_TABLE(table), box, column + 1, column + 2, row, row + 1, expand_fill,
                   expand_fill, 0, 0);
  /* Page size 0, so the slider reaches upper itself. */
  GtkObject *adjustment = gtk_adjustment_new((gfloat)*value, (gfloat)lower, (gfloat)upper,
                                             (gfloat)step, (gfloat)step, 0.0f);
  gtk_widget_show(box);

  GtkWidget *scale = gtk_hscale_new(GTK_ADJUSTMENT(adjustment));
  gtk_widget_set_usize(scale, 100, 0);
  gtk_box_pack_start(GTK_BOX(box), scale, TRUE, TRUE, 0);
  gtk_scale_set_value_pos(GTK_SCALE(scale), GTK_POS_TOP);
  gtk_scale_set_digits(GTK_SCALE(scale), 0);
  // While the slider is dragged, "value_changed" waits for a pause instead of firing at every
  // motion.
  gtk_range_set_update_policy(GTK_RANGE(scale), GTK_UPDATE_DELAYED);
  gtk_signal_connect(adjustment, "value_changed", scale_handler, value);

  GtkWidget *entry = gtk_entry_new();
  // Slider and entry each lead to the other through their user data, so a handler given one can
  // update its partner.
  gtk_object_set_user_data(GTK_OBJECT(entry), adjustment);
  gtk_object_set_user_data(adjustment, entry);
  gtk_box_pack_start(GTK_BOX(box), entry, TRUE, TRUE, 0);
  gtk_widget_set_usize(entry, 33, 0);
  /* Bounded: a value from outside can have more digits than the buffer. */
  g_snprintf(text, row_text_size, "%d", *value);
  gtk_entry_set_text(GTK_ENTRY(entry), text);
  // Connected after the first text is set, so that filling the entry does not call the handler.
  gtk_signal_connect(GTK_OBJECT(entry), "changed", entry_handler, value);

  gtk_widget_show(scale);
  gtk_widget_show(entry);
}

// Blocks until the message is dismissed. Pass a nonzero initialise when the toolkit has not been
// started yet, as interactive_run does when it stops before its dialog.
void message_box(gint initialise, const gchar *text) {
  if (initialise)
    start_toolkit();

  GtkWidget *dialog = make_message_dialog(PLUG_IN_NAME);
  GtkWidget *table = gtk_table_new(1, 1, FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(table), 10);
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), table, TRUE, TRUE, 0);

  GtkWidget *label = gtk_label_new(text);
  gtk_table_attach(GTK_TABLE(table), label, 0, 1, 0, 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                   (GtkAttachOptions)0, 0, 0);

  gtk_widget_show(label);
  gtk_widget_show(table);
  gtk_widget_show(dialog);
  gtk_main();
  // Sends out window requests still queued, as no main loop may follow to do it.
  gdk_flush();
}
