/* The embedded host's face: the command line, one call of the plug-in's
 * procedure on one image, and what the call's status means for OUTPUT and
 * the exit status. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <X11/Xlib.h>

#include <string>

#include "host/host.h"
#include "host/plug_in.h"
#include "host/viewer/viewer.h"

// Pasted between string literals in the --version printf, so it must stay a plain literal, and one
// without a percent sign, since it becomes part of the format.
#define TONEJOLT_VERSION "0.1.0"

// exit_failed_call is for a call that ran wrong or returned a status other than success.
// Everything reported through usage_error, a failed load or save included, ends with exit_usage.
enum { exit_success = 0, exit_failed_call = 1, exit_usage = 2 };

/* The command line's options, as GLib's parser fills them. */
typedef struct {
  // The strings stay NULL when their option is absent, and the code below tests for that to choose
  // a default.
  gchar *mode;
  gint holdness, hue, saturation, value;
  gchar *select, *ellipse;
  gchar *store, *trace, *plug_in;
  // In seconds; 0, the value when the option is absent, means no limit.
  gint timeout;
  gboolean quiet, query, version;
  gboolean view;
  gboolean rgb, accept_damaged, strip;
  // 0 means no quality was given, which is why the range check lets it through.
  gint quality;
  gchar *format;
  // The arguments that are not options, NULL when there are none, so it is tested before its
  // length is taken.
  gchar **files;
} Options;

static int host_call(const Options *options);

// Set once in main after the options are parsed, before host_call reads it for the viewer, the
// query and the call.
static std::string plug_in_executable;
// Used both to check the plug-in's registration and to name the procedure in the call, so the two
// cannot differ.
static const char procedure_name[] = "plug_in_tonejolt";

/* Each stage's wall time, said on stderr when TONEJOLT_TIMING is set: where
 * a run's time goes, without a profiler. */
static gint64 stage_started;

static void stage_done(const char *stage) {
  gint64 now = g_get_monotonic_time();
  if (getenv("TONEJOLT_TIMING") && stage)
    fprintf(stderr, "tonejolt: %s %.3f s\n", stage, (now - stage_started) / 1e6);
  stage_started = now;
}

// Returns the status rather than exiting, so a caller can free what it holds and main still gets
// to release the options.
static int usage_error(const std::string &message) {
  fprintf(stderr, "tonejolt: %s\n", message.c_str());
  return exit_usage;
}

/* A signed 32-bit integer and nothing else. */
static gboolean parse_int32(const char *text, gint32 *out) {
  // An empty text has to be turned away here: strtoll would give 0 for it with end on the
  // terminator, which looks like a valid number.
  if (!text || !*text)
    return FALSE;
  char *end = NULL;
  // strtoll tells of an overflow through errno and does not clear it on success, so a value left
  // by an earlier call would reject a good number.
  errno = 0;
  long long n = strtoll(text, &end, 10);
  // With no digits at all, end stays at the start of the text, so "abc" fails on *end just as
  // "12x" does. 2147483648 fits a long long and is stopped by the G_MAXINT32 comparison. *out is
  // left untouched on failure.
  if (errno != 0 || *end != '\0' || n < G_MININT32 || n > G_MAXINT32)
    return FALSE;
  *out = (gint32)n;
  return TRUE;
}

// The words must match exactly, case included; other text is tried as a raw run mode, so a number
// no word stands for can still be passed to the plug-in.
static gboolean parse_mode(const char *text, gint32 *mode) {
  if (strcmp(text, "interactive") == 0)
    *mode = RUN_INTERACTIVE;
  else if (strcmp(text, "noninteractive") == 0)
    *mode = RUN_NONINTERACTIVE;
  else if (strcmp(text, "last-values") == 0)
    *mode = RUN_WITH_LAST_VALS;
  else
    return parse_int32(text, mode);
  return TRUE;
}

/* X,Y,W,H with W and H not negative and the far edges within 32 bits. */
static gboolean parse_rect(const char *text, gint *rect) {
  gchar **parts = g_strsplit(text, ",", -1);
  // The split has no limit, so a trailing comma makes a fifth, empty part and the text is refused.
  gboolean ok = g_strv_length(parts) == 4;
  for (gint i = 0; ok && i < 4; i++)
    ok = parse_int32(g_strstrip(parts[i]), &rect[i]);
  // g_strstrip moves the text within its own buffer and returns the same pointer, so the parts can
  // still be freed as they came.
  g_strfreev(parts);
  // The sums are made in 64 bits because they could overflow a gint: X 2147483640 with W 7 ends at
  // 2147483647 and passes, with W 8 it is refused. A refused text may leave rect partly filled, so
  // it is only to be used after TRUE.
  return ok && rect[2] >= 0 && rect[3] >= 0 && (gint64)rect[0] + rect[2] <= G_MAXINT32 &&
         (gint64)rect[1] + rect[3] <= G_MAXINT32;
}

