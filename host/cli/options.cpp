/* The command line's options: GLib's table of them, with the summary and
 * the exit statuses --help shows, and what each means, checked before
 * anything is read. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "host/exit_status_help.h"
#include "host/call/call.h"
#include "host/image/image.h"
#include "host/report/report.h"
#include "host/cli/options.h"

/* The parser's table writes into this one record. */
static Options command_line;

static const char *const value_names[4] = { "--holdness", "--hue", "--saturation", "--value" };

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

/* Where the integer option of that name (as the parser gives it: "-j" or
 * "--jobs") goes and where it is noted as given; FALSE for no such option. */
static gboolean int_option_find(const char *name, gint32 **value, gboolean **given) {
  for (gint i = 0; i < 4; i++)
    if (strcmp(name, value_names[i]) == 0) {
      *value = &command_line.values[i];
      *given = &command_line.given[i];
      return TRUE;
    }
  const struct {
    const char *name;
    IntOption *option;
  } named[] = { { "--quality", &command_line.quality },
                { "--timeout", &command_line.timeout },
                { "--jobs", &command_line.jobs },
                { "--page", &command_line.page },
                { "-j", &command_line.jobs } };
  for (const auto &entry : named)
    if (strcmp(name, entry.name) == 0) {
      *value = &entry.option->value;
      *given = &entry.option->given;
      return TRUE;
    }
  return FALSE;
}

static gboolean int_option(const gchar *name, const gchar *text, gpointer, GError **error) {
  gint32 *value;
  gboolean *given;
  if (!int_option_find(name, &value, &given))
    return FALSE;
  if (!parse_int32(text, value)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "Cannot parse integer value \u201c%s\u201d for %s", text, name);
    return FALSE;
  }
  *given = TRUE;
  return TRUE;
}

static gboolean flatten_option(const gchar *, const gchar *text, gpointer, GError **error) {
  std::string message;
  command_line.flatten = TRUE;
  if (image_colour_parse(text && *text ? text : "white", command_line.background, &message))
    return TRUE;
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--flatten: %s", message.c_str());
  return FALSE;
}

/* GLib takes the word after an option whose value is optional as its value,
 * INPUT too: a --flatten that no colour follows is made --flatten=. */
static void flatten_bare_mark(int argc, char **argv) {
  static char bare[] = "--flatten=";
  guint8 rgb[3];
  std::string ignored;
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
    if (strcmp(argv[i], "--flatten") == 0 &&
        (i + 1 == argc || !image_colour_parse(argv[i + 1], rgb, &ignored)))
      argv[i] = bare;
}

static const GOptionEntry entries[] = {
  { "mode", 0, 0, G_OPTION_ARG_STRING, &command_line.mode,
    "interactive, noninteractive, last-values or a raw run mode (default noninteractive)", "M" },
  { "holdness", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)int_option,
    "parameter 3, 1 and above (default 2)", "N" },
  { "hue", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)int_option,
    "parameter 4, hue distance, 0 to 255 (default 3)", "N" },
  { "saturation", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)int_option,
    "parameter 5, saturation distance, 0 to 255 (default 10)", "N" },
  { "value", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)int_option,
    "parameter 6, value distance, 0 to 255 (default 10)", "N" },
  { "seed", 0, 0, G_OPTION_ARG_STRING, &command_line.seed,
    "the same noise for the same input every time (default: TONEJOLT_SEED, else none)", "N" },
  { "output-dir", 'o', 0, G_OPTION_ARG_FILENAME, &command_line.output_dir,
    "a batch: write each INPUT to DIR under its own name", "DIR" },
  { "jobs", 'j', 0, G_OPTION_ARG_CALLBACK, (gpointer)int_option,
    "a batch's files at a time, 1 or more (default: the number of cores)", "N" },
  { "page", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)int_option,
    "only page N (from 1) of a file of several pages or frames (default: every page)", "N" },
  { "max-pixels", 0, 0, G_OPTION_ARG_STRING, &command_line.max_pixels,
    "refuse an image of more pixels, before its memory is taken (default: TONEJOLT_MAX_PIXELS, "
    "else what available memory holds for the image and its shadow)",
    "N" },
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
  { "quality", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)int_option,
    "quality of a lossy OUTPUT, 1 to 100 (default: the input JPEG's, else 92)", "N" },
  { "format", 0, 0, G_OPTION_ARG_STRING, &command_line.format,
    "OUTPUT's format when it is - or has no image extension (else it must agree), a batch's "
    "in place of each input's (default: the input's), e.g. png, jpg, tif, webp",
    "FMT" },
  { "flatten", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK, (gpointer)flatten_option,
    "put an image with alpha on COLOUR (#rrggbb, white or black; default white) for an OUTPUT "
    "that has no alpha (jpg, ppm)",
    "[COLOUR]" },
  { "force", 0, 0, G_OPTION_ARG_NONE, &command_line.force,
    "write image data to standard output even when it is a terminal", NULL },
  { "strip", 0, 0, G_OPTION_ARG_NONE, &command_line.strip,
    "write none of the input's metadata (EXIF, ICC, XMP, IPTC, text)", NULL },
  { "in-place", 0, 0, G_OPTION_ARG_NONE, &command_line.in_place,
    "let OUTPUT be INPUT (read whole first, then replaced); else that is refused", NULL },
  { "quiet", 0, 0, G_OPTION_ARG_NONE, &command_line.quiet, "no progress line and no warnings",
    NULL },
  { "plug-in", 0, 0, G_OPTION_ARG_FILENAME, &command_line.plug_in,
    "the plug-in executable (default: tonejolt-plug-in beside tonejolt, else the installed one)",
    "PATH" },
  { "timeout", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)int_option,
    "end a non-interactive call, or a registration, that takes longer (default: none for a "
    "call, 60 for a registration)",
    "SECONDS" },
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
    "TONEJOLT_SEED=N in the environment does what --seed N does, and\n"
    "TONEJOLT_MAX_PIXELS=N what --max-pixels N does; the option wins.\n"
    "In a batch each file's seed is made from the seed and the file's name.";

