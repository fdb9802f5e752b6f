/* The command line's options: the record GLib's parser fills, one run's
 * request the most of it, the checks of what they mean before anything is
 * read, and the options a batch passes on to each of its files' runs. */
#ifndef TONEJOLT_HOST_CLI_OPTIONS_H
#define TONEJOLT_HOST_CLI_OPTIONS_H

#include <string>
#include <vector>

#include <glib.h>

#include "host/cli/run.h"

/* The command line's options, as GLib's parser fills them from the one
 * table of options in options.cpp. */
typedef struct {
  RunRequest run; /* what shapes one file's run, as given; options_check adds the rest */
  gchar *mode;
  gchar *select, *ellipse;
  gchar *trace, *plug_in;
  gboolean query, version, view;
  gchar *seed;
  gchar *output_dir;   /* -o: a batch */
  gint32 jobs;         /* a batch's files at a time; 0 when not given */
  gchar *max_pixels;   /* refuse an image of more pixels; NULL: TONEJOLT_MAX_PIXELS */
  gint32 batch_member; /* a batch's file, run beside this many at a time (0: none): the
                        * batch has warned already */
  gchar **files;
  guint64 given; /* a bit for each option of the table that came on the command line */
} Options;

/* Parses the command line into the one record of options, its defaults
 * first; FALSE, with a message, on a usage GLib's parser refuses. The
 * record is the parser's until options_free. */
gboolean options_parse(int *argc, char ***argv, const Options **options, std::string *message);
void options_free(void);

/* ---- Parsing (options.cpp) ---- */

/* The most pixels an image may have, from --max-pixels, else from
 * TONEJOLT_MAX_PIXELS; 0 where neither is given (the image folder's
 * default then holds). Once options_check has passed them. */
guint64 options_max_pixels(const Options *options);

/* What the options mean, checked before anything is read: the run mode,
 * the selection's rectangle, every number against its range. TRUE with
 * the run they ask for in *run, its INPUT and OUTPUT still to be set;
 * FALSE, with the usage error in message. */
gboolean options_check(const Options *options, RunRequest *run, std::string *message);

/* ---- The table of options (options.cpp), for their checks ---- */

typedef enum {
  OPTION_FLAG,   /* a gboolean, TRUE when given */
  OPTION_TEXT,   /* a gchar *, owned */
  OPTION_PATH,   /* a gchar * in the file system's encoding, owned */
  OPTION_INT,    /* a gint32, its range checked or warned of where given */
  OPTION_COLOUR, /* --flatten: the flag and the background in the run's save options */
  OPTION_FD,     /* a gint, hidden: a batch's file's descriptor */
} OptionKind;

/* What an integer's range means when a value is outside it. */
typedef enum {
  RANGE_NONE,
  RANGE_REFUSED, /* a usage error */
  RANGE_WARNED,  /* outside what the procedure registers: passed on, said */
} OptionRange;

/* What a batch's file gets of the option. */
typedef enum {
  BATCH_KEPT,     /* the batch's own: not passed on */
  BATCH_AS_GIVEN, /* passed on where given */
  BATCH_PLUG_IN,  /* the plug-in the batch found, always */
} OptionBatch;

/* One option: its names and help as --help shows them, where the parser
 * puts it in command_line, its range and what a batch passes on. */
typedef struct {
  const char *name;
  char short_name;
  gint flags; /* GOptionFlags */
  OptionKind kind;
  size_t at; /* the field's offset in Options */
  const char *help, *arg;
  OptionRange range;
  gint32 least, most; /* the range; most G_MAXINT32: none above */
  const char *unit;   /* after the range in a refusal; "" for none */
  OptionBatch batch;
} OptionRow;

/* Every option, in the order --help lists them, and how many. */
extern const OptionRow option_rows[];
extern const size_t option_count;

/* Where the parser puts the row's option in options. Can't fail. */
void *option_field(Options *options, const OptionRow &row);
const void *option_field(const Options *options, const OptionRow &row);
/* The row's integer in options. */
gint32 option_int(const Options *options, const OptionRow &row);
/* Whether the row's option came on the command line. */
gboolean option_given(const Options *options, const OptionRow &row);
/* The option as messages name it: by its short name where it has one. */
std::string option_shown(const OptionRow &row);
/* The row's range as a refusal says it: "1 to 100", "1 or more seconds". */
std::string option_range_said(const OptionRow &row);
/* A signed 32-bit integer and nothing else into *out; FALSE for another text. */
gboolean parse_int32(const char *text, gint32 *out);

/* ---- What they mean (option_checks.cpp) ---- */

/* Says a warning for each value outside what the procedure registers. */
void options_values_warn(const Options *options);

/* The holdness over which a run is told how long its draws will take. */
enum { draws_warned = 255 };

/* Says, for a holdness over draws_warned, how many draws each of the
 * image's pixels takes and about how long they will take, the image called
 * name. */
void options_draws_warn(const RunRequest *run, guint64 pixels, const std::string &name);

/* The options each file's run of a batch gets: every one that shapes it,
 * with plug_in named as a path that holds from any folder. */
std::vector<std::string> options_for_batch_file(const Options *options, const std::string &plug_in);

#endif
