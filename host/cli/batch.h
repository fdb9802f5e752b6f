/* A batch: many files, each run by its own process of the host in the
 * single-file form, some at a time, with one progress line and one summary
 * for all of them. */
#ifndef TONEJOLT_HOST_CLI_BATCH_H
#define TONEJOLT_HOST_CLI_BATCH_H

#include <string>
#include <vector>

#include <sys/types.h>

#include <glib.h>

typedef struct {
  const char *argv0;  /* the host's own name, for each file's run */
  const char *dir;    /* where the outputs go, made when missing; NULL: in place */
  const char *format; /* an extension in place of each input's, [options] after it; or NULL */
  gint jobs;          /* files at a time, 1 or more */
  gboolean quiet;     /* no progress line */
  gboolean in_place;  /* an OUTPUT may be its own INPUT */
  gboolean seeded;    /* seed holds the batch's seed */
  gint64 seed;        /* each file's seed is made from it and the name */
  std::vector<std::string> inputs;       /* as given */
  std::vector<std::string> file_options; /* for every file's run, before INPUT OUTPUT */
} BatchPlan;

/* The output of input in dir: its own name, with format's extension in
 * place of its own where format is not NULL (its brackets left out); input
 * itself where dir is NULL. */
std::string batch_output_name(const char *dir, const std::string &input, const char *format);

/* The seed of one file of a batch under seed: the same for the same name
 * (the input's file name, without its folder), far apart for names that
 * differ. */
gint64 batch_file_seed(gint64 seed, const std::string &input);

/* Runs the batch: refuses, before anything runs, a format it cannot write
 * (or save options in its brackets that a file's OUTPUT cannot take) and
 * inputs that cannot be files of it (standard input, two that would write
 * one OUTPUT or, with no dir, one file by two names, an OUTPUT that is an
 * INPUT: unless in_place, any; with it, another file's); then runs every
 * file, one failure not stopping the others, each run ending with the
 * batch if it dies, and ends with one line saying what was written and
 * which failed, each with its exit status; folders it made and left empty
 * are removed. Answers the exit status: 0 when every file was written,
 * else the highest of any file's (128 + N for one ended by signal N). On
 * SIGINT, SIGTERM or SIGHUP it stops the files running, starts no more,
 * and ends by the same signal. */
int batch_run(const BatchPlan *plan);

/* ---- One file's run (batch_file.cpp) ---- */

typedef struct {
  std::string input, output, name; /* name: as shown */
  std::string written;             /* output with the format's brackets: the file's OUTPUT */
  pid_t pid;                       /* while running */
  int err_fd, progress_fd;         /* read ends; -1 when closed */
  std::string err_held;            /* a message line not yet ended */
  std::string progress_held;       /* a progress record not yet ended */
  std::string progress;            /* as shown: "45%" */
  gboolean started, ended, stopped;
  int status; /* its exit status once ended; 128 + N when ended by signal N */
} BatchFile;

/* Starts the file's run: the host itself, its stderr and (when report) its
 * progress on pipes to us. FALSE after saying why it could not. */
gboolean batch_file_start(const BatchPlan *plan, BatchFile *file, gboolean report);
/* Takes what the file's pipes hold: its message lines said, its progress
 * kept; each pipe closed at its end (or, with at_end, once empty). */
void batch_file_drain(BatchFile *file, gboolean at_end);

#endif
