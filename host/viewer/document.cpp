/* The viewer's document as a file: opened (a CMYK or damaged one after a
 * question), saved in place or under a new name with the metadata it was
 * read with (a JPEG at a quality asked once), and not closed on unsaved
 * changes without asking. */
#include <string.h>

#include "host/viewer/canvas/canvas.h"
#include "host/viewer/history.h"
#include "host/viewer/viewer.h"
#include "host/viewer/window.h"

static struct {
  std::string path; /* the document's file; "" for none */
  ImageMeta meta;   /* what the file said besides its pixels, for Save */
  guint64 saved;    /* history_state() when last opened or saved */
  LoadOptions load; /* the command line's */
  gint quality;     /* the JPEG quality chosen for this document; 0 not asked yet */
} document;

void document_use(const LoadOptions *load) {
  document.load = *load;
}

/* A file's name as the user reads it. */
static std::string shown_name(const std::string &path) {
  gchar *base = g_path_get_basename(path.c_str());
  gchar *shown = g_filename_display_name(base);
  std::string name = shown;
  g_free(shown);
  g_free(base);
  return name;
}

// Undoing back to the saved pixels makes the document clean again: saved in state 4, a change
// gives 5 and is dirty, an undo returns to 4.
gboolean document_dirty(void) {
  return history_current() && history_state() != document.saved;
}

std::string document_name(void) {
  return shown_name(document.path);
}

std::string document_path(void) {
  return document.path;
}

/* Reads path as the command line's options say; a file they refuse that a
 * question can take is asked about. The second read of a damaged file is
 * the one its question offers: what it found is there to see. */
static DocumentOpened document_read(const std::string &path, HostImage *image, std::string *error,
                                    std::string *notice) {
  LoadOptions options = document.load;
  LoadResult loaded = image_load(path.c_str(), image, error, notice, &options);
  if (loaded == LOAD_LOADED)
    return DOCUMENT_OPENED;
  if (loaded == LOAD_REFUSED_MODEL && !options.to_rgb) {
    if (!window_ask(GTK_MESSAGE_QUESTION,
                    shown_name(path) + " is a CMYK image; Tonejolt works on RGB. Convert to RGB?",
                    "", "Con_vert"))
      return DOCUMENT_DECLINED;
    options.to_rgb = TRUE;
    return image_load(path.c_str(), image, error, notice, &options) == LOAD_LOADED
               ? DOCUMENT_OPENED
               : DOCUMENT_FAILED;
  }
  if (options.accept_damaged)
    return DOCUMENT_FAILED;
  options.accept_damaged = TRUE;
  std::string ignored, partial_notice;
  if (image_load(path.c_str(), image, &ignored, &partial_notice, &options) != LOAD_LOADED)
    return DOCUMENT_FAILED;
  if (!window_ask(GTK_MESSAGE_WARNING, viewer_wording(*error) + ".",
                  "Tonejolt can open the part of it that can be read; what is missing will show "
                  "as the file's reader fills it.",
                  "_Open Anyway")) {
    image_free(image);
    return DOCUMENT_DECLINED;
  }
  *notice = partial_notice;
  return DOCUMENT_OPENED;
}

DocumentOpened document_open(const std::string &path, std::string *error) {
  HostImage image;
  std::string notice;
  DocumentOpened opened = document_read(path, &image, error, &notice);
  if (opened != DOCUMENT_OPENED)
    return opened;
  image_meta_clear(&document.meta);
  document.meta = image.meta;
  memset(&image.meta, 0, sizeof(image.meta));
  history_reset(&image);
  document.path = path;
  document.saved = history_state();
  document.quality = 0;
  choosers_remember(path);
  canvas_set_image(history_current());
  window_update();
  if (!notice.empty())
    window_message(GTK_MESSAGE_INFO, document_name() + ": " + notice);
  return DOCUMENT_OPENED;
}

/* The quality to write a JPEG at, asked with own (the one a save without
 * any would write) first; 0 when the user cancels. */
static gint quality_asked(gint own) {
  GtkWidget *ask =
      gtk_dialog_new_with_buttons("JPEG Quality", window_get(), GTK_DIALOG_MODAL, GTK_STOCK_CANCEL,
                                  GTK_RESPONSE_CANCEL, GTK_STOCK_SAVE, GTK_RESPONSE_ACCEPT, NULL);
  gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
  gtk_window_set_resizable(GTK_WINDOW(ask), FALSE);
  GtkWidget *row = gtk_hbox_new(FALSE, 6);
  gtk_container_set_border_width(GTK_CONTAINER(row), 8);
  GtkWidget *label = gtk_label_new_with_mnemonic("_Quality:");
  GtkWidget *spin = gtk_spin_button_new_with_range(1, 100, 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), own);
  gtk_entry_set_activates_default(GTK_ENTRY(spin), TRUE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), spin);
  gtk_widget_set_tooltip_text(spin, "1 to 100; higher keeps more detail in a larger file");
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), spin, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(ask))), row, FALSE, FALSE, 0);
  gtk_widget_show_all(row);
  gtk_widget_grab_focus(spin);
  gint answer = gtk_dialog_run(GTK_DIALOG(ask));
  gtk_spin_button_update(GTK_SPIN_BUTTON(spin));
  gint quality = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin));
  gtk_widget_destroy(ask);
  return answer == GTK_RESPONSE_ACCEPT ? quality : 0;
}

gboolean document_save_to(const std::string &path) {
  HostImage shown = *history_current();
  shown.meta = document.meta;
  SaveOptions options = {};
  /* Asked once a document; the quality a save would take unasked is
   * written as the command line writes it, the input's own tables kept. */
  gint own = image_jpeg_quality(path.c_str(), &shown);
  if (own > 0 && document.quality == 0 && (document.quality = quality_asked(own)) == 0)
    return FALSE;
  if (own > 0 && document.quality != own)
    options.quality = document.quality;
  std::string error, notice;
  if (!image_output_check(path.c_str(), &options, &shown, &error) ||
      !image_save(path.c_str(), &shown, &error, &notice, &options)) {
    window_message(GTK_MESSAGE_ERROR, error);
    return FALSE;
  }
  document.path = path;
  document.saved = history_state();
  choosers_remember(path);
  window_update();
  window_say("Saved " + document_name());
  if (!notice.empty())
    window_message(GTK_MESSAGE_INFO, notice);
  return TRUE;
}

gboolean document_save(void) {
  if (document.path.empty() || document.path == "-")
    return document_save_as();
  return document_save_to(document.path);
}

gboolean document_may_close(void) {
  if (!document_dirty())
    return TRUE;
  GtkWidget *ask =
      gtk_message_dialog_new(window_get(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                             "Save the changes to \"%s\" before closing?", document_name().c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask),
                                           "If you don't save, the changes will be lost.");
  gtk_dialog_add_buttons(GTK_DIALOG(ask), "Close _without Saving", GTK_RESPONSE_REJECT,
                         GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, GTK_STOCK_SAVE, GTK_RESPONSE_ACCEPT,
                         NULL);
  gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(ask), "Unsaved Changes");
  gint answer = gtk_dialog_run(GTK_DIALOG(ask));
  gtk_widget_destroy(ask);
  // A save that fails or is cancelled keeps the document open, as does any answer but Close
  // without Saving.
  if (answer == GTK_RESPONSE_ACCEPT)
    return document_save();
  return answer == GTK_RESPONSE_REJECT;
}

void document_close(void) {
  history_reset(NULL);
  // Cleared apart from the history, which keeps no metadata.
  image_meta_clear(&document.meta);
}
