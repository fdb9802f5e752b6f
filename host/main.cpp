/* The embedded host's command line: the options, checked before anything
 * is read, and which of its forms runs: one file, a batch, the window, the
 * query or the version. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/batch.h"
#include "host/image/image.h"
#include "host/call/call.h"
#include "host/report.h"
#include "host/run.h"
#include "host/call/plug_in.h"
#include "host/viewer/viewer.h"

/* The command line's options, as GLib's parser fills them. */
typedef struct {
  gchar *mode;
  // main puts 2, 3, 10 and 10 here before the parse, so each entry holds a usable number whether
  // or not its option was typed.
  gint32 values[4];  /* holdness, hue, saturation, value */
  // Tells a typed value from a default one: --hue 3 sets given[1] although 3 is the default too.
  // The mode check and the options a batch passes on go by this, not by the number.
  gboolean given[4]; /* each of values came on the command line */
  gchar *select, *ellipse;
  gchar *store, *trace, *plug_in;
  gint timeout;
  gboolean quiet, query, version;
  gboolean view;
  gboolean rgb, accept_damaged, strip;
  gboolean in_place; /* OUTPUT may be INPUT */
  // 0 stands for not given: the record starts zeroed, and batch_file_options passes --quality on
  // only when it is not 0.
  gint quality;
  gchar *format;
  gchar *seed;
  gchar *output_dir; /* -o: a batch */
  // 0 stands for not given: batch_start then takes the number of processors, while a run on one
  // file refuses whatever is not 0.
  gint jobs;
  gint progress_fd;      /* a batch's file: where its progress goes; -1 none */
  gboolean batch_member; /* a batch's file: the batch has warned already */
  // NULL when no file name was given, so it is tested before g_strv_length counts it.
  gchar **files;
} Options;

/* The parser's table writes into this one record. */
static Options command_line;

// The order is that of values and given, and one index serves the three arrays; values_warn also
// tells holdness from the rest by its index 0. The dashes belong to the names because GLib hands a
// callback the option as "--hue", and value_option compares the whole of it.
static const char *const value_names[4] = { "--holdness", "--hue", "--saturation", "--value" };

/* A signed 32-bit integer and nothing else. */
static gboolean parse_int32(const char *text, gint32 *out) {
  // strtoll reads an empty text as 0 and leaves end at its terminator, so "" would pass as a
  // number without this test. parse_rect relies on it to refuse "1,,3,4".
  if (!text || !*text)
    return FALSE;
  char *end = NULL;
  // strtoll tells of an overflow through errno and does not clear it on success, so an old error
  // would otherwise refuse a good number.
  errno = 0;
  long long n = strtoll(text, &end, 10);
  // "12px" stops at the p and is refused by *end; 3000000000 fits a long long but is above
  // 2147483647, so the range test refuses it before the cast could change it.
  if (errno != 0 || *end != '\0' || n < G_MININT32 || n > G_MAXINT32)
    return FALSE;
  *out = (gint32)n;
  return TRUE;
}

// GLib calls this for each of the four value options as it meets them. The error set here comes
// back through g_option_context_parse, and options_parse makes the usage message from it.
static gboolean value_option(const gchar *name, const gchar *text, gpointer, GError **error) {
  for (gint i = 0; i < 4; i++) {
    if (strcmp(name, value_names[i]) != 0)
      continue;
    if (!parse_int32(text, &command_line.values[i])) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                  "Cannot parse integer value \u201c%s\u201d for %s", text, name);
      return FALSE;
    }
    // Marked only once the number has parsed. An option given twice keeps its last value: --hue 5
    // --hue 9 leaves 9.
    command_line.given[i] = TRUE;
    return TRUE;
  }
  return FALSE;
}

