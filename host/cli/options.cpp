/* The command line's options: the one table of them, which gives GLib's
 * entries, the ranges option_checks.cpp checks and what a batch passes on
 * to each file's run, with the summary and the exit statuses --help shows. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "host/exit_status_help.h"
#include "host/image/image.h"
#include "host/cli/options.h"

/* The parser's table writes into this one record. */
static Options command_line;

/* A signed 32-bit integer and nothing else. */
gboolean parse_int32(const char *text, gint32 *out) {
  // An empty text has to be refused here: strtoll would give 0 for it with end on the terminator,
  // and "--hue=" would pass as 0.
  if (!text || !*text)
    return FALSE;
  char *end = NULL;
  // strtoll sets errno on overflow but never clears it, so an error left by an earlier call would
  // otherwise refuse a good number.
  errno = 0;
  long long n = strtoll(text, &end, 10);
  // The range test is needed beside errno, because 3000000000 fits a long long and not a gint32.
  // The end test refuses "12px", and "0x10" too, since base 10 stops at the x. On a refusal *out
  // keeps what it held.
  if (errno != 0 || *end != '\0' || n < G_MININT32 || n > G_MAXINT32)
    return FALSE;
  *out = (gint32)n;
  return TRUE;
}

static gboolean int_option(const gchar *name, const gchar *text, gpointer, GError **error);
static gboolean flatten_option(const gchar *, const gchar *text, gpointer, GError **error);

// An offset rather than an address, so that one constant table serves both the parser's own record
// and an Options that a caller passes in; option_field adds the two.
#define AT(field) offsetof(Options, field)
// Fills four columns of a row at once: the kind of range, its least, its most and the unit.
#define NO_RANGE RANGE_NONE, 0, 0, ""

/* Every option, in the order --help lists them. Adding one is a row here
 * and its field in Options (or in the run's request). */
