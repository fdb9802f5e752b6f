/* The batch: the host runs itself once per file, in the single-file form
 * (batch_file.cpp), so that each call of the procedure has its own process
 * (and its plug-in its own), as the plug-in interface has it. Each file's
 * run tells its progress on a pipe of its own and its messages on another;
 * this process draws the one line and passes the messages on whole. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "host/cli/batch.h"
#include "host/image/image.h"
#include "host/io/io.h"
#include "host/report/report.h"

static gboolean file_running(const BatchFile &file) {
  return file.started && !file.ended;
}

static int signal_pipe[2] = { -1, -1 };

static void on_signal(int signal_number) {
  int saved_errno = errno;
  unsigned char byte = (unsigned char)signal_number;
  if (write(signal_pipe[1], &byte, 1) < 0) {
    /* Full: enough signals are waiting already. */
  }
  errno = saved_errno;
}

/* --format as its extension (without a leading dot) and the save options
 * in brackets after it ("" for none); an unclosed bracket is all extension,
 * for batch_check to refuse. */
static void format_split(const char *format, std::string *extension, std::string *brackets) {
  *extension = format[0] == '.' ? format + 1 : format;
  brackets->clear();
  size_t open = extension->find('[');
  if (open != std::string::npos && extension->back() == ']') {
    *brackets = extension->substr(open);
    extension->resize(open);
  }
}

std::string batch_output_name(const char *dir, const std::string &input, const char *format) {
  if (!dir)
    return input;
  gchar *base = g_path_get_basename(input.c_str());
  std::string name = base;
  g_free(base);
  if (format) {
    std::string extension, brackets;
    format_split(format, &extension, &brackets);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
      name.erase(dot);
    name += "." + extension;
  }
  std::string folder = dir;
  if (folder.empty() || folder.back() != '/')
    folder += "/";
  return folder + name;
}

/* The folders of dir that do not exist yet, deepest first: what the batch
 * makes, and removes again when it wrote nothing into them. */
static std::vector<std::string> folders_missing(const char *dir) {
  std::vector<std::string> missing;
  gchar *folder = g_canonicalize_filename(dir, NULL);
  struct stat info;
  while (lstat(folder, &info) != 0 && errno == ENOENT && strcmp(folder, "/") != 0) {
    missing.push_back(folder);
    gchar *parent = g_path_get_dirname(folder);
    g_free(folder);
    folder = parent;
  }
  g_free(folder);
  return missing;
}

/* The refusals that need no file to be run; FALSE after saying why. The
 * folders made for the outputs go into made. */
