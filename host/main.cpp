/* The embedded host's face: the command line, one call of the plug-in's
 * procedure on one image, and what the call's status means for OUTPUT and
 * the exit status. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <X11/Xlib.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "host/batch.h"
#include "host/host.h"
#include "host/call/plug_in.h"
#include "host/viewer/viewer.h"

#define TONEJOLT_VERSION "0.1.0"

enum { exit_success = 0, exit_failed_call = 1, exit_usage = 2 };

/* The command line's options, as GLib's parser fills them. */
typedef struct {
  gchar *mode;
  gint32 values[4];  /* holdness, hue, saturation, value */
  gboolean given[4]; /* each of values came on the command line */
  gchar *select, *ellipse;
  gchar *store, *trace, *plug_in;
  gint timeout;
  gboolean quiet, query, version;
  gboolean view;
  gboolean rgb, accept_damaged, strip;
  gint quality;
  gchar *format;
  gchar *seed;
  gchar *output_dir; /* -o: a batch */
  gint jobs;
  gint progress_fd;      /* a batch's file: where its progress goes; -1 none */
  gboolean batch_member; /* a batch's file: the batch has warned already */
  gchar **files;
} Options;

static int single_file_run(const Options *options);
static int batch_start(const Options *options, const char *argv0);

static std::string plug_in_executable;

/* Each stage's wall time, said on stderr when TONEJOLT_TIMING is set: where
 * a run's time goes, without a profiler. */
static gint64 stage_started;

static void stage_done(const char *stage) {
  gint64 now = g_get_monotonic_time();
  if (getenv("TONEJOLT_TIMING") && stage) {
    progress_clear();
    fprintf(stderr, "tonejolt: %s %.3f s\n", stage, (now - stage_started) / 1e6);
  }
  stage_started = now;
}

static void say(const std::string &message) {
  progress_clear();
  fprintf(stderr, "tonejolt: %s\n", message.c_str());
}

static int usage_error(const std::string &message) {
  say(message);
  return exit_usage;
}

/* A signed 32-bit integer and nothing else. */
static gboolean parse_int32(const char *text, gint32 *out) {
  if (!text || !*text)
    return FALSE;
  char *end = NULL;
  errno = 0;
  long long n = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < G_MININT32 || n > G_MAXINT32)
    return FALSE;
  *out = (gint32)n;
  return TRUE;
}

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
  gboolean ok = g_strv_length(parts) == 4;
  for (gint i = 0; ok && i < 4; i++)
    ok = parse_int32(g_strstrip(parts[i]), &rect[i]);
  g_strfreev(parts);
  return ok && rect[2] >= 0 && rect[3] >= 0 && (gint64)rect[0] + rect[2] <= G_MAXINT32 &&
         (gint64)rect[1] + rect[3] <= G_MAXINT32;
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

static const char *const value_names[4] = { "--holdness", "--hue", "--saturation", "--value" };
static Options *options_parsed;

static gboolean value_option(const gchar *name, const gchar *text, gpointer, GError **error) {
  for (gint i = 0; i < 4; i++) {
    if (strcmp(name, value_names[i]) != 0)
      continue;
    if (!parse_int32(text, &options_parsed->values[i])) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                  "Cannot parse integer value \u201c%s\u201d for %s", text, name);
      return FALSE;
    }
    options_parsed->given[i] = TRUE;
    return TRUE;
  }
  return FALSE;
}

/* What the options mean, checked before anything is read: the run mode,
 * the selection's rectangle. Answers 0, or the exit status of a usage error
 * already said. */
static int options_check(const Options *options, gint32 *mode, gint *rect) {
  *mode = RUN_NONINTERACTIVE;
  if (options->mode && !parse_mode(options->mode, mode))
    return usage_error(std::string("unknown mode \"") + options->mode +
                       "\": use interactive, noninteractive, last-values or an integer");
  /* Only the non-interactive call takes the four values; in another mode
   * they would be dropped without a word. */
  for (gint i = 0; i < 4 && *mode != RUN_NONINTERACTIVE; i++)
    if (options->given[i])
      return usage_error(std::string(value_names[i]) +
                         " is taken only in the noninteractive mode, not in the mode " +
                         options->mode);
  if (options->select && options->ellipse)
    return usage_error("give either --select or --ellipse, not both");
  const char *selection_text = options->select ? options->select : options->ellipse;
  if (selection_text && !parse_rect(selection_text, rect))
    return usage_error(std::string("a selection is X,Y,W,H with W and H not negative, not \"") +
                       selection_text + "\"");
  if (options->quality < 0 || options->quality > 100)
    return usage_error("--quality is 1 to 100, not " + std::to_string(options->quality));
  gint64 seed_value;
  if (options->seed &&
      !g_ascii_string_to_signed(options->seed, 10, G_MININT64, G_MAXINT64, &seed_value, NULL))
    return usage_error(std::string("--seed must be an integer, not \"") + options->seed + "\"");
  const char *seed = getenv("TONEJOLT_SEED");
  if (!options->seed && seed && *seed &&
      !g_ascii_string_to_signed(seed, 10, G_MININT64, G_MAXINT64, &seed_value, NULL))
    return usage_error(std::string("TONEJOLT_SEED must be an integer, not \"") + seed + "\"");
  return 0;
}

