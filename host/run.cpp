/* One call of the plug-in's procedure on one image: INPUT read, the call
 * made in the plug-in's own process, OUTPUT written only when it succeeds,
 * and what the call's status means for the exit status. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <X11/Xlib.h>

#include <string>

#include "host/image/image.h"
#include "host/io/io.h"
#include "host/call/call.h"
#include "host/report.h"
#include "host/run.h"
#include "host/call/plug_in.h"

/* Each stage's wall time, said on stderr when TONEJOLT_TIMING is set: where
 * a run's time goes, without a profiler. */
static gint64 stage_started;

static void stage_done(const char *stage) {
  gint64 now = g_get_monotonic_time();
  if (getenv("TONEJOLT_TIMING") && stage) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", (now - stage_started) / 1e6);
    say(std::string(stage) + " " + seconds + " s");
  }
  stage_started = now;
}

/* The display name of a file on the progress line. */
static std::string shown_name(const char *path) {
  if (strcmp(path, "-") == 0)
    return "standard input";
  gchar *name = g_filename_display_basename(path);
  std::string shown = name;
  g_free(name);
  return shown;
}

static gboolean folder_exists(const char *path) {
  if (strcmp(path, "-") == 0)
    return TRUE;
  gchar *folder = g_path_get_dirname(path);
  struct stat info;
  gboolean ok = stat(folder, &info) == 0 && S_ISDIR(info.st_mode);
  g_free(folder);
  return ok;
}

static gboolean display_opens(void) {
  Display *display = XOpenDisplay(NULL);
  if (!display)
    return FALSE;
  XCloseDisplay(display);
  return TRUE;
}

/* Whether OUTPUT can be written, as far as is known before INPUT is read:
 * standard output takes the input's format, known only once it is. */
static gboolean output_check(const char *output, const SaveOptions *save, std::string *error) {
  gboolean to_stdout = strcmp(output, "-") == 0;
  if ((!to_stdout || save->format) && !image_output_check(output, save, NULL, error))
    return FALSE;
  if (!folder_exists(output)) {
    *error = std::string("the folder of OUTPUT does not exist: ") + output;
    return FALSE;
  }
  return TRUE;
}

/* A selection that misses the image leaves every pixel as it was. */
static void selection_warn(const char *text, const gint *rect, const HostImage *image,
                           const char *input) {
  gboolean misses = rect[2] == 0 || rect[3] == 0 || rect[0] >= image->width ||
                    rect[1] >= image->height || (gint64)rect[0] + rect[2] <= 0 ||
                    (gint64)rect[1] + rect[3] <= 0;
  if (misses)
    say(shown_name(input) + ": the selection " + text + " misses the " +
        std::to_string(image->width) + "x" + std::to_string(image->height) +
        " image; nothing will change");
}

/* Reads INPUT into image, the progress line showing it, and says what the
 * reading noticed; FALSE, with the message, when it cannot be read. */
static gboolean input_read(const RunRequest *request, HostImage *image, std::string *error) {
  progress_enable(!request->quiet);
  progress_file(shown_name(request->input).c_str());
  progress_stage(PROGRESS_READING);
  std::string notice;
  stage_done(NULL);
  gboolean loaded = image_load(request->input, image, error, &notice, &request->load);
  stage_done("read");
  if (!loaded)
    return FALSE;
  if (!notice.empty())
    say(std::string(request->input) + ": " + notice);
  if (request->selection_text)
    selection_warn(request->selection_text, request->rect, image, request->input);
  return TRUE;
}

/* Whether the plug-in can take the call: its registration names the seven
 * parameters a call passes, and the interactive mode has its display.
 * Answers the registered procedure's name, or FALSE with why not. */
static gboolean call_check(const std::string &plug_in, gint32 mode, std::string *procedure,
                           std::string *error) {
  nlohmann::ordered_json registration;
  if (!plug_in_registration(plug_in, &registration, error))
    return FALSE;
  if (!plug_in_takes_call(registration, error)) {
    *error = "the plug-in " + plug_in + " " + *error;
    return FALSE;
  }
  *procedure = registration["name"];
  if (mode == RUN_INTERACTIVE && !display_opens()) {
    *error = "the interactive mode needs a display, and none can be opened (is DISPLAY set?)";
    return FALSE;
  }
  return TRUE;
}