static gboolean batch_check(const BatchPlan *plan, const std::vector<BatchFile> &files,
                            std::vector<std::string> *made) {
  struct stat info;
  /* One refusal for the batch, not one a file. */
  std::string extension, brackets, error;
  if (plan->format)
    format_split(plan->format, &extension, &brackets);
  SaveOptions format = {};
  format.format = extension.c_str();
  if (plan->format && extension.find('[') != std::string::npos) {
    say("--format " + std::string(plan->format) + ": " + extension.substr(extension.find('[')) +
        " has no closing ]");
    return FALSE;
  }
  if (plan->format && !image_output_check("-", &format, NULL, &error)) {
    say(error);
    return FALSE;
  }
  /* The brackets as every file's OUTPUT carries them, checked on the first. */
  if (!brackets.empty() && !files.empty() &&
      !image_output_check(files[0].written.c_str(), &format, NULL, &error)) {
    say(error);
    return FALSE;
  }
  std::map<std::string, std::string> written_by;
  std::map<std::pair<dev_t, ino_t>, std::string> replaced;
  std::vector<std::string> inputs, outputs;
  for (const BatchFile &file : files) {
    if (file.input == "-") {
      say("a batch reads files, not standard input (-)");
      return FALSE;
    }
    /* In place, a FILE that is not there can only be an OUTPUT meant to
     * be made: the others are not replaced for it. */
    if (!plan->dir && stat(file.input.c_str(), &info) != 0) {
      say(file.input + ": " + g_strerror(errno) +
          " (--in-place replaces each FILE; it makes none); nothing was written");
      return FALSE;
    }
    /* In place, one file given twice, by any names, would be two runs
     * replacing it. */
    if (!plan->dir) {
      auto [at, fresh] = replaced.emplace(std::make_pair(info.st_dev, info.st_ino), file.input);
      if (!fresh) {
        say((at->second == file.input ? file.input + " is given twice"
                                      : at->second + " and " + file.input + " are one file") +
            " (--in-place replaces each FILE once); nothing was written");
        return FALSE;
      }
    }
    auto [at, fresh] = written_by.emplace(file.output, file.input);
    if (!fresh) {
      say(at->second + " and " + file.input + " would both write " + file.output +
          "; nothing was written");
      return FALSE;
    }
    inputs.push_back(file.input);
    outputs.push_back(file.output);
  }
  std::string refusal;
  if (!outputs_not_inputs(inputs, outputs, plan->in_place, &refusal)) {
    say(refusal + "; nothing was written");
    return FALSE;
  }
  if (!plan->dir)
    return TRUE;
  *made = folders_missing(plan->dir);
  errno = 0;
  if (g_mkdir_with_parents(plan->dir, 0777) != 0 || stat(plan->dir, &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    say(std::string("cannot make the folder ") + plan->dir + ": " +
        g_strerror(errno ? errno : ENOTDIR));
    return FALSE;
  }
  return TRUE;
}

static void line_draw(const std::vector<BatchFile> &files, size_t ended) {
  std::string count = std::to_string(ended) + " of " + std::to_string(files.size()) + " done";
  std::string text = count;
  const char *between = ": ";
  /* A file at 100% is written, its process only ending: the line names
   * the files still at work. */
  for (const BatchFile &file : files)
    if (file_running(file) && file.progress != "100%") {
      text += between + file.name + " " + file.progress;
      between = ", ";
    }
  progress_line(text, count);
}

static std::string names_joined(const std::vector<std::string> &names) {
  std::string joined;
  for (const std::string &name : names)
    joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

/* A batch under way: its files, how far it has come, and the signal that
 * stops it (0 while none has). */
typedef struct {
  std::vector<BatchFile> files;
  size_t next, ended; /* the first file not started; how many have ended */
  gint running;
  int stop_signal;
} BatchRun;

/* Every file of the batch, its OUTPUT named, none started. */
static std::vector<BatchFile> files_plan(const BatchPlan *plan) {
  std::vector<BatchFile> files;
  for (const std::string &input : plan->inputs) {
    BatchFile file = {};
    file.input = input;
    file.output = batch_output_name(plan->dir, input, plan->format);
    file.written = file.output;
    if (plan->format) {
      std::string extension, brackets;
      format_split(plan->format, &extension, &brackets);
      file.written += brackets;
    }
    gchar *name = g_filename_display_basename(input.c_str());
    file.name = name;
    g_free(name);
    file.err_fd = file.progress_fd = -1;
    files.push_back(file);
  }
  return files;
}

/* The stopping signals and SIGCHLD arrive on signal_pipe, so that one poll
 * waits for them and for the pipes alike; stopping signals already ignored
 * stay ignored. FALSE after saying why it could not. */
static gboolean signals_watch(void) {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    say(std::string("cannot watch for signals: ") + g_strerror(errno));
    return FALSE;
  }
  static const int watched[] = { SIGINT, SIGTERM, SIGHUP, SIGCHLD };
  for (int signal_number : watched) {
    struct sigaction action = {}, before = {};
    sigaction(signal_number, NULL, &before);
    if (before.sa_handler == SIG_IGN && signal_number != SIGCHLD)
      continue;
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, NULL);
  }
  return TRUE;
}

/* Starts files until jobs run, unless the batch is stopping; one that
 * cannot start has ended, as a file refused. */
static void files_start(const BatchPlan *plan, BatchRun *run, gboolean report) {
  while (!run->stop_signal && run->running < plan->jobs && run->next < run->files.size()) {
    BatchFile *file = &run->files[run->next++];
    if (batch_file_start(plan, file, report)) {
      run->running++;
    } else {
      file->started = file->ended = TRUE;
      file->status = exit_usage;
      run->ended++;
    }
  }
}