/* Values outside what the procedure registers are passed on (a script may
 * mean them), but not in silence. */
static void values_warn(const Options *options) {
  for (gint i = 0; i < 4; i++) {
    gint32 least = i == 0 ? 1 : 0;
    gint32 n = options->values[i];
    if (n < least || (i > 0 && n > 255))
      say(std::string(value_names[i]) + " " + std::to_string(n) +
          (i == 0 ? " is below 1" : " is outside 0 to 255") +
          ", what plug_in_tonejolt registers; passed on as given");
  }
}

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
  printf("%s\n", registration.dump(2).c_str());
  return exit_success;
}

int main(int argc, char *argv[]) {
  Options options = {};
  options.values[0] = 2;
  options.values[1] = 3;
  options.values[2] = 10;
  options.values[3] = 10;
  options.progress_fd = -1;
  options_parsed = &options;

  GOptionEntry entries[] = {
    { "mode", 0, 0, G_OPTION_ARG_STRING, &options.mode,
      "interactive, noninteractive, last-values or a raw run mode (default noninteractive)", "M" },
    { "holdness", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)value_option,
      "parameter 3, 1 and above (default 2)", "N" },
    { "hue", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)value_option,
      "parameter 4, hue distance, 0 to 255 (default 3)", "N" },
    { "saturation", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)value_option,
      "parameter 5, saturation distance, 0 to 255 (default 10)", "N" },
    { "value", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)value_option,
      "parameter 6, value distance, 0 to 255 (default 10)", "N" },
    { "seed", 0, 0, G_OPTION_ARG_STRING, &options.seed,
      "the same noise for the same input every time (default: TONEJOLT_SEED, else none)", "N" },
    { "output-dir", 'o', 0, G_OPTION_ARG_FILENAME, &options.output_dir,
      "a batch: write each INPUT to DIR under its own name", "DIR" },
    { "jobs", 'j', 0, G_OPTION_ARG_INT, &options.jobs,
      "a batch's files at a time (default: the number of cores)", "N" },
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
      "OUTPUT's format when it is -, a batch's in place of each input's (default: the "
      "input's), e.g. png, jpg, tif, webp",
      "FMT" },
    { "strip", 0, 0, G_OPTION_ARG_NONE, &options.strip,
      "write none of the input's metadata (EXIF, ICC, XMP, IPTC, text)", NULL },
    { "quiet", 0, 0, G_OPTION_ARG_NONE, &options.quiet, "no progress bar", NULL },
    { "plug-in", 0, 0, G_OPTION_ARG_FILENAME, &options.plug_in,
      "the plug-in executable (default: tonejolt-plug-in beside tonejolt, else the "
      "installed one)",
      "PATH" },
    { "timeout", 0, 0, G_OPTION_ARG_INT, &options.timeout,
      "end a non-interactive call that takes longer (default: no limit)", "SECONDS" },
    { "query", 0, 0, G_OPTION_ARG_NONE, &options.query, "print the registration as JSON", NULL },
    { "view", 0, 0, G_OPTION_ARG_NONE, &options.view, "open a window on IMAGE (or none)", NULL },
    { "version", 0, 0, G_OPTION_ARG_NONE, &options.version, "print the version", NULL },
    { "progress-fd", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &options.progress_fd, NULL, NULL },
    { "batch-member", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &options.batch_member, NULL,
      NULL },
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &options.files, NULL, NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  GOptionContext *context = g_option_context_new("INPUT OUTPUT | -o DIR INPUT...");
  g_option_context_set_summary(
      context, "Runs plug_in_tonejolt on INPUT and writes the result to OUTPUT: every pixel's\n"
               "colour moves by a random amount in HSV space. INPUT is any PNG, JPEG, TIFF, "
               "WebP,\nGIF, PPM, HEIF/AVIF or BMP file; OUTPUT's extension names its format, "
               "with libvips's\nsave options in brackets after it (out.jpg[Q=95]). - is "
               "standard input or output.\nThe input's metadata goes into OUTPUT unless "
               "--strip is given.\n\n"
               "With -o DIR, each INPUT is written to DIR under its own name, -j at a time,\n"
               "each in its own process; the exit status is the highest of any file's.\n\n"
               "TONEJOLT_SEED=N in the environment does what --seed N does; the option wins.\n"
               "In a batch each file's seed is made from the seed and the file's name.");
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  gboolean parsed = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    std::string message = error->message;
    g_error_free(error);
    return usage_error(message + " (see --help)");
  }

  std::string missing;
  int status;
  if (!plug_in_path(options.plug_in, argv[0], &plug_in_executable, &missing) && !options.version)
    status = usage_error(missing);
  else if (options.output_dir && !options.version && !options.query)
    status = batch_start(&options, argv[0]);
  else
    status = single_file_run(&options);
  g_free(options.mode);
  g_free(options.select);
  g_free(options.ellipse);
  g_free(options.store);
  g_free(options.trace);
  g_free(options.format);
  g_free(options.plug_in);
  g_free(options.seed);
  g_free(options.output_dir);
  g_strfreev(options.files);
  return status;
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