gboolean options_parse(int *argc, char ***argv, const Options **options, std::string *message) {
  command_line.values[0] = 2;
  command_line.values[1] = 3;
  command_line.values[2] = 10;
  command_line.values[3] = 10;
  command_line.progress_fd = -1;
  *options = &command_line;
  flatten_bare_mark(*argc, *argv);
  GOptionContext *context = g_option_context_new("INPUT OUTPUT | -o DIR INPUT...");
  g_option_context_set_summary(context, summary);
  g_option_context_set_description(context, exit_status_help);
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  gboolean parsed = g_option_context_parse(context, argc, argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    *message = std::string(error->message) + " (see --help)";
    g_error_free(error);
  }
  return parsed;
}

void options_free(void) {
  Options *options = &command_line;
  g_free(options->mode);
  g_free(options->select);
  g_free(options->ellipse);
  g_free(options->store);
  g_free(options->trace);
  g_free(options->format);
  g_free(options->plug_in);
  g_free(options->seed);
  g_free(options->max_pixels);
  g_free(options->output_dir);
  g_strfreev(options->files);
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

static gboolean seed_parses(const char *text) {
  gint64 seed;
  return g_ascii_string_to_signed(text, 10, G_MININT64, G_MAXINT64, &seed, NULL);
}

/* A count of pixels: 1 or more, in 64 bits. */
static gboolean pixel_count_parse(const char *text, guint64 *count) {
  return text && g_ascii_string_to_unsigned(text, 10, 1, G_MAXUINT64, count, NULL);
}

guint64 options_max_pixels(const Options *options) {
  const char *text = options->max_pixels ? options->max_pixels : getenv("TONEJOLT_MAX_PIXELS");
  guint64 count = 0;
  if (text && *text && !pixel_count_parse(text, &count))
    count = 0;
  return count;
}

gboolean options_check(const Options *options, gint32 *mode, gint *rect, std::string *message) {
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
      return FALSE;
    }
  const char *selection_text = options->select ? options->select : options->ellipse;
  const char *seed = getenv("TONEJOLT_SEED");
  const char *max_pixels = getenv("TONEJOLT_MAX_PIXELS");
  guint64 count;
  if (options->select && options->ellipse)
    *message = "give either --select or --ellipse, not both";
  else if (selection_text && !parse_rect(selection_text, rect))
    *message = std::string("a selection is X,Y,W,H with W and H not negative, not \"") +
               selection_text + "\"";
  else if (options->quality.given && (options->quality.value < 1 || options->quality.value > 100))
    *message = "--quality is 1 to 100, not " + std::to_string(options->quality.value);
  else if (options->jobs.given && options->jobs.value < 1)
    *message = "-j is 1 or more, not " + std::to_string(options->jobs.value);
  else if (options->page.given && options->page.value < 1)
    *message = "--page is 1 or more, not " + std::to_string(options->page.value);
  else if (options->timeout.given && options->timeout.value < 1)
    *message = "--timeout is 1 or more seconds, not " + std::to_string(options->timeout.value);
  else if (options->seed && !seed_parses(options->seed))
    *message = std::string("--seed must be an integer, not \"") + options->seed + "\"";
  else if (!options->seed && seed && *seed && !seed_parses(seed))
    *message = std::string("TONEJOLT_SEED must be an integer, not \"") + seed + "\"";
  else if (options->max_pixels && !pixel_count_parse(options->max_pixels, &count))
    *message = std::string("--max-pixels is a count of pixels, 1 or more, not \"") +
               options->max_pixels + "\"";
  else if (!options->max_pixels && max_pixels && *max_pixels &&
           !pixel_count_parse(max_pixels, &count))
    *message = std::string("TONEJOLT_MAX_PIXELS is a count of pixels, 1 or more, not \"") +
               max_pixels + "\"";
  else
    return TRUE;
  return FALSE;
}

/* Values outside what the procedure registers are passed on (a script may
 * mean them), but not in silence. */
void options_values_warn(const Options *options) {
  for (gint i = 0; i < 4; i++) {
    gint32 least = i == 0 ? 1 : 0;
    gint32 n = options->values[i];
    if (n < least || (i > 0 && n > 255))
      warn(std::string(value_names[i]) + " " + std::to_string(n) +
           (i == 0 ? " is below 1" : " is outside 0 to 255") +
           ", what plug_in_tonejolt registers; passed on as given");
  }
}

/* Each file's run gets every option that shapes it; the batch's own stay. */
std::vector<std::string> options_for_batch_file(const Options *options,
                                                const std::string &plug_in) {
  std::vector<std::string> args;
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
  gchar *canonical = g_canonicalize_filename(plug_in.c_str(), NULL);
  pass("--plug-in", canonical);
  g_free(canonical);
  if (options->timeout.given)
    pass("--timeout", std::to_string(options->timeout.value));
  if (options->quality.given)
    pass("--quality", std::to_string(options->quality.value));
  if (options->flatten) {
    const guint8 *rgb = options->background;
    char colour[32];
    snprintf(colour, sizeof colour, "--flatten=#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    args.push_back(colour);
  }
  if (options->page.given)
    pass("--page", std::to_string(options->page.value));
  if (options->max_pixels)
    pass("--max-pixels", options->max_pixels);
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