// Each entry holds the address of the field GLib fills. Strings, file names and the array of
// remaining arguments are allocated by the parser and belong to command_line, so a new one of
// these needs its line in options_free. The entry of NULLs ends the table and must stay last.
static const GOptionEntry entries[] = {
  { "mode", 0, 0, G_OPTION_ARG_STRING, &command_line.mode,
    "interactive, noninteractive, last-values or a raw run mode (default noninteractive)", "M" },
  { "holdness", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)value_option,
    "parameter 3, 1 and above (default 2)", "N" },
  { "hue", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)value_option,
    "parameter 4, hue distance, 0 to 255 (default 3)", "N" },
  { "saturation", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)value_option,
    "parameter 5, saturation distance, 0 to 255 (default 10)", "N" },
  { "value", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)value_option,
    "parameter 6, value distance, 0 to 255 (default 10)", "N" },
  { "seed", 0, 0, G_OPTION_ARG_STRING, &command_line.seed,
    "the same noise for the same input every time (default: TONEJOLT_SEED, else none)", "N" },
  { "output-dir", 'o', 0, G_OPTION_ARG_FILENAME, &command_line.output_dir,
    "a batch: write each INPUT to DIR under its own name", "DIR" },
  { "jobs", 'j', 0, G_OPTION_ARG_INT, &command_line.jobs,
    "a batch's files at a time (default: the number of cores)", "N" },
  { "select", 0, 0, G_OPTION_ARG_STRING, &command_line.select, "a rectangular selection",
    "X,Y,W,H" },
  { "ellipse", 0, 0, G_OPTION_ARG_STRING, &command_line.ellipse,
    "an elliptical selection inside that rectangle", "X,Y,W,H" },
  { "store", 0, 0, G_OPTION_ARG_FILENAME, &command_line.store,
    "the procedure-data store (default under $XDG_STATE_HOME/tonejolt)", "FILE" },
  { "trace", 0, 0, G_OPTION_ARG_FILENAME, &command_line.trace,
    "every plug-in interface call, one JSON object a line", "FILE" },
  { "rgb", 0, 0, G_OPTION_ARG_NONE, &command_line.rgb,
    "convert a grey or CMYK image to RGB before the call", NULL },
  { "accept-damaged", 0, 0, G_OPTION_ARG_NONE, &command_line.accept_damaged,
    "take what can be read of a damaged file", NULL },
  { "quality", 0, 0, G_OPTION_ARG_INT, &command_line.quality,
    "quality of a lossy OUTPUT, 1 to 100 (default: the input JPEG's, else 92)", "N" },
  { "format", 0, 0, G_OPTION_ARG_STRING, &command_line.format,
    "OUTPUT's format when it is -, a batch's in place of each input's (default: the "
    "input's), e.g. png, jpg, tif, webp",
    "FMT" },
  { "strip", 0, 0, G_OPTION_ARG_NONE, &command_line.strip,
    "write none of the input's metadata (EXIF, ICC, XMP, IPTC, text)", NULL },
  { "in-place", 0, 0, G_OPTION_ARG_NONE, &command_line.in_place,
    "let OUTPUT be INPUT (read whole first, then replaced); else that is refused", NULL },
  { "quiet", 0, 0, G_OPTION_ARG_NONE, &command_line.quiet, "no progress bar", NULL },
  { "plug-in", 0, 0, G_OPTION_ARG_FILENAME, &command_line.plug_in,
    "the plug-in executable (default: tonejolt-plug-in beside tonejolt, else the installed one)",
    "PATH" },
  { "timeout", 0, 0, G_OPTION_ARG_INT, &command_line.timeout,
    "end a non-interactive call that takes longer (default: no limit)", "SECONDS" },
  { "query", 0, 0, G_OPTION_ARG_NONE, &command_line.query, "print the registration as JSON", NULL },
  { "view", 0, 0, G_OPTION_ARG_NONE, &command_line.view, "open a window on IMAGE (or none)", NULL },
  { "version", 0, 0, G_OPTION_ARG_NONE, &command_line.version, "print the version", NULL },
  { "progress-fd", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &command_line.progress_fd, NULL,
    NULL },
  { "batch-member", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &command_line.batch_member, NULL,
    NULL },
  { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &command_line.files, NULL, NULL },
  { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
};

static const char summary[] =
    "Runs plug_in_tonejolt on INPUT and writes the result to OUTPUT: every pixel's\n"
    "colour moves by a random amount in HSV space. INPUT is any PNG, JPEG, TIFF, "
    "WebP,\nGIF, PPM, HEIF/AVIF or BMP file; OUTPUT's extension names its format, "
    "with libvips's\nsave options in brackets after it (out.jpg[Q=95]). - is "
    "standard input or output.\nThe input's metadata goes into OUTPUT unless "
    "--strip is given.\n\n"
    "With -o DIR, each INPUT is written to DIR under its own name, -j at a time,\n"
    "each in its own process; the exit status is the highest of any file's.\n\n"
    "TONEJOLT_SEED=N in the environment does what --seed N does; the option wins.\n"
    "In a batch each file's seed is made from the seed and the file's name.";

