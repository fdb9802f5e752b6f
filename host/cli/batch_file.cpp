/* One file of a batch: its run started as the host itself in the
 * single-file form, its options from the table of options, and what it
 * tells on its two pipes read as it comes: its messages passed on whole,
 * its progress kept for the batch's line. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "host/cli/batch.h"
#include "host/report/report.h"

/* Where a file's run finds the pipe for its progress. */
enum { file_progress_fd = 3 };

gint64 batch_file_seed(gint64 seed, const std::string &input) {
  gchar *base = g_path_get_basename(input.c_str());
  /* FNV-1a over the name, then the splitmix64 finaliser over it and the seed. */
  guint64 hash = 0xcbf29ce484222325ULL;
  for (const char *p = base; *p; p++)
    hash = (hash ^ (guchar)*p) * 0x100000001b3ULL;
  g_free(base);
  guint64 z = ((guint64)seed ^ hash) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return (gint64)(z ^ (z >> 31));
}

gboolean batch_file_start(const BatchPlan *plan, BatchFile *file, gboolean report) {
  std::vector<std::string> args = { plan->argv0 };
  args.insert(args.end(), plan->file_options.begin(), plan->file_options.end());
  if (plan->seeded) {
    args.push_back("--seed");
    args.push_back(std::to_string(batch_file_seed(plan->seed, file->input)));
  }
  if (report) {
    args.push_back("--progress-fd");
    args.push_back(std::to_string(file_progress_fd));
  }
  /* Its workers its share of the cores, which the other files run on. */
  gint runs = (gint)MIN((size_t)MAX(plan->jobs, 1), plan->inputs.size());
  args.insert(args.end(),
              { "--batch-member", std::to_string(runs), "--", file->input, file->written });
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(&arg[0]);
  argv.push_back(NULL);

  int err[2] = { -1, -1 }, progress[2] = { -1, -1 };
  pid_t pid = -1, batch = getpid();
  if (pipe2(err, O_CLOEXEC) == 0 && (!report || pipe2(progress, O_CLOEXEC) == 0)) {
    fflush(stderr);
    pid = fork();
  }
  if (pid == 0) {
    /* Only what is safe between fork and exec. */
    int err_high = fcntl(err[1], F_DUPFD, 10);
    int progress_high = report ? fcntl(progress[1], F_DUPFD, 10) : -1;
    dup2(err_high, STDERR_FILENO);
    if (progress_high >= 0)
      dup2(progress_high, file_progress_fd);
    close_range(progress_high >= 0 ? file_progress_fd + 1 : file_progress_fd, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    /* A batch that dies, SIGKILL and all, takes its files' runs with it;
     * SIGTERM lets each end as an interrupted run does, even where the
     * batch's own starter ignored it. One that died before this was asked
     * for is already gone. */
    signal(SIGTERM, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != batch)
      _exit(128 + SIGTERM);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  if (pid < 0) {
    /* A pipe that failed was left as it was: -1 at both ends. */
    int failed = errno;
    for (int fd : { err[0], err[1], progress[0], progress[1] })
      if (fd >= 0)
        close(fd);
    say(file->input + ": cannot start its run: " + g_strerror(failed));
    return FALSE;
  }
  close(err[1]);
  if (report)
    close(progress[1]);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  if (report)
    fcntl(progress[0], F_SETFL, O_NONBLOCK);
  file->pid = pid;
  file->err_fd = err[0];
  file->progress_fd = report ? progress[0] : -1;
  file->started = TRUE;
  file->progress = "0%";
  return TRUE;
}

/* Takes what the pipe holds; closes it at its end (or, with at_end, once
 * empty). Complete lines of held go to each_line. */
static void pipe_drain(int *fd, std::string *held, gboolean at_end,
                       void (*each_line)(BatchFile *, const std::string &), BatchFile *file) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(*fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got > 0) {
      held->append(buffer, got);
      size_t end;
      while ((end = held->find('\n')) != std::string::npos) {
        each_line(file, held->substr(0, end));
        held->erase(0, end + 1);
      }
      continue;
    }
    if (got == 0 || at_end) {
      if (!held->empty())
        each_line(file, *held);
      held->clear();
      close(*fd);
      *fd = -1;
    }
    return;
  }
}

static void message_line(BatchFile *, const std::string &line) {
  progress_clear();
  fprintf(stderr, "%s\n", line.c_str());
}

static void progress_record(BatchFile *file, const std::string &line) {
  gint percent = 0;
  char stage[64] = "";
  if (sscanf(line.c_str(), "%d %63[^\n]", &percent, stage) >= 1)
    file->progress = std::to_string(percent) + "%";
}

void batch_file_drain(BatchFile *file, gboolean at_end) {
  if (file->err_fd >= 0)
    pipe_drain(&file->err_fd, &file->err_held, at_end, message_line, file);
  if (file->progress_fd >= 0)
    pipe_drain(&file->progress_fd, &file->progress_held, at_end, progress_record, file);
}
