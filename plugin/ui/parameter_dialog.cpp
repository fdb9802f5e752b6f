/* The parameter dialog: four slider-and-entry rows bound to scatter_params
 * and the preview, modal until OK, Cancel or a close. */
#include <errno.h>
#include <stdlib.h>

#include "plugin/ui/ui.h"

static gint dialog_accepted;
static gchar row_text[4][row_text_size];

typedef struct {
  const gchar *label;
  gint32 *field;
  gint32 lower, upper;
} ParamRow;

gint parameter_dialog(void) {
  const ParamRow rows[] = {
    { "Holdness", &scatter_params.holdness, 1, 8 },
    { "Hue", &scatter_params.hue_distance, 0, 255 },
    { "Saturation", &scatter_params.saturation_distance, 0, 255 },
    { "Value", &scatter_params.value_distance, 0, 255 },
  };

  start_toolkit();

  GtkWidget *dialog = make_dialog(PLUG_IN_NAME, GTK_SIGNAL_FUNC(ok_clicked));
  GtkWidget *box = make_vbox(GTK_DIALOG(dialog)->vbox);
  GtkWidget *settings = make_frame(box, "Parameter Settings");
  GtkWidget *table = make_table(settings, 5, 2);
  for (gint i = 0; i < (gint)G_N_ELEMENTS(rows); i++) {
    /* A stored block written by something else can hold values no row
     * offers; what the rows show is what runs. */
    *rows[i].field = CLAMP(*rows[i].field, rows[i].lower, rows[i].upper);
    make_scale_entry(table, rows[i].label, 0, i, GTK_SIGNAL_FUNC(scale_value_changed),
                     GTK_SIGNAL_FUNC(entry_changed), rows[i].field, rows[i].lower, rows[i].upper, 1,
                     row_text[i]);
  }
  gtk_widget_show(table);

  GtkWidget *preview_frame = make_frame(box, "Preview (1:4) - right click to jump");
  make_preview(preview_frame);
  gtk_widget_show(box);
  gtk_widget_show(dialog);

  gtk_main();
  gdk_flush();
  return dialog_accepted;
}

void ok_clicked(GtkWidget *button, gpointer dialog) {
  (void)button;
  dialog_accepted = 1;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void scale_value_changed(GtkAdjustment *adjustment, gpointer value) {
  gint32 *field = (gint32 *)value;
  gint32 number = (gint32)adjustment->value;
  if (number == *field)
    return;
  *field = number;

  GtkWidget *entry = GTK_WIDGET(gtk_object_get_user_data(GTK_OBJECT(adjustment)));
  gchar text[32];
  g_snprintf(text, sizeof(text), "%d", number);
  gtk_entry_set_text(GTK_ENTRY(entry), text);
  preview_redraw();
}

/* The entry's number as atoi reads it (leading white space, a sign, the
 * digits up to the first other character, 0 without digits), but FALSE for
 * one beyond 32 bits, where atoi is undefined. */
static gboolean entry_number(const gchar *text, gint32 *number) {
  errno = 0;
  char *end = NULL;
  long long n = strtoll(text, &end, 10);
  if (end == text)
    n = 0;
  if (errno == ERANGE || n < G_MININT32 || n > G_MAXINT32)
    return FALSE;
  *number = (gint32)n;
  return TRUE;
}

void entry_changed(GtkWidget *entry, gpointer value) {
  gint32 *field = (gint32 *)value;
  gint32 number;
  if (!entry_number(gtk_entry_get_text(GTK_ENTRY(entry)), &number))
    return;
  if (number == *field)
    return;

  GtkAdjustment *adjustment = GTK_ADJUSTMENT(gtk_object_get_user_data(GTK_OBJECT(entry)));
  if ((gdouble)number < adjustment->lower || (gdouble)number > adjustment->upper)
    return;
  *field = number;
  adjustment->value = (gfloat)number;
  gtk_signal_emit_by_name(GTK_OBJECT(adjustment), "value_changed");
  preview_redraw();
}
