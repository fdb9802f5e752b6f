/* What the host tells the person who ran it: one-line messages on stderr,
 * the exit statuses every mode answers, and the terminal's progress line
 * (or, for a batch's file, progress records to its parent). */
#ifndef TONEJOLT_HOST_REPORT_REPORT_H
#define TONEJOLT_HOST_REPORT_REPORT_H

#include <string>

#include <glib.h>

/* ---- Exit statuses ---- */

/* What tonejolt answers, whatever the mode, as docs/exit_status.txt tells
 * the user; a batch answers the highest of its files' (128 + N for a file
 * ended by signal N). */
typedef enum {
  exit_success = 0,     /* OUTPUT written, or the query, the version, the window done */
  exit_failed_call = 1, /* the procedure refused the image or the plug-in failed: not written */
  exit_usage = 2,       /* refused before the call: a usage error or an unreadable input */
  exit_write_failed = 3 /* OUTPUT or the trace could not be written: OUTPUT as it was */
} ExitStatus;

/* ---- Messages ---- */

/* Says message on stderr as one line, "tonejolt: " before it, after taking
 * away a progress line that is showing. A message about a file starts with
 * the file's name and a colon: "tonejolt: FILE: what happened". */
void say(const std::string &message);

/* Says message as say() does and answers exit_usage: a refusal's one line. */
ExitStatus usage_error(const std::string &message);

/* Whether fd is a pipe or a socket whose reader has gone, so that a write
 * to it failed because nobody reads, as a pipeline's | head does on
 * purpose: a failure to answer with its status, not to say. */
gboolean reader_gone(int fd);

/* Says message as say() does unless the run is quiet: a warning, about a
 * run that goes on (what a file lost on the way, say), not a failure. */
void warn(const std::string &message);
/* Warns each line of lines, a warning a line. */
void warn_lines(const std::string &lines);

/* --quiet: no progress line and no warnings; failures are still said. */
void report_quiet(gboolean quiet);

/* ---- Progress ---- */

/* Progress goes to stderr only when not quiet and stderr is a terminal:
 * one line, never wider than the terminal (re-read when it is resized),
 * drawn over itself; on a terminal that says it is dumb, a plain line a
 * stage. */
/* Sends progress to fd instead, one record a line, "PERCENT STAGE\n", for a
 * batch's parent to show; stops at the first failed write. */
void progress_report_to(int fd);
/* --quiet's part: no line at all. */
void progress_quiet(gboolean quiet);

/* A run's progress: reading, the plug-in's pass, writing, of the file named.
 * Each stage takes its share of the line by weight (any unit: the stages'
 * usual times, say); a stage that cannot tell how far it has come holds at
 * its start until the next begins. Without weights they are equal. */
typedef enum { PROGRESS_READING, PROGRESS_PASS, PROGRESS_WRITING } ProgressStage;
void progress_weights(double reading, double pass, double writing);
void progress_file(const char *name);
void progress_stage(ProgressStage stage);
/* Rows that are still decoded after the reading stage has ended (a
 * streamed input): until fraction (of data) says 1, the reading's share is
 * as far as it says; NULL when they are all read. Drawn as the line is. */
void progress_reading_by(double (*fraction)(void *), void *data);
/* The calls on several pages: the pass of the one about to run covers
 * share of the stage, after before (both fractions of it), so that the line
 * goes on from page to page. */
void progress_pass_part(double before, double share);
/* How far the writing stage has come, 0 to 1; from any thread (a
 * library's), drawn at once when called on the thread that draws. */
void progress_writing_fraction(double fraction);
/* Draws the line again as it now stands: rows still coming move it while
 * the plug-in has nothing to say (starting up, or waiting for them). */
void progress_redraw(void);
/* The run's last stage has ended: the line shows 100% and is removed. */
void progress_done(void);
/* Removes a progress line that is showing. */
void progress_finish(void);

/* The plug-in's pass, as its progress calls tell it: begun in its own words
 * (shown at none done), and come to fraction (0 to 1) of its pixels. */
void progress_pass_text(const std::string &text);
void progress_pass_fraction(double fraction);

/* Makes SIGINT, SIGTERM and SIGHUP end a progress line that is showing with
 * "interrupted" before they go on to the handler they had (or end the
 * process, as by default). Call after the other handlers are in place, on
 * the thread that draws the line. */
void progress_interrupts_install(void);

/* Draws text as the one progress line, cut to the terminal's width; on a
 * dumb terminal says plain as a line of its own, when it differs from the
 * last. progress_clear() removes the line, as before a message on stderr.
 * Only where progress shows. */
void progress_line(const std::string &text, const std::string &plain);
void progress_clear(void);

/* ---- Memory that runs out (memory.cpp) ---- */

/* Makes an allocation that fails where no code answers it (a library's
 * g_malloc, a new) end the run with the line of the image set last, exit
 * status 2 and nothing written, in place of an abort. Call once, first. */
void memory_watch_install(void);
/* What memory is taken for from now on, for the line said when it runs
 * out: the input named name (as the user gave it), then an image of width
 * x height pixels of bpp bytes made for it. Can't fail. */
void memory_input_set(const char *name);
void memory_image_set(gint width, gint height, gint bpp);
/* That line, without "tonejolt: ": the input and the image it holds. */
std::string memory_refusal(void);
/* Whether a failure's message is about memory that ran out, in our words
 * or a library's. */
gboolean message_says_memory(const std::string &message);

#endif
