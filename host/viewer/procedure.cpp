/* A run of the procedure from the viewer's menus, as the editor makes it:
 * one plug-in process per call on a copy of the document, the window busy
 * meanwhile but for its view, its progress on the window's bar beside a
 * Cancel that ends it, the result one undo step. */
#include <string.h>

#include <gdk/gdkx.h>

#include "host/call/call.h"
#include "host/viewer/canvas/canvas.h"
#include "host/viewer/history.h"
#include "host/viewer/viewer.h"
#include "host/viewer/window.h"

static struct {
  std::string plug_in;
  std::string procedure;   /* the registered name */
  std::string image_types; /* as registered */
  std::string entry;       /* the menu entry's name, "Tonejolt" */
  GtkWidget *progress;
  GtkWidget *cancel; /* live while the plug-in runs */
  gboolean ran_once; /* Repeat and Re-show need a call to repeat */
  gboolean busy;
  gboolean cancelled; /* the user ended the run going on */
  gint64 started;     /* when the pass began (its progress's start), in µs */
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

/* The registration's types as a person names them: "RGB*, GRAY*" is
 * "RGB or grey"; each type as the menus' own match takes it. */
static std::string types_named(const std::string &image_types) {
  static const struct {
    ImageType type;
    const char *named;
  } names[] = {
    { IMAGE_RGB, "RGB" },    { IMAGE_RGBA, "RGB" },        { IMAGE_GRAY, "grey" },
    { IMAGE_GRAYA, "grey" }, { IMAGE_INDEXED, "indexed" }, { IMAGE_INDEXEDA, "indexed" }
  };
  std::string said;
  for (const auto &name : names)
    if (viewer_types_match(image_types.c_str(), name.type) &&
        said.find(name.named) == std::string::npos)
      said += std::string(said.empty() ? "" : " or ") + name.named;
  return said;
}

std::string procedure_needs(const HostImage *image) {
  if (!image)
    return "Open an image first";
  if (procedure_takes(image))
    return "";
  std::string types = types_named(run.image_types);
  return types.empty() ? run.entry + " takes no image shown here"
                       : run.entry + " works on " + types + " images";
}

gboolean procedure_ran(void) {
  return run.ran_once;
}

gboolean procedure_busy(void) {
  return run.busy;
}

static void on_cancel(GtkButton *, gpointer) {
  procedure_cancel();
}

GtkWidget *procedure_progress_new(void) {
  GtkWidget *box = gtk_hbox_new(FALSE, 3);
  run.progress = gtk_progress_bar_new();
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(run.progress), progress_idle_text);
  gtk_widget_set_size_request(run.progress, 240, -1);
  gtk_box_pack_start(GTK_BOX(box), run.progress, FALSE, FALSE, 0);
  run.cancel = gtk_button_new_from_stock(GTK_STOCK_CANCEL);
  gtk_widget_set_tooltip_text(run.cancel, "Stop the run (Escape); the image stays as it was");
  gtk_widget_set_sensitive(run.cancel, FALSE);
  g_signal_connect(run.cancel, "clicked", G_CALLBACK(on_cancel), NULL);
  gtk_box_pack_start(GTK_BOX(box), run.cancel, FALSE, FALSE, 0);
  return box;
}

void procedure_cancel(void) {
  if (!run.busy || run.cancelled || !gtk_widget_is_sensitive(run.cancel))
    return;
  run.cancelled = TRUE;
  gtk_widget_set_sensitive(run.cancel, FALSE);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(run.progress), "Cancelling...");
  /* Its answer, if one comes first, is not kept either. */
  plug_in_stop();
}

static void pump(void *) {
  while (gtk_events_pending())
    gtk_main_iteration_do(FALSE);
}

static void progress_init(const char *text, void *) {
  run.started = g_get_monotonic_time();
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

/* The widget with the keyboard's focus before a run: greyed meanwhile, it
 * loses the focus, which it gets back after. */
static GtkWidget *focus_kept;

static void focus_keep(gboolean busy) {
  GtkWindow *window = window_get();
  if (busy && (focus_kept = gtk_window_get_focus(window)))
    g_object_add_weak_pointer(G_OBJECT(focus_kept), (gpointer *)&focus_kept);
  if (busy || !focus_kept)
    return;
  g_object_remove_weak_pointer(G_OBJECT(focus_kept), (gpointer *)&focus_kept);
  if (gtk_widget_is_sensitive(focus_kept))
    gtk_window_set_focus(window, focus_kept);
  focus_kept = NULL;
}

static void busy_set(gboolean busy) {
  if (busy)
    focus_keep(TRUE);
  run.busy = busy;
  run.cancelled = run.cancelled && busy;
  menus_set_busy(busy);
  gtk_widget_set_sensitive(run.cancel, busy);
  canvas_set_busy(busy);
  GdkCursor *cursor = busy ? gdk_cursor_new(GDK_WATCH) : NULL;
  gdk_window_set_cursor(GTK_WIDGET(window_get())->window, cursor);
  if (cursor)
    gdk_cursor_unref(cursor);
  if (!busy) {
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(run.progress), progress_idle_text);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(run.progress), 0.0);
    window_update();
    focus_keep(FALSE);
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
  /* The plug-in's dialog is a window of its own process: it stays with
   * this one by the X window named. */
  guint32 xid = (guint32)GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window_get())));
  HostDisplay display = { progress_init, progress_update, displays_flush, pump, NULL, xid };
  host_display_set(&display);
  /* The values are the plug-in's to choose in these modes: the dialog's,
   * or the store's. */
  PlugInCall call = { run.procedure.c_str(), mode, { 2, 3, 10, 10 }, 0 };
  PlugInOutcome outcome;
  /* A dialog's time is the person's: the run is timed from its pass. */
  run.started = g_get_monotonic_time();
  gboolean answered = plug_in_run(run.plug_in, &call, &outcome);
  host_display_set(NULL);
  run.ran_once = TRUE;
  gboolean cancelled = run.cancelled;
  gtk_widget_set_sensitive(run.cancel, FALSE);
  bar_at(bar_returned);

  const HostImage *result = host_drawable_image();
  size_t bytes = (size_t)result->width * result->height * result->bpp;
  /* A plug-in that did not answer may have merged half a pass: nothing of
   * it is kept. A merge without undo is kept, but can't be undone. */
  gboolean changed = answered && !cancelled &&
                     (host_undo_steps() > 0 || memcmp(result->pixels, image->pixels, bytes) != 0);
  gboolean kept =
      !changed || history_apply(result, run.entry.c_str(), host_undo_steps() > 0, &error);
  bar_at(bar_applied);
  canvas_set_image(history_current());
  window_update();
  bar_at(1.0);
  busy_set(FALSE);
  if (changed && kept) {
    gchar *said = g_strdup_printf("%s applied in %.2f s", run.entry.c_str(),
                                  (g_get_monotonic_time() - run.started) / 1e6);
    window_say(said);
    g_free(said);
  }
  if (!kept)
    window_message(GTK_MESSAGE_ERROR, error);
  /* A run the user ended needs no word: the image is as it was. */
  if (!answered && !cancelled)
    window_message(GTK_MESSAGE_ERROR,
                   run.procedure + " " + outcome.fault + "; the image is unchanged.");
  else if (answered && !cancelled && outcome.status != STATUS_SUCCESS &&
           outcome.status != STATUS_CANCEL && mode != RUN_INTERACTIVE)
    window_message(GTK_MESSAGE_ERROR,
                   run.procedure + " returned " + status_name(outcome.status) + ".");
  window_run_ended();
}