const OptionRow option_rows[] = {
  { "mode", 0, 0, OPTION_TEXT, AT(mode),
    "interactive, noninteractive, last-values or a raw run mode (default noninteractive)", "M",
    NO_RANGE, BATCH_AS_GIVEN },
  { "holdness", 0, 0, OPTION_INT, AT(run.values[0]), "parameter 3, 1 and above (default 2)", "N",
    RANGE_WARNED, 1, G_MAXINT32, "", BATCH_AS_GIVEN },
  { "hue", 0, 0, OPTION_INT, AT(run.values[1]), "parameter 4, hue distance, 0 to 255 (default 3)",
    "N", RANGE_WARNED, 0, 255, "", BATCH_AS_GIVEN },
  { "saturation", 0, 0, OPTION_INT, AT(run.values[2]),
    "parameter 5, saturation distance, 0 to 255 (default 10)", "N", RANGE_WARNED, 0, 255, "",
    BATCH_AS_GIVEN },
  { "value", 0, 0, OPTION_INT, AT(run.values[3]),
    "parameter 6, value distance, 0 to 255 (default 10)", "N", RANGE_WARNED, 0, 255, "",
    BATCH_AS_GIVEN },
  { "seed", 0, 0, OPTION_TEXT, AT(seed),
    "the same noise for the same input every time (default: TONEJOLT_SEED, else none)", "N",
    NO_RANGE, BATCH_KEPT },
  { "output-dir", 'o', 0, OPTION_PATH, AT(output_dir),
    "a batch: write each INPUT to DIR under its own name", "DIR", NO_RANGE, BATCH_KEPT },
  { "jobs", 'j', 0, OPTION_INT, AT(jobs),
    "a batch's files at a time, 1 or more (default: the number of cores)", "N", RANGE_REFUSED, 1,
    G_MAXINT32, "", BATCH_KEPT },
  { "page", 0, 0, OPTION_INT, AT(run.page),
    "only page N (from 1) of a file of several pages or frames (default: every page)", "N",
    RANGE_REFUSED, 1, G_MAXINT32, "", BATCH_AS_GIVEN },
  { "max-pixels", 0, 0, OPTION_TEXT, AT(max_pixels),
    "refuse an image of more pixels, before its memory is taken (default: TONEJOLT_MAX_PIXELS, "
    "else what available memory holds for the image and its shadow)",
    "N", NO_RANGE, BATCH_AS_GIVEN },
  { "select", 0, 0, OPTION_TEXT, AT(select),
    "a rectangular selection, in pixels of the picture as shown (turned upright as its orientation "
    "says)",
    "X,Y,W,H", NO_RANGE, BATCH_AS_GIVEN },
  { "ellipse", 0, 0, OPTION_TEXT, AT(ellipse), "an elliptical selection inside that rectangle",
    "X,Y,W,H", NO_RANGE, BATCH_AS_GIVEN },
  { "store", 0, 0, OPTION_PATH, AT(run.store),
    "the procedure-data store (default under $XDG_STATE_HOME/tonejolt)", "FILE", NO_RANGE,
    BATCH_AS_GIVEN },
  { "trace", 0, 0, OPTION_PATH, AT(trace), "every plug-in interface call, one JSON object a line",
    "FILE", NO_RANGE, BATCH_KEPT },
  { "rgb", 0, 0, OPTION_FLAG, AT(run.load.to_rgb),
    "convert a grey or CMYK image to RGB before the call", NULL, NO_RANGE, BATCH_AS_GIVEN },
  { "accept-damaged", 0, 0, OPTION_FLAG, AT(run.load.accept_damaged),
    "take what can be read of a damaged file", NULL, NO_RANGE, BATCH_AS_GIVEN },
  { "quality", 0, 0, OPTION_INT, AT(run.save.quality),
    "quality of a lossy OUTPUT, 1 to 100 (default: the input JPEG's, else 92)", "N", RANGE_REFUSED,
    1, 100, "", BATCH_AS_GIVEN },
  /* A batch names each file's OUTPUT in the format instead. */
  { "format", 0, 0, OPTION_TEXT, AT(run.save.format),
    "OUTPUT's format when it is - or has no image extension (else it must agree), a batch's "
    "in place of each input's, save options in brackets after it (default: the input's), e.g. "
    "png, jpg, tif, webp, 'webp[lossless]'",
    "FMT", NO_RANGE, BATCH_KEPT },
  { "flatten", 0, G_OPTION_FLAG_OPTIONAL_ARG, OPTION_COLOUR, AT(run.save.flatten),
    "put an image with alpha on COLOUR (#rrggbb, white or black; default white), given as "
    "--flatten=COLOUR or as the next word, for an OUTPUT that has no alpha (jpg, ppm)",
    "[COLOUR]", NO_RANGE, BATCH_AS_GIVEN },
  /* A batch's files write files, never standard output. */
  { "force", 0, 0, OPTION_FLAG, AT(run.force),
    "write image data to standard output even when it is a terminal", NULL, NO_RANGE, BATCH_KEPT },
  { "strip", 0, 0, OPTION_FLAG, AT(run.save.strip),
    "write none of the input's metadata (EXIF, ICC, XMP, IPTC, text)", NULL, NO_RANGE,
    BATCH_AS_GIVEN },
  { "in-place", 0, 0, OPTION_FLAG, AT(run.in_place),
    "replace each FILE by its own result (read whole first), a batch as with -o; with -o DIR, "
    "let an OUTPUT be its own INPUT",
    NULL, NO_RANGE, BATCH_AS_GIVEN },
  { "quiet", 0, 0, OPTION_FLAG, AT(run.quiet), "no progress line and no warnings", NULL, NO_RANGE,
    BATCH_AS_GIVEN },
  { "plug-in", 0, 0, OPTION_PATH, AT(plug_in),
    "the plug-in executable (default: tonejolt-plug-in beside tonejolt, else the installed one)",
    "PATH", NO_RANGE, BATCH_PLUG_IN },
  { "timeout", 0, 0, OPTION_INT, AT(run.timeout),
    "end a non-interactive call, or a registration, that takes longer (default: none for a "
    "call, 60 for a registration)",
    "SECONDS", RANGE_REFUSED, 1, G_MAXINT32, " seconds", BATCH_AS_GIVEN },
  { "query", 0, 0, OPTION_FLAG, AT(query), "print the registration as JSON", NULL, NO_RANGE,
    BATCH_KEPT },
  { "view", 0, 0, OPTION_FLAG, AT(view), "open a window on IMAGE (or none)", NULL, NO_RANGE,
    BATCH_KEPT },
  { "version", 0, 0, OPTION_FLAG, AT(version), "print the version", NULL, NO_RANGE, BATCH_KEPT },
  { "progress-fd", 0, G_OPTION_FLAG_HIDDEN, OPTION_FD, AT(run.progress_fd), NULL, NULL, NO_RANGE,
    BATCH_KEPT },
  { "batch-member", 0, G_OPTION_FLAG_HIDDEN, OPTION_INT, AT(batch_member), NULL, "RUNS",
    RANGE_REFUSED, 1, G_MAXINT32, "", BATCH_KEPT },
};