/* Parses the command line into command_line; FALSE, with a message, on a
 * usage GLib's parser refuses. */
static gboolean options_parse(int *argc, char ***argv, std::string *message) {
  GOptionContext *context = g_option_context_new("INPUT OUTPUT | -o DIR INPUT...");
  g_option_context_set_summary(context, summary);
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  // Takes the options it knows out of argc and argv and leaves the file names in
  // command_line.files. --help is answered inside this call, which prints the text and exits.
  gboolean parsed = g_option_context_parse(context, argc, argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    *message = std::string(error->message) + " (see --help)";
    g_error_free(error);
  }
  return parsed;
}

// g_free and g_strfreev accept NULL, so options not given need no test. The pointers are not
// cleared, and run_request and batch_start hand the same ones on, so this must come after the run
// has returned.
static void options_free(Options *options) {
  g_free(options->mode);
  g_free(options->select);
  g_free(options->ellipse);
  g_free(options->store);
  g_free(options->trace);
  g_free(options->format);
  g_free(options->plug_in);
  g_free(options->seed);
  g_free(options->output_dir);
  g_strfreev(options->files);
}

// A text that is none of the three names is tried as a raw integer, so "7" gives mode 7 and "fast"
// is refused by parse_int32.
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
  // No limit on the parts: "1,2,3,4,5" splits into five and fails the count. The count also comes
  // before the loop, so that parts[i] exists for each i read.
  gchar **parts = g_strsplit(text, ",", -1);
  gboolean ok = g_strv_length(parts) == 4;
  for (gint i = 0; ok && i < 4; i++)
    ok = parse_int32(g_strstrip(parts[i]), &rect[i]);
  g_strfreev(parts);
  // The sums are taken in 64 bits because they can pass the 32-bit range: X 2147483600 with W 100
  // ends at 2147483700, above 2147483647, and is refused. X and Y themselves may be negative. On
  // FALSE rect may already hold some of the numbers.
  return ok && rect[2] >= 0 && rect[3] >= 0 && (gint64)rect[0] + rect[2] <= G_MAXINT32 &&
         (gint64)rect[1] + rect[3] <= G_MAXINT32;
}

// Seeds have the whole signed 64-bit range, unlike the other numbers here. Only the verdict is
// kept: the callers go on to use the text, which GLib refuses if it is empty or has anything after
// the digits.
static gboolean seed_parses(const char *text) {
  gint64 seed;
  return g_ascii_string_to_signed(text, 10, G_MININT64, G_MAXINT64, &seed, NULL);
}

/* What the options mean, checked before anything is read: the run mode,
 * the selection's rectangle. FALSE, with the usage error in message. */
static gboolean options_check(const Options *options, gint32 *mode, gint *rect,
                              std::string *message) {
  *mode = RUN_NONINTERACTIVE;
  if (options->mode && !parse_mode(options->mode, mode)) {
    *message = std::string("unknown mode \"") + options->mode +
               "\": use interactive, noninteractive, last-values or an integer";
    return FALSE;
  }
  /* Only the non-interactive call takes the four values; in another mode
   * they would be dropped without a word. */
  for (gint i = 0; i < 4 && *mode != RUN_NONINTERACTIVE; i++)
    if (options->given[i]) {
      *message = std::string(value_names[i]) +
                 " is taken only in the noninteractive mode, not in the mode " + options->mode;
      // options->mode cannot be NULL in the message above: without --mode the mode is
      // noninteractive and the loop never enters its body.
      return FALSE;
    }
  // With neither option this is NULL and rect stays as the caller passed it, so a caller that
  // reads rect afterwards must fill it first.
  const char *selection_text = options->select ? options->select : options->ellipse;
  // Looked at only when --seed is absent, and an empty variable counts as no seed; a bad one in
  // the environment does not stop a run that has its own --seed.
  const char *seed = getenv("TONEJOLT_SEED");
  if (options->select && options->ellipse)
    *message = "give either --select or --ellipse, not both";
  else if (selection_text && !parse_rect(selection_text, rect))
    *message = std::string("a selection is X,Y,W,H with W and H not negative, not \"") +
               selection_text + "\"";
  else if (options->quality < 0 || options->quality > 100)
    *message = "--quality is 1 to 100, not " + std::to_string(options->quality);
  else if (options->seed && !seed_parses(options->seed))
    *message = std::string("--seed must be an integer, not \"") + options->seed + "\"";
  else if (!options->seed && seed && *seed && !seed_parses(seed))
    *message = std::string("TONEJOLT_SEED must be an integer, not \"") + seed + "\"";
  else
    return TRUE;
  // Reached from each refusing branch above, with message set by the first that applied; only the
  // last else accepts.
  return FALSE;
}