static gboolean folder_exists(const char *path) {
  if (strcmp(path, "-") == 0)
    return TRUE;
  // A bare file name gives ".", so the current folder is the one checked.
  gchar *folder = g_path_get_dirname(path);
  struct stat info;
  gboolean ok = stat(folder, &info) == 0 && S_ISDIR(info.st_mode);
  g_free(folder);
  return ok;
}

// Opens a connection just to see that it can be done, on the display named by DISPLAY, and closes
// it again.
static gboolean display_opens(void) {
  Display *display = XOpenDisplay(NULL);
  if (!display)
    return FALSE;
  XCloseDisplay(display);
  return TRUE;
}

static int query_procedure(const std::string &plug_in) {
  nlohmann::ordered_json registration;
  std::string error;
  if (!plug_in_query(plug_in, &registration, &error))
    return usage_error(error);
  // The ordered JSON type prints the members in the order they were put in, indented by two.
  printf("%s\n", registration.dump(2).c_str());
  return exit_success;
}

int main(int argc, char *argv[]) {
  Options options = {};
  // The defaults go in before parsing, as GLib writes only to the fields whose options are given.
  options.holdness = 2;
  options.hue = 3;
  options.saturation = 10;
  options.value = 10;

  // The entries hold the addresses of fields in options, so options must stay in place until
  // parsing is done.
  GOptionEntry entries[] = {
    { "mode", 0, 0, G_OPTION_ARG_STRING, &options.mode,
      "interactive, noninteractive, last-values or a raw run mode (default noninteractive)", "M" },
    { "holdness", 0, 0, G_OPTION_ARG_INT, &options.holdness, "parameter 3 (default 2)", "N" },
    { "hue", 0, 0, G_OPTION_ARG_INT, &options.hue, "parameter 4, hue distance (default 3)", "N" },
    { "saturation", 0, 0, G_OPTION_ARG_INT, &options.saturation,
      "parameter 5, saturation distance (default 10)", "N" },
    { "value", 0, 0, G_OPTION_ARG_INT, &options.value, "parameter 6, value distance (default 10)",
      "N" },
    { "select", 0, 0, G_OPTION_ARG_STRING, &options.select, "a rectangular selection", "X,Y,W,H" },
    { "ellipse", 0, 0, G_OPTION_ARG_STRING, &options.ellipse,
      "an elliptical selection inside that rectangle", "X,Y,W,H" },
    { "store", 0, 0, G_OPTION_ARG_FILENAME, &options.store,
      "the procedure-data store (default under $XDG_STATE_HOME/tonejolt)", "FILE" },
    { "trace", 0, 0, G_OPTION_ARG_FILENAME, &options.trace,
      "every plug-in interface call, one JSON object a line", "FILE" },
    { "rgb", 0, 0, G_OPTION_ARG_NONE, &options.rgb,
      "convert a grey or CMYK image to RGB before the call", NULL },
    { "accept-damaged", 0, 0, G_OPTION_ARG_NONE, &options.accept_damaged,
      "take what can be read of a damaged file", NULL },
    { "quality", 0, 0, G_OPTION_ARG_INT, &options.quality,
      "quality of a lossy OUTPUT, 1 to 100 (default: the input JPEG's, else 92)", "N" },
    { "format", 0, 0, G_OPTION_ARG_STRING, &options.format,
      "OUTPUT's format when it is - (default: the input's), e.g. png, jpg, tif, webp", "FMT" },
    { "strip", 0, 0, G_OPTION_ARG_NONE, &options.strip,
      "write none of the input's metadata (EXIF, ICC, XMP, IPTC, text)", NULL },
    { "quiet", 0, 0, G_OPTION_ARG_NONE, &options.quiet, "no progress bar", NULL },
    { "plug-in", 0, 0, G_OPTION_ARG_FILENAME, &options.plug_in,
      "the plug-in executable (default: tonejolt-plug-in beside tonejolt)", "PATH" },
    { "timeout", 0, 0, G_OPTION_ARG_INT, &options.timeout,
      "end a non-interactive call that takes longer (default: no limit)", "SECONDS" },
    { "query", 0, 0, G_OPTION_ARG_NONE, &options.query, "print the registration as JSON", NULL },
    { "view", 0, 0, G_OPTION_ARG_NONE, &options.view, "open a window on IMAGE (or none)", NULL },
    { "version", 0, 0, G_OPTION_ARG_NONE, &options.version, "print the version", NULL },
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &options.files, NULL, "INPUT OUTPUT" },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  GOptionContext *context = g_option_context_new("INPUT OUTPUT");
  g_option_context_set_summary(
      context, "Runs plug_in_tonejolt on INPUT and writes the result to OUTPUT: every pixel's\n"
               "colour moves by a random amount in HSV space. INPUT is any PNG, JPEG, TIFF, "
               "WebP,\nGIF, PPM, HEIF/AVIF or BMP file; OUTPUT's extension names its format, "
               "with libvips's\nsave options in brackets after it (out.jpg[Q=95]). - is "
               "standard input or output.\nThe input's metadata goes into OUTPUT unless "
               "--strip is given.");
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  gboolean parsed = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    std::string message = error->message;
    g_error_free(error);
    return usage_error(message + " (see --help)");
  }

  plug_in_executable = plug_in_path(options.plug_in, argv[0]);
  // host_call borrows the option strings, the save format among them, so they are freed only after
  // it returns.
  int status = host_call(&options);
  g_free(options.mode);
  g_free(options.select);
  g_free(options.ellipse);
  g_free(options.store);
  g_free(options.trace);
  g_free(options.format);
  g_free(options.plug_in);
  g_strfreev(options.files);
  return status;
}

