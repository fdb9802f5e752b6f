/* The plug-in's dialogs on GTK 2: the building blocks, the message box,
 * the preview and the parameter dialog. */
#ifndef TONEJOLT_UI_UI_H
#define TONEJOLT_UI_UI_H

#include <gtk/gtk.h>

#include "plugin/engine/scatter.h"

/* The drawable of the current call, set by run before anything else; the
 * preview reads it. Defined with the run procedure. */
extern gint32 drawable_id;

/* ---- Building blocks ---- */

/* Bytes in each row's text buffer. */
enum { row_text_size = 10 };

/* Starts the toolkit with a one-element argument vector holding the
 * procedure's name, then reads the host's resource file. Once a process. */
void start_toolkit(void);

/* A dialog with OK (calling ok_handler with the dialog as user data) and
 * Cancel (destroying it); its destruction ends the main loop. Hidden. */
GtkWidget *make_dialog(const gchar *title, GtkSignalFunc ok_handler);

/* A dialog whose OK only ends the main loop; the window stays up. Hidden. */
GtkWidget *make_message_dialog(const gchar *title);

/* A vertical box added to parent. Hidden. */
GtkWidget *make_vbox(GtkWidget *parent);

/* A labelled frame packed into box. Shown. */
GtkWidget *make_frame(GtkWidget *box, const gchar *label);

/* A table of rows by columns added to parent. Hidden. */
GtkWidget *make_table(GtkWidget *parent, gint rows, gint columns);

/* A label, slider and entry bound to *value in the table's row; the two
 * handlers get value as user data. The initial text goes into text, a
 * buffer of row_text_size bytes, cut short if it would not fit. Shown. */
void make_scale_entry(GtkWidget *table, const gchar *label, gint column, gint row,
                      GtkSignalFunc scale_handler, GtkSignalFunc entry_handler, gint32 *value,
                      gdouble lower, gdouble upper, gdouble step, gchar *text);

/* Shows text in a modal box titled with the procedure's name until the user
 * dismisses it; with initialise non-zero it starts the toolkit first. */
void message_box(gint initialise, const gchar *text);

/* Ends the running main loop; the arguments are ignored. */
void quit_main_loop(GtkWidget *widget, gpointer data);

/* ---- Preview ---- */

/* The preview of drawable_id inside container, drawn and shown. */
void make_preview(GtkWidget *container);

/* Reads the window from the drawable again, scatters and paints it. */
void preview_redraw(void);

/* The preview's "event" handler: drags and right-button jumps. Answers 0. */
gint preview_event(GtkWidget *widget, GdkEvent *event, gpointer data);

/* ---- Parameter dialog ---- */

/* Runs the dialog on scatter_params, which follows every edit; answers 1
 * when the user pressed OK, 0 when the dialog was cancelled or closed. */
gint parameter_dialog(void);

void ok_clicked(GtkWidget *button, gpointer dialog);
void scale_value_changed(GtkAdjustment *adjustment, gpointer value);
void entry_changed(GtkWidget *entry, gpointer value);

#endif
