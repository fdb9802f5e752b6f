/* A run of the procedure from the viewer's menus, as the editor makes it:
 * one plug-in process per call on a copy of the document, the window busy
 * meanwhile, its progress on the window's bar, the result one undo step. */
#include <string.h>

#include "host/call/call.h"
#include "host/viewer/canvas.h"
#include "host/viewer/history.h"
#include "host/viewer/viewer.h"
#include "host/viewer/window.h"

static struct {
  std::string plug_in;
  std::string procedure;   /* the registered name */
  std::string image_types; /* as registered */
  std::string entry;       /* the menu entry's name, "Tonejolt" */
  GtkWidget *progress;
  gboolean ran_once; /* Repeat and Re-show need a call to repeat */
  gboolean busy;
} run;

/* A bar with text is taller than one without: a blank keeps the canvas
 * from moving when a run starts and ends. */
static const char progress_idle_text[] = " ";

void procedure_use(const std::string &plug_in, const std::string &name,
                   const std::string &image_types, const std::string &entry) {
  run.plug_in = plug_in;
  run.procedure = name;
  run.image_types = image_types;
  run.entry = entry;
}

gboolean procedure_takes(const HostImage *image) {
  return image && viewer_types_match(run.image_types.c_str(), image->type);
}

gboolean procedure_ran(void) {
  return run.ran_once;
}

gboolean procedure_busy(void) {
  return run.busy;
}

GtkWidget *procedure_progress_new(void) {
  run.progress = gtk_progress_bar_new();
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(run.progress), progress_idle_text);
  return run.progress;
}

static void pump(void *) {
  while (gtk_events_pending())
    gtk_main_iteration_do(FALSE);
}

static void progress_init(const char *text, void *) {
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(run.progress), text);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(run.progress), 0.0);
}

/* Where the bar stands as each part of the busy time ends, measured on a
 * 17.9-megapixel photograph: the plug-in's pass 0.25 s, its merge of the
 * shadow and its return 0.23 s, the history's copy 0.04 s, the canvas drawn
 * anew 0.09 s. The pass moves the bar by its own fractions; the others
 * cannot tell how far they are, and hold until they end. */
static const double bar_pass_end = 0.42, bar_returned = 0.79, bar_applied = 0.86;

static void progress_update(double fraction, void *) {
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(run.progress),
                                CLAMP(fraction, 0.0, 1.0) * bar_pass_end);
}

/* The bar at fraction, drawn before the next part begins. */
static void bar_at(double fraction) {
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(run.progress), fraction);
  pump(NULL);
}

/* The editor shows the drawable's merged pixels at a flush. */
static void displays_flush(void *) {
  canvas_set_image(host_drawable_image());
}

static void busy_set(gboolean busy) {
  run.busy = busy;
  menus_set_sensitive(!busy);
  canvas_set_busy(busy);
  GdkCursor *cursor = busy ? gdk_cursor_new(GDK_WATCH) : NULL;
  gdk_window_set_cursor(GTK_WIDGET(window_get())->window, cursor);
  if (cursor)
    gdk_cursor_unref(cursor);
  if (!busy) {
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(run.progress), progress_idle_text);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(run.progress), 0.0);
  }
  gdk_flush();
}

void procedure_run(gint32 mode) {
  const HostImage *image = history_current();
  if (run.busy || !procedure_takes(image))
    return;
  HostImage drawable;
  std::string error;
  if (!image_copy_pixels(image, &drawable, &error)) {
    window_message(GTK_MESSAGE_ERROR, error);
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
  PlugInCall call = { run.procedure.c_str(), mode, { 2, 3, 10, 10 }, 0 };
  PlugInOutcome outcome;
  gboolean answered = plug_in_run(run.plug_in, &call, &outcome);
  host_display_set(NULL);
  run.ran_once = TRUE;
  bar_at(bar_returned);

  const HostImage *result = host_drawable_image();
  size_t bytes = (size_t)result->width * result->height * result->bpp;
  /* A plug-in that did not answer may have merged half a pass: nothing of
   * it is kept. A merge without undo is kept, but can't be undone. */
  gboolean changed =
      answered && (host_undo_steps() > 0 || memcmp(result->pixels, image->pixels, bytes) != 0);
  gboolean kept =
      !changed || history_apply(result, run.entry.c_str(), host_undo_steps() > 0, &error);
  bar_at(bar_applied);
  canvas_set_image(history_current());
  window_update();
  bar_at(1.0);
  busy_set(FALSE);
  if (!kept)
    window_message(GTK_MESSAGE_ERROR, error);
  if (!answered)
    window_message(GTK_MESSAGE_ERROR,
                   run.procedure + " " + outcome.fault + "; the image is unchanged.");
  else if (outcome.status != STATUS_SUCCESS && outcome.status != STATUS_CANCEL &&
           mode != RUN_INTERACTIVE)
    window_message(GTK_MESSAGE_ERROR,
                   run.procedure + " returned " + status_name(outcome.status) + ".");
}