/* Waits until a signal comes or a running file's pipe has something. */
static void files_wait(BatchRun *run) {
  std::vector<struct pollfd> waits = { { signal_pipe[0], POLLIN, 0 } };
  for (BatchFile &file : run->files)
    if (file_running(file)) {
      if (file.err_fd >= 0)
        waits.push_back({ file.err_fd, POLLIN, 0 });
      if (file.progress_fd >= 0)
        waits.push_back({ file.progress_fd, POLLIN, 0 });
    }
  /* A resized terminal interrupts the wait; the line is drawn anew. */
  if (poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) {
    say(std::string("cannot wait for the files' runs: ") + g_strerror(errno));
    run->stop_signal = SIGTERM;
  }
}

/* The first stopping signal stops every file running. */
static void signals_take(BatchRun *run) {
  unsigned char byte;
  while (read(signal_pipe[0], &byte, 1) == 1) {
    if (byte == SIGCHLD || run->stop_signal)
      continue;
    run->stop_signal = byte;
    for (BatchFile &file : run->files)
      if (file_running(file)) {
        kill(file.pid, SIGTERM);
        file.stopped = TRUE;
      }
  }
}

/* Ends the files whose runs have ended, with their exit statuses. */
static void files_reap(BatchRun *run) {
  int status;
  pid_t done;
  while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
    for (BatchFile &file : run->files) {
      if (!file_running(file) || file.pid != done)
        continue;
      /* What it wrote before it ended is all in the pipes now; a plug-in
       * that outlives it does not keep us waiting. */
      batch_file_drain(&file, TRUE);
      file.ended = TRUE;
      file.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      run->running--;
      run->ended++;
    }
  }
}

/* Says the one line of what was written, failed, stopped and not started
 * (in a quiet batch only when one failed or it was stopped); answers the
 * highest exit status of any file that ended. */
static int summary_say(const BatchPlan *plan, const BatchRun *run) {
  std::vector<std::string> failed, stopped;
  size_t written = 0;
  int worst = 0;
  for (const BatchFile &file : run->files) {
    if (file.ended && file.status == 0)
      written++;
    else if (file.stopped)
      stopped.push_back(file.input);
    else if (file.ended)
      failed.push_back(file.input + " (exit " + std::to_string(file.status) + ")");
    if (file.ended)
      worst = MAX(worst, file.status);
  }
  size_t count = run->files.size();
  std::string summary = std::to_string(written) + " of " + std::to_string(count) +
                        (plan->dir ? std::string(" written to ") + plan->dir : " replaced");
  if (!failed.empty())
    summary += "; failed: " + names_joined(failed);
  if (run->stop_signal) {
    summary = "interrupted; " + summary;
    if (!stopped.empty())
      summary += "; stopped: " + names_joined(stopped);
    if (run->next < count)
      summary += "; not started: " + std::to_string(count - run->next);
  }
  if (!plan->quiet || !failed.empty() || run->stop_signal)
    say(summary);
  return worst;
}

int batch_run(const BatchPlan *plan) {
  BatchRun run = {};
  run.files = files_plan(plan);
  std::vector<std::string> made;
  if (!signals_watch() || !batch_check(plan, run.files, &made))
    return exit_usage;
  report_quiet(plan->quiet);
  gboolean report = !plan->quiet && isatty(STDERR_FILENO);
  for (;;) {
    files_start(plan, &run, report);
    if (run.running == 0)
      break;
    line_draw(run.files, run.ended);
    files_wait(&run);
    signals_take(&run);
    for (BatchFile &file : run.files)
      if (file_running(file))
        batch_file_drain(&file, FALSE);
    files_reap(&run);
  }
  progress_clear();
  /* A folder this batch made and left empty is not left behind; one that
   * holds anything is not removed. */
  for (const std::string &folder : made)
    rmdir(folder.c_str());
  int worst = summary_say(plan, &run);
  if (run.stop_signal) {
    signal(run.stop_signal, SIG_DFL);
    raise(run.stop_signal);
    return 128 + run.stop_signal;
  }
  return worst;
}
