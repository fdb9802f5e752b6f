/* The command line's options: the record GLib's parser fills, the checks
 * of what they mean before anything is read, and the options a batch
 * passes on to each of its files' runs. */
#ifndef TONEJOLT_HOST_CLI_OPTIONS_H
#define TONEJOLT_HOST_CLI_OPTIONS_H

#include <string>
#include <vector>

#include <glib.h>

/* An integer option and whether it came on the command line: the ranges
 * are checked only for what was given. */
typedef struct {
  gint32 value;
  gboolean given;
} IntOption;

/* The command line's options, as GLib's parser fills them. */
typedef struct {
  gchar *mode;
  gint32 values[4];  /* holdness, hue, saturation, value */
  gboolean given[4]; /* each of values came on the command line */
  gchar *select, *ellipse;
  gchar *store, *trace, *plug_in;
  IntOption timeout; /* seconds */
  gboolean quiet, query, version;
  gboolean view;
  gboolean rgb, accept_damaged, strip;
  gboolean in_place; /* OUTPUT may be INPUT */
  IntOption quality;
  gboolean flatten; /* onto background, where OUTPUT has no alpha */
  guint8 background[3];
  gchar *format;
  gboolean force; /* image data even to a terminal */
  gchar *seed;
  gchar *output_dir; /* -o: a batch */
  IntOption jobs;
  IntOption page;        /* the one page of INPUT to take, from 1 */
  gchar *max_pixels;     /* refuse an image of more pixels; NULL: TONEJOLT_MAX_PIXELS */
  gint progress_fd;      /* a batch's file: where its progress goes; -1 none */
  gboolean batch_member; /* a batch's file: the batch has warned already */
  gchar **files;
} Options;

/* Parses the command line into the one record of options, its defaults
 * first; FALSE, with a message, on a usage GLib's parser refuses. The
 * record is the parser's until options_free. */
gboolean options_parse(int *argc, char ***argv, const Options **options, std::string *message);
void options_free(void);

/* What the options mean, checked before anything is read: the run mode,
 * the selection's rectangle, every number against its range. FALSE, with
 * the usage error in message. */
gboolean options_check(const Options *options, gint32 *mode, gint *rect, std::string *message);

/* The most pixels an image may have, from --max-pixels, else from
 * TONEJOLT_MAX_PIXELS; 0 where neither is given (the image folder's
 * default then holds). Call after options_check has passed them. */
guint64 options_max_pixels(const Options *options);

/* Says a warning for each value outside what the procedure registers. */
void options_values_warn(const Options *options);

/* The options each file's run of a batch gets: every one that shapes it,
 * with plug_in named as a path that holds from any folder. */
std::vector<std::string> options_for_batch_file(const Options *options, const std::string &plug_in);

#endif