// An enum constant, so that the count can size the entries array and be asserted on at compile
// time.
enum { rows = sizeof(option_rows) / sizeof(option_rows[0]) };
const size_t option_count = rows;
// int_option shifts a 64-bit one by the row's index, so a 65th row would have no bit to set.
static_assert(rows <= 64, "Options.given holds a bit for each option");

/* Where the parser puts the row's option. */
void *option_field(Options *options, const OptionRow &row) {
  // The offset counts bytes, hence the char pointer. Nothing checks the type: the caller casts by
  // row.kind, to gint32 for OPTION_INT, to a gchar pointer for text and paths, to gboolean for a
  // flag and for the colour, whose row points at the flatten flag.
  return (char *)options + row.at;
}
const void *option_field(const Options *options, const OptionRow &row) {
  return (const char *)options + row.at;
}

// For OPTION_INT rows only; on a text row this would read part of a pointer as a number. The loops
// in option_checks.cpp test the kind before they call it.
gint32 option_int(const Options *options, const OptionRow &row) {
  return *(const gint32 *)option_field(options, row);
}

// The row's place in the table is its bit: hue, at index 2, is bit 2. So row must be a reference
// into option_rows, never a copy. Only int_option sets these bits, so a text, path or flag row
// answers 0 even when it was given; for those the field itself has to be looked at. For an integer
// the bit tells "--holdness 2" from the default 2.
gboolean option_given(const Options *options, const OptionRow &row) {
  return (options->given >> (&row - option_rows)) & 1;
}

/* The option as messages name it: by its short name where it has one. */
std::string option_shown(const OptionRow &row) {
  return row.short_name ? std::string("-") + row.short_name : std::string("--") + row.name;
}

// Quality gives "1 to 100", jobs "1 or more" and timeout "1 or more seconds": G_MAXINT32 as the
// most stands for no upper end, and a unit in the table brings its own leading space.
std::string option_range_said(const OptionRow &row) {
  return std::to_string(row.least) +
         (row.most == G_MAXINT32 ? " or more" : " to " + std::to_string(row.most)) + row.unit;
}

/* The row of the option of that name, as the parser gives it ("-j" or
 * "--jobs"); NULL for none. */
static const OptionRow *option_row_named(const char *name) {
  // The text after "--" must equal the whole name, and a short name must be the dash and its one
  // letter with nothing behind it.
  for (const OptionRow &row : option_rows)
    if ((name[0] == '-' && name[1] == '-' && strcmp(name + 2, row.name) == 0) ||
        (row.short_name && name[0] == '-' && name[1] == row.short_name && !name[2]))
      return &row;
  return NULL;
}

/* A refusal of the parse in the host's own words, said without GLib's
 * pointer to --help; "" for none. */
static std::string parse_refusal;

/* Digits, with a sign: an integer, whatever its size. */
static gboolean integer_text(const char *text) {
  if (*text == '-' || *text == '+')
    text++;
  // Tested after the sign is passed, so that "-" or "+" alone is no integer either.
  if (!*text)
    return FALSE;
  for (; *text; text++)
    if (!g_ascii_isdigit(*text))
      return FALSE;
  return TRUE;
}