/* Values outside what the procedure registers are passed on (a script may
 * mean them), but not in silence. */
static void values_warn(const Options *options) {
  for (gint i = 0; i < 4; i++) {
    // Holdness has a lower bound alone: --holdness 300 passes quietly and --holdness 0 warns,
    // while --hue 300 warns and --hue 0 does not. The defaults lie inside these bounds, so values
    // nobody typed cause no warning.
    gint32 least = i == 0 ? 1 : 0;
    gint32 n = options->values[i];
    if (n < least || (i > 0 && n > 255))
      say(std::string(value_names[i]) + " " + std::to_string(n) +
          (i == 0 ? " is below 1" : " is outside 0 to 255") +
          ", what plug_in_tonejolt registers; passed on as given");
  }
}

static int query_procedure(const std::string &plug_in) {
  nlohmann::ordered_json registration;
  std::string error;
  if (!plug_in_query(plug_in, &registration, &error))
    return usage_error(error);
  printf("%s\n", registration.dump(2).c_str());
  return exit_success;
}

/* The run the options ask for on INPUT and OUTPUT, in the mode and with
 * the selection checked. */
static RunRequest run_request(const Options *options, gint32 mode, const gint *rect) {
  // Zeroed first, so that a field not set below starts empty. files[0] and files[1] are read
  // without a test: the caller must have counted two names.
  RunRequest request = {};
  request.input = options->files[0];
  request.output = options->files[1];
  request.mode = mode;
  memcpy(request.values, options->values, sizeof(request.values));
  // options_check has refused --select together with --ellipse, so the order of these tests
  // decides nothing.
  request.selection = options->select    ? SELECTION_RECT
                      : options->ellipse ? SELECTION_ELLIPSE
                                         : SELECTION_NONE;
  memcpy(request.rect, rect, sizeof(request.rect));
  request.selection_text = options->select ? options->select : options->ellipse;
  request.store = options->store;
  request.timeout = options->timeout;
  request.load.to_rgb = options->rgb;
  request.load.accept_damaged = options->accept_damaged;
  request.save.format = options->format;
  request.save.quality = options->quality;
  request.save.strip = options->strip;
  request.in_place = options->in_place;
  request.quiet = options->quiet;
  request.progress_fd = options->progress_fd;
  return request;
}

/* Every form but the batch: the version, then, the options checked, the
 * window, the query, or one file's run. */
static int single_file_start(const Options *options, const std::string &plug_in) {
  // Answered ahead of the checks, so a bad option value or a bad TONEJOLT_SEED does not keep the
  // version from being printed.
  if (options->version) {
    printf("tonejolt " TONEJOLT_VERSION "\n");
    return exit_success;
  }
  /* Before any thread starts: a handler set later could miss one. */
  image_save_interrupts_install();

  gint32 mode;
  // Zeroed because options_check writes it only when a selection was given, and run_request copies
  // it either way.
  gint rect[4] = { 0, 0, 0, 0 };
  std::string message;
  if (!options_check(options, &mode, rect, &message))
    return usage_error(message);
  /* The plug-in reads its seed from the environment it inherits; set before
   * any thread could read the environment. */
  if (options->seed)
    setenv("TONEJOLT_SEED", options->seed, 1);
  // Opened before the window, the query and the run, so that each of them starts with the trace in
  // place.
  if (options->trace && !trace_open(options->trace, &message))
    return usage_error(message);
  // The window and the query leave before the names are counted, so the rule of exactly two files
  // does not bind them.
  if (options->view)
    return viewer_main(options->files, options->store, plug_in);
  if (options->query)
    return query_procedure(plug_in);

  gint file_count = options->files ? (gint)g_strv_length(options->files) : 0;
  if (file_count != 2)
    return usage_error(file_count > 2 ? "expected INPUT and OUTPUT; for many files use -o DIR "
                                        "INPUT... (see --help)"
                                      : "expected INPUT and OUTPUT (see --help)");
  if (options->jobs)
    return usage_error("-j is for a batch (-o DIR INPUT...)");
  if (!options->batch_member)
    values_warn(options);
  RunRequest request = run_request(options, mode, rect);
  return single_file_run(&request, plug_in);
}

