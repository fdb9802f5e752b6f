/* What the command line's options mean, checked before anything is read:
 * the run mode, the selection, each number against its range in the table
 * of options; the values' warnings, with how long a holdness far above
 * the dialog's will take; and each batch file's options, made from the
 * table. */
#include <stdlib.h>
#include <string.h>

#include "host/call/call.h"
#include "host/io/io.h"
#include "host/report/report.h"
#include "host/cli/options.h"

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

/* The refusal of the first integer given outside the range it must be in;
 * "" for none. */
static std::string range_refusal(const Options *options) {
  for (size_t i = 0; i < option_count; i++) {
    const OptionRow &row = option_rows[i];
    gint32 n = row.kind == OPTION_INT ? option_int(options, row) : 0;
    if (row.range != RANGE_REFUSED || !option_given(options, row) ||
        (n >= row.least && n <= row.most))
      continue;
    return option_shown(row) + " is " + option_range_said(row) + ", not " + std::to_string(n);
  }
  return "";
}

gboolean options_check(const Options *options, RunRequest *run, std::string *message) {
  *run = options->run;
  run->mode = RUN_NONINTERACTIVE;
  if (options->mode && !parse_mode(options->mode, &run->mode)) {
    *message = std::string("unknown mode \"") + options->mode +
               "\": use interactive, noninteractive, last-values or an integer";
    return FALSE;
  }
  /* Only the non-interactive call takes the four values; in another mode
   * they would be dropped without a word. */
  for (size_t i = 0; i < option_count && run->mode != RUN_NONINTERACTIVE; i++)
    if (option_rows[i].range == RANGE_WARNED && option_given(options, option_rows[i])) {
      *message = option_shown(option_rows[i]) +
                 " is taken only in the noninteractive mode, not in the mode " + options->mode;
      return FALSE;
    }
  const char *selection_text = options->select ? options->select : options->ellipse;
  run->selection = options->select    ? SELECTION_RECT
                   : options->ellipse ? SELECTION_ELLIPSE
                                      : SELECTION_NONE;
  run->selection_text = selection_text;
  const char *seed = getenv("TONEJOLT_SEED");
  const char *max_pixels = getenv("TONEJOLT_MAX_PIXELS");
  std::string out_of_range;
  guint64 count;
  if (options->select && options->ellipse)
    *message = "give either --select or --ellipse, not both";
  else if (selection_text && !parse_rect(selection_text, run->rect))
    *message = std::string("a selection is X,Y,W,H with W and H not negative, not \"") +
               selection_text + "\"";
  else if (!(out_of_range = range_refusal(options)).empty())
    *message = out_of_range;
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
  else {
    run->load.max_pixels = options_max_pixels(options);
    /* A limit the user did not type names where it came from. */
    if (!options->max_pixels && run->load.max_pixels)
      run->load.max_pixels_from = "TONEJOLT_MAX_PIXELS";
    return TRUE;
  }
  return FALSE;
}

/* Values outside what the procedure registers are passed on (a script may
 * mean them), but not in silence. */
void options_values_warn(const Options *options) {
  for (size_t i = 0; i < option_count; i++) {
    const OptionRow &row = option_rows[i];
    gint32 n = row.kind == OPTION_INT ? option_int(options, row) : 0;
    if (row.range != RANGE_WARNED || (n >= row.least && n <= row.most))
      continue;
    std::string range = row.most == G_MAXINT32 ? "is below " + std::to_string(row.least)
                                               : "is outside " + std::to_string(row.least) +
                                                     " to " + std::to_string(row.most);
    /* A negative distance fails every pixel's round trip on its axis. */
    gboolean distance = row.least == 0;
    warn(option_shown(row) + " " + std::to_string(n) + " " + range +
         ", what plug_in_tonejolt registers; passed on as given" +
         (distance && n < 0 ? ", so every pixel will keep its colour" : ""));
  }
}

/* A draw of the pass on one core, measured at holdness 4000 on 15 cores
 * (0.8 ns a draw for the machine): beyond 16 draws the pass takes them
 * one by one, so their count is the whole of the time. */
static const double draw_seconds = 12e-9;

/* "under a second", "about 2 s", "about 5 minutes", "about 3 hours". */
static std::string duration_said(double seconds) {
  if (seconds < 0.5)
    return "under a second";
  if (seconds < 120)
    return "about " + std::to_string((long long)(seconds + 0.5)) + " s";
  if (seconds < 7200)
    return "about " + std::to_string((long long)(seconds / 60 + 0.5)) + " minutes";
  return "about " + std::to_string((long long)(seconds / 3600 + 0.5)) + " hours";
}

void options_draws_warn(const RunRequest *run, guint64 pixels, const std::string &name) {
  gint32 holdness = run->values[0];
  gint axes = (run->values[1] > 0) + (run->values[2] > 0) + (run->values[3] > 0);
  if (run->mode != RUN_NONINTERACTIVE || holdness <= draws_warned || axes == 0)
    return;
  double seconds = (double)pixels * axes * holdness * draw_seconds / MAX(host_cores_usable(), 1);
  warn(name + ": --holdness " + std::to_string(holdness) +
       " is far above the dialog's 1 to 8: each pixel takes " + std::to_string(holdness) +
       " draws per axis, on " + std::to_string(axes) + (axes == 1 ? " axis" : " axes") +
       "; expect " + duration_said(seconds) + " for its " + std::to_string(pixels) + " pixels");
}

/* Each file's run gets every option that shapes it; the batch's own stay. */
std::vector<std::string> options_for_batch_file(const Options *options,
                                                const std::string &plug_in) {
  std::vector<std::string> args;
  for (size_t i = 0; i < option_count; i++) {
    const OptionRow &row = option_rows[i];
    std::string name = std::string("--") + row.name;
    const void *field = option_field(options, row);
    if (row.batch == BATCH_PLUG_IN) {
      gchar *canonical = g_canonicalize_filename(plug_in.c_str(), NULL);
      args.insert(args.end(), { name, canonical });
      g_free(canonical);
    }
    if (row.batch != BATCH_AS_GIVEN)
      continue;
    if (row.kind == OPTION_INT && option_given(options, row))
      args.insert(args.end(), { name, std::to_string(option_int(options, row)) });
    else if ((row.kind == OPTION_TEXT || row.kind == OPTION_PATH) && *(gchar *const *)field)
      args.insert(args.end(), { name, *(gchar *const *)field });
    else if (row.kind == OPTION_FLAG && *(const gboolean *)field)
      args.push_back(name);
    else if (row.kind == OPTION_COLOUR && *(const gboolean *)field) {
      const guint8 *rgb = options->run.save.background;
      char colour[16];
      snprintf(colour, sizeof colour, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
      args.push_back(name + "=" + colour);
    }
  }
  return args;
}