/* Everything after the options: the checks, the image, the call, OUTPUT. */
static int single_file_run(const Options *options) {
  if (options->version) {
    printf("tonejolt " TONEJOLT_VERSION "\n");
    return exit_success;
  }
  /* Before any thread starts: a handler set later could miss one. */
  image_save_interrupts_install();

  gint32 mode;
  gint rect[4] = { 0, 0, 0, 0 };
  int refused = options_check(options, &mode, rect);
  if (refused)
    return refused;
  /* The plug-in reads its seed from the environment it inherits; set before
   * any thread could read the environment. */
  if (options->seed)
    setenv("TONEJOLT_SEED", options->seed, 1);

  if (options->trace) {
    std::string message;
    if (!trace_open(options->trace, &message))
      return usage_error(message);
  }
  if (options->view)
    return viewer_main(options->files, options->store, plug_in_executable);
  if (options->query)
    return query_procedure(plug_in_executable);

  gint file_count = options->files ? (gint)g_strv_length(options->files) : 0;
  if (file_count != 2)
    return usage_error(file_count > 2 ? "expected INPUT and OUTPUT; for many files use -o DIR "
                                        "INPUT... (see --help)"
                                      : "expected INPUT and OUTPUT (see --help)");
  if (options->jobs)
    return usage_error("-j is for a batch (-o DIR INPUT...)");
  const char *input = options->files[0];
  const char *output = options->files[1];
  if (!options->batch_member)
    values_warn(options);
  if (options->progress_fd >= 0) {
    fcntl(options->progress_fd, F_SETFD, FD_CLOEXEC);
    progress_report_to(options->progress_fd);
  }
  image_io_init(NULL);

  SaveOptions save = {};
  save.format = options->format;
  save.quality = options->quality;
  save.strip = options->strip;
  std::string message, notice;
  /* Standard output takes the input's format, known only once it is read. */
  gboolean to_stdout = strcmp(output, "-") == 0;
  if ((!to_stdout || save.format) && !image_output_check(output, &save, NULL, &message))
    return usage_error(message);
  if (!folder_exists(output))
    return usage_error(std::string("the folder of OUTPUT does not exist: ") + output);

  progress_enable(!options->quiet);
  progress_file(shown_name(input).c_str());
  progress_stage(PROGRESS_READING);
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
    say(std::string(input) + ": " + notice);
  const char *selection_text = options->select ? options->select : options->ellipse;
  if (selection_text)
    selection_warn(selection_text, rect, &image, input);
  /* Standard output is written in the input's format unless told. */
  std::string input_format = image.meta.format;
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
  if (!plug_in_registration(plug_in_executable, &registration, &message)) {
    image_free(&image);
    return usage_error(message);
  }
  if (!plug_in_takes_call(registration, &message)) {
    image_free(&image);
    return usage_error("the plug-in " + plug_in_executable + " " + message);
  }
  std::string procedure = registration["name"];

  if (mode == RUN_INTERACTIVE && !display_opens()) {
    image_free(&image);
    return usage_error("the interactive mode needs a display, and none can be opened "
                       "(is DISPLAY set?)");
  }

  SelectionKind kind = options->select    ? SELECTION_RECT
                       : options->ellipse ? SELECTION_ELLIPSE
                                          : SELECTION_NONE;
  host_drawable_set(&image, kind, rect[0], rect[1], rect[2], rect[3]);
  store_open(options->store);

  stage_done(NULL);
  PlugInCall call = { procedure.c_str(),
                      mode,
                      { options->values[0], options->values[1], options->values[2],
                        options->values[3] },
                      mode == RUN_NONINTERACTIVE ? options->timeout : 0 };
  PlugInOutcome outcome;
  gboolean answered = plug_in_run(plug_in_executable, &call, &outcome);
  gint32 status = outcome.status;
  stage_done("call");
  trace_close();
  const char *shown = to_stdout ? "standard output" : output;
  if (!answered) {
    say(procedure + " " + outcome.fault + "; " + shown + " not written");
    return exit_failed_call;
  }
  /* The dialog said why in the interactive mode; the other modes have only
   * the status, which names no cause. */
  if (status != STATUS_SUCCESS && !rgb && mode != RUN_INTERACTIVE) {
    say(std::string(strcmp(input, "-") == 0 ? "standard input" : input) + " is a " + type_word +
        " image; plug_in_tonejolt works on RGB images (use --rgb)");
    return exit_failed_call;
  }
  if (status != STATUS_SUCCESS) {
    say(procedure + " returned " + status_name(status) + "; " + shown +
        " not written");
    return exit_failed_call;
  }
  notice.clear();
  progress_stage(PROGRESS_WRITING);
  gboolean saved = image_save(output, host_drawable_image(), &message, &notice, &save);
  stage_done("write");
  progress_finish();
  if (!saved)
    return usage_error(message);
  if (!notice.empty())
    say(std::string(shown) + ": " + notice);
  return exit_success;
}

