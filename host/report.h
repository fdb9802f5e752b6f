/* What the host tells the person who ran it: one-line messages on stderr,
 * the exit statuses every mode answers, and the terminal's progress line
 * (or, for a batch's file, progress records to its parent). */
#ifndef TONEJOLT_HOST_REPORT_H
#define TONEJOLT_HOST_REPORT_H

#include <string>

#include <glib.h>

/* ---- Exit statuses ---- */

/* What tonejolt answers, whatever the mode; a batch answers the highest of
 * its files' (128 + N for a file ended by signal N). */
typedef enum {
  exit_success = 0,     /* OUTPUT written, or the query, the version, the window done */
  exit_failed_call = 1, /* the call ran and did not succeed: OUTPUT not written */
  exit_usage = 2,       /* refused before the call, or a file not read or not written */
  exit_not_written = 3  /* OUTPUT may not be written (permissions), or its write failed */
} ExitStatus;

/* ---- Messages ---- */

/* Says message on stderr as one line, "tonejolt: " before it, after taking
 * away a progress line that is showing. A message about a file starts with
 * the file's name and a colon: "tonejolt: FILE: what happened". */
void say(const std::string &message);

/* Says message as say() does and answers exit_usage: a refusal's one line. */
ExitStatus usage_error(const std::string &message);

/* ---- Progress ---- */

/* Progress goes to stderr only when enabled and stderr is a terminal: one
 * line, never wider than the terminal (re-read when it is resized). */
void progress_enable(gboolean enabled);
/* Sends progress to fd instead, one record a line, "PERCENT STAGE\n", for a
 * batch's parent to show; stops at the first failed write. */
void progress_report_to(int fd);

/* A run's progress: reading, the plug-in's pass, writing, of the file named. */
typedef enum { PROGRESS_READING, PROGRESS_PASS, PROGRESS_WRITING } ProgressStage;
void progress_file(const char *name);
void progress_stage(ProgressStage stage);
/* Removes a progress line that is showing. */
void progress_finish(void);

/* The plug-in's pass, as its progress calls tell it: begun in its own words
 * (shown at none done), and come to fraction (0 to 1) of its pixels. */
void progress_pass_text(const std::string &text);
void progress_pass_fraction(double fraction);

/* Draws text as the one progress line, cut to the terminal's width; and
 * removes it, as before a message on stderr. Only where progress shows. */
void progress_line(const std::string &text);
void progress_clear(void);

#endif