/* Makes image (taken over) the drawable and runs the call on it; FALSE,
 * with why OUTPUT (as shown) is not written, when the plug-in did not
 * answer or did not succeed. */
static gboolean call_succeeds(const RunRequest *request, const std::string &plug_in,
                              const std::string &procedure, HostImage *image, const char *shown,
                              std::string *error) {
  gboolean rgb = image->type == IMAGE_RGB || image->type == IMAGE_RGBA;
  const char *type_word =
      image->type == IMAGE_GRAY || image->type == IMAGE_GRAYA ? "grey" : "non-RGB";
  const gint *rect = request->rect;
  host_drawable_set(image, request->selection, rect[0], rect[1], rect[2], rect[3]);
  store_open(request->store);

  stage_done(NULL);
  gint32 mode = request->mode;
  PlugInCall call = { procedure.c_str(),
                      mode,
                      { request->values[0], request->values[1], request->values[2],
                        request->values[3] },
                      mode == RUN_NONINTERACTIVE ? request->timeout : 0 };
  PlugInOutcome outcome;
  gboolean answered = plug_in_run(plug_in, &call, &outcome);
  gint32 status = outcome.status;
  stage_done("call");
  trace_close();
  if (!answered)
    *error = procedure + " " + outcome.fault + "; " + shown + " not written";
  /* The dialog said why in the interactive mode; the other modes have only
   * the status, which names no cause. */
  else if (status != STATUS_SUCCESS && !rgb && mode != RUN_INTERACTIVE)
    *error = std::string(strcmp(request->input, "-") == 0 ? "standard input" : request->input) +
             " is a " + type_word + " image; plug_in_tonejolt works on RGB images (use --rgb)";
  else if (status != STATUS_SUCCESS)
    *error = procedure + " returned " + status_name(status) + "; " + shown + " not written";
  else
    return TRUE;
  return FALSE;
}

/* Writes the drawable to OUTPUT and says what the format could not hold;
 * FALSE, with the message, when it cannot be written. */
static gboolean output_write(const char *output, const char *shown, const SaveOptions *save,
                             std::string *error) {
  std::string notice;
  progress_stage(PROGRESS_WRITING);
  gboolean saved = image_save(output, host_drawable_image(), error, &notice, save);
  stage_done("write");
  progress_finish();
  if (!saved)
    return FALSE;
  if (!notice.empty())
    say(std::string(shown) + ": " + notice);
  return TRUE;
}

int single_file_run(const RunRequest *request, const std::string &plug_in) {
  if (request->progress_fd >= 0) {
    fcntl(request->progress_fd, F_SETFD, FD_CLOEXEC);
    progress_report_to(request->progress_fd);
  }
  image_io_init(NULL);

  SaveOptions save = request->save;
  std::string message;
  if (!output_check(request->output, &save, &message) ||
      !outputs_not_inputs({ request->input }, { request->output }, request->in_place, &message))
    return usage_error(message);
  /* Before the read and the pass: a user should not wait for them to learn
   * that OUTPUT is not theirs to replace. */
  if (!output_writable(request->output, &message)) {
    say(message);
    return exit_not_written;
  }
  HostImage image;
  if (!input_read(request, &image, &message))
    return usage_error(message);
  /* Standard output is written in the input's format unless told. */
  gboolean to_stdout = strcmp(request->output, "-") == 0;
  std::string input_format = image.meta.format;
  if (to_stdout && !save.format)
    save.format = input_format.c_str();
  std::string procedure;
  if (!image_output_check(request->output, &save, &image, &message) ||
      !call_check(plug_in, request->mode, &procedure, &message)) {
    image_free(&image);
    return usage_error(message);
  }

  const char *shown = to_stdout ? "standard output" : request->output;
  if (!call_succeeds(request, plug_in, procedure, &image, shown, &message)) {
    say(message);
    return exit_failed_call;
  }
  if (!output_write(request->output, shown, &save, &message))
    return usage_error(message);
  return exit_success;
}