/* The batch: every check of the options first, then a process a file. */
static int batch_start(const Options *options, const char *argv0) {
  gint32 mode;
  gint rect[4];
  int refused = options_check(options, &mode, rect);
  if (refused)
    return refused;
  if (options->trace)
    return usage_error("--trace writes one call's trace; it is not for a batch (-o DIR)");
  if (options->jobs < 0)
    return usage_error("-j is 1 or more, not " + std::to_string(options->jobs));
  gint file_count = options->files ? (gint)g_strv_length(options->files) : 0;
  if (file_count == 0)
    return usage_error("-o DIR needs at least one INPUT (see --help)");
  values_warn(options);

  BatchPlan plan;
  plan.argv0 = argv0;
  plan.dir = options->output_dir;
  plan.format = options->format;
  plan.jobs = options->jobs > 0 ? options->jobs : g_get_num_processors();
  plan.quiet = options->quiet;
  const char *seed = options->seed ? options->seed : getenv("TONEJOLT_SEED");
  plan.seeded = seed && *seed;
  plan.seed = plan.seeded ? g_ascii_strtoll(seed, NULL, 10) : 0;
  for (gint i = 0; i < file_count; i++)
    plan.inputs.push_back(options->files[i]);

  /* Each file's run gets every option that shapes it; the batch's own stay. */
  std::vector<std::string> &args = plan.file_options;
  auto pass = [&args](const char *name, const std::string &value) {
    args.push_back(name);
    args.push_back(value);
  };
  if (options->mode)
    pass("--mode", options->mode);
  for (gint i = 0; i < 4; i++)
    if (options->given[i])
      pass(value_names[i], std::to_string(options->values[i]));
  if (options->select)
    pass("--select", options->select);
  if (options->ellipse)
    pass("--ellipse", options->ellipse);
  if (options->store)
    pass("--store", options->store);
  gchar *plug_in = g_canonicalize_filename(plug_in_executable.c_str(), NULL);
  pass("--plug-in", plug_in);
  g_free(plug_in);
  if (options->timeout)
    pass("--timeout", std::to_string(options->timeout));
  if (options->quality)
    pass("--quality", std::to_string(options->quality));
  if (options->rgb)
    args.push_back("--rgb");
  if (options->accept_damaged)
    args.push_back("--accept-damaged");
  if (options->strip)
    args.push_back("--strip");
  if (options->quiet)
    args.push_back("--quiet");
  return batch_run(&plan);
}