/* What the row's option takes, where text is not it. */
static std::string int_refusal(const OptionRow &row, const char *text) {
  // Three answers. "--timeout abc" takes a whole number of seconds; "--quality 99999999999" is 1
  // to 100; "--hue 99999999999" is told the 32-bit limits, because its own range only warns. A
  // number that fits 32 bits but not its row, such as "--quality 500", does not come here: it
  // parses, and range_refusal answers it later.
  std::string shown = option_shown(row);
  if (!integer_text(text))
    return shown + " takes a whole number" + (*row.unit ? std::string(" of") + row.unit : "") +
           ", not \"" + text + "\"";
  if (row.range == RANGE_REFUSED)
    return shown + " is " + option_range_said(row) + ", not " + text;
  return shown + " is a 32-bit integer, " + std::to_string(G_MININT32) + " to " +
         std::to_string(G_MAXINT32) + ", not " + text;
}

// One callback serves all the integer options. GLib passes it the option's name, and the row found
// by that name tells which field to write.
static gboolean int_option(const gchar *name, const gchar *text, gpointer, GError **error) {
  const OptionRow *row = option_row_named(name);
  if (!row)
    return FALSE;
  if (!parse_int32(text, (gint32 *)option_field(&command_line, *row))) {
    // Kept outside the GError as well, so that options_parse can tell this wording from GLib's own
    // and leave out the "(see --help)".
    parse_refusal = int_refusal(*row, text);
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s", parse_refusal.c_str());
    return FALSE;
  }
  // Set only once the value is stored. The one is widened before the shift, as a plain int would
  // run out of bits at row 31. An option given twice just overwrites its field, so the last one
  // counts.
  command_line.given |= (guint64)1 << (row - option_rows);
  return TRUE;
}

static gboolean flatten_option(const gchar *, const gchar *text, gpointer, GError **error) {
  std::string message;
  SaveOptions *save = &command_line.run.save;
  save->flatten = TRUE;
  // Both a missing value and the empty one of "--flatten=" mean white; the latter is what
  // flatten_bare_mark leaves for a bare --flatten.
  if (image_colour_parse(text && *text ? text : "white", save->background, &message))
    return TRUE;
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--flatten: %s", message.c_str());
  return FALSE;
}

/* Whether the word could be a file the command line names: one that is
 * there, or a name with a folder or an extension (an OUTPUT to come). */
static gboolean file_word(const char *word) {
  // The leading dash covers a following option as well as "-" for standard output. The disk is
  // asked last, only for a plain word such as "photo".
  return word[0] == '-' || strchr(word, '.') || strchr(word, '/') ||
         g_file_test(word, G_FILE_TEST_EXISTS);
}

/* GLib takes the word after an option whose value is optional as its value,
 * INPUT too: a --flatten that no colour follows is made --flatten=. A word
 * there that is neither a colour nor a file was meant as one: answered. */
static const char *flatten_bare_mark(int argc, char **argv) {
  // Static, because argv goes on pointing at it after the return, while GLib parses.
  static char bare[] = "--flatten=";
  guint8 rgb[3];
  std::string ignored;
  // Words after "--" are files, even one spelled --flatten, so the search ends there.
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
    // Only the bare word matches; "--flatten=COLOUR" already holds its value. Where a colour
    // follows, both words are left for GLib to join.
    if (strcmp(argv[i], "--flatten") != 0 ||
        (i + 1 < argc && image_colour_parse(argv[i + 1], rgb, &ignored)))
      continue;
    // In "--flatten in.png out.jpg" the dot makes in.png a file, so the option is rewritten below
    // and in.png stays the INPUT. A misspelt colour that names no file is returned for the message
    // instead.
    if (i + 1 < argc && !file_word(argv[i + 1]))
      return argv[i + 1];
    argv[i] = bare;
  }
  return NULL;
}