/* Everything after the options: the checks, the image, the call, OUTPUT. */
static int host_call(const Options *options) {
  // Answered before any other check, so a bad TONEJOLT_SEED does not keep the version from being
  // printed.
  if (options->version) {
    printf("tonejolt " TONEJOLT_VERSION "\n");
    return exit_success;
  }

  // Only the form is checked here and the parsed value is dropped; an empty variable counts as
  // unset.
  const char *seed = getenv("TONEJOLT_SEED");
  gint64 seed_value;
  if (seed && *seed &&
      !g_ascii_string_to_signed(seed, 10, G_MININT64, G_MAXINT64, &seed_value, NULL))
    return usage_error(std::string("TONEJOLT_SEED must be an integer, not \"") + seed + "\"");

  // Opened ahead of the viewer and the query, so that both run with the trace on. An existing file
  // is emptied at this point, even if a later check ends the run.
  if (options->trace) {
    std::string message;
    if (!trace_open(options->trace, &message))
      return usage_error(message);
  }
  // Comes before the count of files, since the viewer takes one image or none where a call needs
  // two names.
  if (options->view)
    return viewer_main(options->files, options->store, plug_in_executable);
  if (options->query)
    return query_procedure(plug_in_executable);
  image_io_init(NULL);

  gint file_count = options->files ? (gint)g_strv_length(options->files) : 0;
  if (file_count != 2)
    return usage_error("expected INPUT and OUTPUT (see --help)");
  const char *input = options->files[0];
  const char *output = options->files[1];

  gint32 mode = RUN_NONINTERACTIVE;
  if (options->mode && !parse_mode(options->mode, &mode))
    return usage_error(std::string("unknown mode \"") + options->mode +
                       "\": use interactive, noninteractive, last-values or an integer");
  if (options->select && options->ellipse)
    return usage_error("give either --select or --ellipse, not both");
  const char *selection_text = options->select ? options->select : options->ellipse;
  // Without a selection the rectangle stays all zero and goes along with SELECTION_NONE.
  gint rect[4] = { 0, 0, 0, 0 };
  if (selection_text && !parse_rect(selection_text, rect))
    return usage_error(std::string("a selection is X,Y,W,H with W and H not negative, not \"") +
                       selection_text + "\"");

  if (options->quality < 0 || options->quality > 100)
    return usage_error("--quality is 1 to 100, not " + std::to_string(options->quality));
  SaveOptions save = {};
  save.format = options->format;
  save.quality = options->quality;
  save.strip = options->strip;
  std::string message, notice;
  /* Standard output takes the input's format, known only once it is read. */
  gboolean to_stdout = strcmp(output, "-") == 0;
  // This first check has no image yet; it refuses a bad name or option before time is spent
  // reading INPUT. The second one, after the load, passes the image too.
  if ((!to_stdout || save.format) && !image_output_check(output, &save, NULL, &message))
    return usage_error(message);
  if (!folder_exists(output))
    return usage_error(std::string("the folder of OUTPUT does not exist: ") + output);

  LoadOptions load = {};
  load.to_rgb = options->rgb;
  load.accept_damaged = options->accept_damaged;
  HostImage image;
  stage_done(NULL);
  gboolean loaded = image_load(input, &image, &message, &notice, &load);
  stage_done("read");
  if (!loaded)
    return usage_error(message);
  if (!notice.empty())
    fprintf(stderr, "tonejolt: %s: %s\n", input, notice.c_str());
  /* Standard output is written in the input's format unless told. */
  std::string input_format = image.meta.format;
  // save.format only points into input_format, which therefore has to live until image_save is
  // done.
  if (to_stdout && !save.format)
    save.format = input_format.c_str();
  gboolean rgb = image.type == IMAGE_RGB || image.type == IMAGE_RGBA;
  const char *type_word =
      image.type == IMAGE_GRAY || image.type == IMAGE_GRAYA ? "grey" : "non-RGB";
  if (!image_output_check(output, &save, &image, &message)) {
    image_free(&image);
    return usage_error(message);
  }

  /* The call's seven parameters must be the ones the plug-in registers. */
  nlohmann::ordered_json registration;
  if (!plug_in_query(plug_in_executable, &registration, &message)) {
    image_free(&image);
    return usage_error(message);
  }
  // The call below carries a fixed set of values, so a plug-in registered under another name or
  // with another count is refused before it is run.
  if (registration["name"] != procedure_name || registration["params"].size() != 7) {
    image_free(&image);
    return usage_error("the plug-in " + plug_in_executable + " registers " +
                       registration["name"].get<std::string>() + " with " +
                       std::to_string(registration["params"].size()) + " parameters, not " +
                       procedure_name + " with 7");
  }

  // A raw number equal to RUN_INTERACTIVE is caught here as well, since the parsed mode is
  // compared and not the text.
  if (mode == RUN_INTERACTIVE && !display_opens()) {
    image_free(&image);
    return usage_error("the interactive mode needs a display, and none can be opened "
                       "(is DISPLAY set?)");
  }

  SelectionKind kind = options->select    ? SELECTION_RECT
                       : options->ellipse ? SELECTION_ELLIPSE
                                          : SELECTION_NONE;
  // The exits above free the image themselves; from here on none does, and the save takes it from
  // host_drawable_image().
  host_drawable_set(&image, kind, rect[0], rect[1], rect[2], rect[3]);
  // Only the path is set and old blocks dropped; the file itself is read when a block is first
  // asked for or stored. NULL picks the default path.
  store_open(options->store);
  progress_enable(!options->quiet);

  stage_done(NULL);
  // The timeout counts in the non-interactive mode alone: --timeout 30 with --mode interactive
  // passes 0, so a user may take any time over the dialog.
  PlugInCall call = { procedure_name,
                      mode,
                      { options->holdness, options->hue, options->saturation, options->value },
                      mode == RUN_NONINTERACTIVE ? options->timeout : 0 };
  PlugInOutcome outcome;
  gboolean answered = plug_in_run(plug_in_executable, &call, &outcome);
  gint32 status = outcome.status;
  stage_done("call");
  trace_close();
  const char *shown = to_stdout ? "standard output" : output;
  // With no answer the status says nothing, so the fault text is printed instead and OUTPUT is not
  // touched.
  if (!answered) {
    fprintf(stderr, "tonejolt: %s %s; %s not written\n", procedure_name, outcome.fault.c_str(),
            shown);
    return exit_failed_call;
  }
  /* The dialog said why in the interactive mode; the other modes have only
   * the status, which names no cause. */
  if (status != STATUS_SUCCESS && !rgb && mode != RUN_INTERACTIVE) {
    fprintf(stderr,
            "tonejolt: %s is a %s image; plug_in_tonejolt works on RGB images (use --rgb)\n",
            strcmp(input, "-") == 0 ? "standard input" : input, type_word);
    return exit_failed_call;
  }
  // Also reached by a non-RGB image in the interactive mode, which the test above leaves out.
  if (status != STATUS_SUCCESS) {
    fprintf(stderr, "tonejolt: %s returned %s; %s not written\n", procedure_name,
            status_name(status), shown);
    return exit_failed_call;
  }
  // The load's notice has already been printed and would otherwise appear again as one about
  // OUTPUT.
  notice.clear();
  gboolean saved = image_save(output, host_drawable_image(), &message, &notice, &save);
  stage_done("write");
  if (!saved)
    return usage_error(message);
  if (!notice.empty())
    fprintf(stderr, "tonejolt: %s: %s\n", shown, notice.c_str());
  return exit_success;
}