/* Each file's run gets every option that shapes it; the batch's own stay. */
static std::vector<std::string> batch_file_options(const Options *options,
                                                   const std::string &plug_in) {
  // Name and value go in as two entries, the form in which GLib takes the second as the option's
  // argument even when it starts with a dash, as in --hue -5. The seed, format, folder and number
  // of jobs are not in this list; batch_start puts them in the plan.
  std::vector<std::string> args;
  auto pass = [&args](const char *name, const std::string &value) {
    args.push_back(name);
    args.push_back(value);
  };
  if (options->mode)
    pass("--mode", options->mode);
  // Only typed values are passed. Sending the defaults too would mark them as given in the file's
  // run, and options_check there would refuse every mode but the noninteractive one.
  for (gint i = 0; i < 4; i++)
    if (options->given[i])
      pass(value_names[i], std::to_string(options->values[i]));
  if (options->select)
    pass("--select", options->select);
  if (options->ellipse)
    pass("--ellipse", options->ellipse);
  if (options->store)
    pass("--store", options->store);
  // Made absolute from the current folder, so the path does not depend on where a file's run
  // starts. It is passed even when --plug-in was not typed, since plug_in_path has already settled
  // which executable to use.
  gchar *canonical = g_canonicalize_filename(plug_in.c_str(), NULL);
  pass("--plug-in", canonical);
  g_free(canonical);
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
  if (options->in_place)
    args.push_back("--in-place");
  if (options->quiet)
    args.push_back("--quiet");
  return args;
}

/* The batch: every check of the options first, then a process a file. */
static int batch_start(const Options *options, const char *argv0, const std::string &plug_in) {
  gint32 mode;
  // Needed only for the check. The numbers are not read afterwards: each file's run gets the
  // selection as text and parses it again.
  gint rect[4];
  std::string message;
  if (!options_check(options, &mode, rect, &message))
    return usage_error(message);
  if (options->trace)
    return usage_error("--trace writes one call's trace; it is not for a batch (-o DIR)");
  if (options->jobs < 0)
    return usage_error("-j is 1 or more, not " + std::to_string(options->jobs));
  gint file_count = options->files ? (gint)g_strv_length(options->files) : 0;
  if (file_count == 0)
    return usage_error("-o DIR needs at least one INPUT (see --help)");
  // Comes after the last refusal, so a command line that is turned down prints its error alone.
  values_warn(options);

  BatchPlan plan;
  plan.argv0 = argv0;
  plan.dir = options->output_dir;
  plan.format = options->format;
  plan.jobs = options->jobs > 0 ? options->jobs : g_get_num_processors();
  plan.quiet = options->quiet;
  plan.in_place = options->in_place;
  const char *seed = options->seed ? options->seed : getenv("TONEJOLT_SEED");
  // Kept apart from the number because 0 is a seed like any other: "0" gives seeded with seed 0,
  // and an empty variable gives not seeded.
  plan.seeded = seed && *seed;
  // The text has passed seed_parses in options_check, so this conversion can neither overflow nor
  // stop early.
  plan.seed = plan.seeded ? g_ascii_strtoll(seed, NULL, 10) : 0;
  for (gint i = 0; i < file_count; i++)
    plan.inputs.push_back(options->files[i]);
  plan.file_options = batch_file_options(options, plug_in);
  return batch_run(&plan);
}

int main(int argc, char *argv[]) {
  // Set before the parse, which writes only the options it meets. The help texts in entries state
  // the same defaults, so a change here needs one there.
  command_line.values[0] = 2;
  command_line.values[1] = 3;
  command_line.values[2] = 10;
  command_line.values[3] = 10;
  // 0 is a real descriptor, so the zero that static storage starts with could not mean none.
  command_line.progress_fd = -1;
  std::string message;
  if (!options_parse(&argc, &argv, &message))
    return usage_error(message);
  const Options *options = &command_line;
  std::string plug_in, missing;
  int status;
  // The path is looked up first for every form, but a missing plug-in does not stop --version.
  // --version and --query also win over -o: with either of them the batch is not started.
  if (!plug_in_path(options->plug_in, argv[0], &plug_in, &missing) && !options->version)
    status = usage_error(missing);
  else if (options->output_dir && !options->version && !options->query)
    status = batch_start(options, argv[0], plug_in);
  else
    status = single_file_start(options, plug_in);
  options_free(&command_line);
  return status;
}