/* GLib's entries for the table, the files after them. */
static void entries_make(GOptionEntry *entries) {
  for (size_t i = 0; i < rows; i++) {
    const OptionRow &row = option_rows[i];
    // Indexed by row.kind, so the order here must follow that of the kinds; a new kind needs its
    // entry at the same place. Paths use the FILENAME type because GLib converts STRING values to
    // UTF-8, which could change a file's name.
    static const GOptionArg args[] = { G_OPTION_ARG_NONE,     G_OPTION_ARG_STRING,
                                       G_OPTION_ARG_FILENAME, G_OPTION_ARG_CALLBACK,
                                       G_OPTION_ARG_CALLBACK, G_OPTION_ARG_INT };
    // For a callback entry GLib expects the function here; for the others, the address it writes
    // the value to.
    gpointer data = row.kind == OPTION_INT      ? (gpointer)int_option
                    : row.kind == OPTION_COLOUR ? (gpointer)flatten_option
                                                : option_field(&command_line, row);
    entries[i] = { row.name, row.short_name, row.flags, args[row.kind], data, row.help, row.arg };
  }
  // Collects the words that are no option into a NULL-terminated array. With none, files stays
  // NULL, which callers test before they count.
  entries[rows] = { G_OPTION_REMAINING,  0,    0,   G_OPTION_ARG_FILENAME_ARRAY,
                    &command_line.files, NULL, NULL };
  entries[rows + 1] = { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL };
}

static const char summary[] =
    "Runs plug_in_tonejolt on INPUT and writes the result to OUTPUT: every pixel's\n"
    "colour moves by a random amount in HSV space. INPUT is any PNG, JPEG, TIFF, "
    "WebP,\nGIF, PPM, HEIF/AVIF or BMP file; OUTPUT's extension names its format, "
    "with libvips's\nsave options in brackets after it (out.jpg[Q=95]). - is "
    "standard input or output.\nThe input's metadata goes into OUTPUT unless "
    "--strip is given.\n\n"
    "With -o DIR, each INPUT is written to DIR under its own name, -j at a time,\n"
    "each in its own process; the exit status is the highest of any file's.\n"
    "With --in-place FILE..., each FILE is replaced by its own result, as in a batch.\n\n"
    "TONEJOLT_SEED=N in the environment does what --seed N does, and\n"
    "TONEJOLT_MAX_PIXELS=N what --max-pixels N does; the option wins.\n"
    "In a batch each file's seed is made from the seed and the file's name.";

gboolean options_parse(int *argc, char ***argv, const Options **options, std::string *message) {
  RunRequest *run = &command_line.run;
  // Defaults go in before the parse, which writes only the options that are given. The help texts
  // in the table repeat these four numbers, so change both together.
  run->values[0] = 2;
  run->values[1] = 3;
  run->values[2] = 10;
  run->values[3] = 10;
  // Descriptor 0 is a valid one, so the record's zero cannot stand for "none".
  run->progress_fd = -1;
  *options = &command_line;
  // Has to run before GLib sees the words: by then INPUT would already have been taken as the
  // colour.
  const char *not_colour = flatten_bare_mark(*argc, *argv);
  if (not_colour) {
    *message = std::string(not_colour) + " is not a colour (#rrggbb, white or black)";
    return FALSE;
  }
  // One entry for each row, one for the files and the empty one that ends the list.
  static GOptionEntry entries[rows + 2];
  entries_make(entries);
  GOptionContext *context =
      g_option_context_new("INPUT OUTPUT | -o DIR INPUT... | --in-place FILE...");
  g_option_context_set_summary(context, summary);
  g_option_context_set_description(context, exit_status_help);
  g_option_context_add_main_entries(context, entries, NULL);
  GError *error = NULL;
  // GLib takes the options it knows out of argv and lowers argc. For --help it prints the text and
  // exits from inside this call.
  gboolean parsed = g_option_context_parse(context, argc, argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    *message =
        parse_refusal.empty() ? std::string(error->message) + " (see --help)" : parse_refusal;
    g_error_free(error);
  }
  return parsed;
}

// Call it last: options_check copies the run's request with its pointers, not the strings, so a
// RunRequest still borrows what is freed here. The record keeps the stale pointers, so a second
// call would free them twice. Options that were not given are NULL, which g_free and g_strfreev
// ignore.
void options_free(void) {
  for (const OptionRow &row : option_rows)
    if (row.kind == OPTION_TEXT || row.kind == OPTION_PATH)
      g_free(*(gchar **)option_field(&command_line, row));
  g_strfreev(command_line.files);
}
