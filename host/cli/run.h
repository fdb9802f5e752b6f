/* One run of the single-file form: read INPUT, call the procedure on it in
 * the plug-in's own process, write OUTPUT, and answer the exit status. The
 * command line has checked every option before it asks for one. */
#ifndef TONEJOLT_HOST_CLI_RUN_H
#define TONEJOLT_HOST_CLI_RUN_H

#include <string>

#include "host/image/image.h"
#include "host/call/call.h"
#include "host/report/report.h"

/* What the command line asks of the run, its options already checked. */
typedef struct {
  const char *input, *output; /* "-": standard input, standard output */
  gint32 mode;                /* the run mode, parameter 0 */
  gint32 values[4];           /* holdness, hue, saturation, value: parameters 3 to 6 */
  SelectionKind selection;
  gint rect[4];               /* x, y, w, h of the selection, when there is one */
  const char *selection_text; /* the selection as given, for a warning; or NULL */
  const char *store;          /* the store file; NULL for the default */
  gint timeout;               /* seconds; 0 for none */
  gint page;                  /* the one page to take, from 1; 0: every page */
  LoadOptions load;
  SaveOptions save;
  gboolean force;    /* image data to standard output even when it is a terminal */
  gboolean in_place; /* OUTPUT may be INPUT: read whole first, then replaced */
  gboolean quiet;    /* no progress line */
  gint progress_fd;  /* a batch's file: its progress records go here; -1 none */
} RunRequest;

/* Runs the call on request's INPUT with the plug-in executable plug_in,
 * saying on stderr what went wrong, if anything. Answers exit_success when
 * OUTPUT was written; exit_failed_call when the procedure cannot take the
 * image (CMYK), the plug-in did not register or take the call, or the call
 * did not answer or did not succeed; exit_usage when INPUT could not be
 * read or OUTPUT is refused before the read (OUTPUT is INPUT without
 * in_place); exit_write_failed when OUTPUT is a file this user may not
 * write, or OUTPUT or the trace could not be written. Nothing is left at OUTPUT unless it
 * succeeded. */
int single_file_run(const RunRequest *request, const std::string &plug_in);

#endif
