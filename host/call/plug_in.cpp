/* Starting the plug-in and ending it: one process per query or call, a
 * socket pair for the messages (served by serve.cpp), the drawable and its
 * shadow in shared memory inherited at fixed descriptors. Anything wrong
 * ends the call with the plug-in killed and nothing of it kept. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/call/call_private.h"
#include "host/io/io.h"
#include "host/report/report.h"
#include "protocol/calls.h"

/* Where the plug-in's process finds the channel and the three memories. */
enum { child_channel_fd = 3, child_pixels_fd = 4, child_shadow_fd = 5, child_rows_fd = 6 };

/* The plug-in of the call running now, for plug_in_stop on another thread:
 * its number is forgotten, under the lock, before it is reaped, so that a
 * number the system may give another process is never signalled. */
static GMutex running_lock;
static pid_t running_pid;
static gboolean running_stopped;

void plug_in_stop(void) {
  g_mutex_lock(&running_lock);
  running_stopped = TRUE;
  if (running_pid > 0)
    kill(running_pid, SIGKILL);
  g_mutex_unlock(&running_lock);
}

/* What the next run asks before it keeps an answer. */
static gboolean (*answer_wanted)(void *data);
static void *answer_wanted_data;

void plug_in_answer_wanted(gboolean (*wanted)(void *data), void *data) {
  answer_wanted = wanted;
  answer_wanted_data = data;
}

/* Makes pid (0: none) the running call's plug-in, killed at once when a
 * stop came first; the stop is forgotten with the call. */
static void running_set(pid_t pid) {
  g_mutex_lock(&running_lock);
  running_pid = pid;
  if (pid > 0 && running_stopped)
    kill(pid, SIGKILL);
  if (pid == 0)
    running_stopped = FALSE;
  g_mutex_unlock(&running_lock);
}

/* How long a plug-in that has answered may take to end, and how long one
 * may take to register when the command line gives no --timeout. */
static const gint exit_grace_ms = 10000;
static const gint query_seconds = 60;

const char *status_name(gint32 status) {
  switch (status) {
  case STATUS_EXECUTION_ERROR: return "STATUS_EXECUTION_ERROR";
  case STATUS_CALLING_ERROR: return "STATUS_CALLING_ERROR";
  case STATUS_PASS_THROUGH: return "STATUS_PASS_THROUGH";
  case STATUS_SUCCESS: return "STATUS_SUCCESS";
  case STATUS_CANCEL: return "STATUS_CANCEL";
  }
  return "an unknown status";
}

gboolean plug_in_path(const char *path, const char *argv0, std::string *file, std::string *error) {
  if (path && *path) {
    *file = path;
    if (access(path, X_OK) == 0)
      return TRUE;
    *error = "cannot start the plug-in " + *file + ": " + g_strerror(errno);
    return FALSE;
  }
  const std::vector<std::string> folders = companion_folders(argv0);
  std::string looked;
  for (size_t i = 0; i < folders.size(); i++) {
    *file = folders[i] + "/tonejolt-plug-in";
    if (access(file->c_str(), X_OK) == 0)
      return TRUE;
    /* An installed host's two libexec folders are one. */
    if (i == 0 || folders[i] != folders[i - 1])
      looked += (looked.empty() ? "" : ", ") + folders[i];
  }
  *file = folders[0] + "/tonejolt-plug-in";
  *error = "cannot find the plug-in: no tonejolt-plug-in in " + looked + " (see --plug-in)";
  return FALSE;
}

/* ---- The process ---- */

typedef struct {
  pid_t pid;
  int channel;
} Child;

/* Starts path with -gimp 3 and the request; for a run, the drawable's three
 * memories (shared: their descriptors here) at 4 to 6. FALSE with a message
 * when it cannot start. */
static gboolean child_start(const std::string &path, const char *request, const gint *shared,
                            Child *child, std::string *error) {
  if (access(path.c_str(), X_OK) != 0) {
    *error = "cannot start the plug-in " + path + ": " + g_strerror(errno);
    return FALSE;
  }
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    *error = std::string("cannot make the plug-in's channel: ") + g_strerror(errno);
    return FALSE;
  }
  std::string fd_text = std::to_string(child_channel_fd);
  char *argv[] = { (char *)path.c_str(), (char *)"-gimp", (char *)fd_text.c_str(), (char *)request,
                   NULL };
  int from[4] = { sockets[1], shared ? shared[0] : -1, shared ? shared[1] : -1,
                  shared ? shared[2] : -1 };
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(sockets[0]);
    close(sockets[1]);
    *error = std::string("cannot start the plug-in: ") + g_strerror(errno);
    return FALSE;
  }
  if (pid == 0) {
    /* Only what is safe between fork and exec: first out of the way of
     * 3 to 6, then into place, then nothing else open. */
    int high[4];
    for (int i = 0; i < 4; i++)
      high[i] = from[i] >= 0 ? fcntl(from[i], F_DUPFD, 100) : -1;
    for (int i = 0; i < 4; i++)
      if (high[i] >= 0)
        dup2(high[i], child_channel_fd + i);
    close_range(child_rows_fd + 1, ~0U, 0);
    /* A host ended by a signal takes its plug-in with it, dialog and all. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(path.c_str(), argv);
    _exit(127);
  }
  close(sockets[1]);
  child->pid = pid;
  child->channel = sockets[0];
  return TRUE;
}

static std::string signal_name(int signal) {
  const char *abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

/* Reaps the child: after it answered, it is given a while to end; else it
 * is killed. Says how a child that had not answered ended. */
static std::string child_end(Child *child, gboolean kill_now) {
  /* The channel ends when the process does: wait for that, a while. */
  if (!kill_now) {
    struct pollfd end = { child->channel, POLLIN, 0 };
    gint64 deadline = g_get_monotonic_time() + (gint64)exit_grace_ms * 1000;
    char byte;
    for (;;) {
      gint left = (gint)MAX((deadline - g_get_monotonic_time()) / 1000, (gint64)0);
      gint ready = poll(&end, 1, left);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0 || read(child->channel, &byte, 1) <= 0)
        break;
    }
    kill_now = g_get_monotonic_time() >= deadline;
  }
  close(child->channel);
  if (kill_now)
    kill(child->pid, SIGKILL);
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status))
    return "crashed (" + signal_name(WTERMSIG(status)) + ")";
  return "exited without answering (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

gboolean plug_in_query(const std::string &path, nlohmann::ordered_json *registration,
                       std::string *error, gint timeout) {
  Child child;
  if (!child_start(path, "-query", NULL, &child, error))
    return FALSE;
  Served served = {};
  std::string fault;
  ChannelEnd end = channel_serve(child.channel, timeout > 0 ? timeout : query_seconds, &served,
                                 &fault, NULL, NULL);
  std::string ended = child_end(&child, end == CHANNEL_FAILED);
  if (end != CHANNEL_RETURNED || served.registration.is_null()) {
    *error = "the plug-in " + path + " " +
             (end == CHANNEL_FAILED   ? fault + " while registering"
              : end == CHANNEL_CLOSED ? ended + " while registering"
                                      : "registered nothing");
    return FALSE;
  }
  *registration = served.registration;
  return TRUE;
}

/* ---- An answered plug-in's end ---- */

/* Waited for on a thread of its own: the process gives back its mappings
 * of the drawable's memories as it exits, some milliseconds for a
 * photograph, which the output need not wait for. */
static GThread *ending;

static gpointer child_ending(gpointer data) {
  Child *child = (Child *)data;
  child_end(child, FALSE);
  g_free(child);
  return NULL;
}

void plug_in_ended(void) {
  if (ending)
    g_thread_join(ending);
  ending = NULL;
}

/* TRUE once the answered child's end is left to its thread. */
static gboolean child_end_later(const Child *child) {
  plug_in_ended();
  Child *own = g_new(Child, 1);
  *own = *child;
  ending = g_thread_try_new("tonejolt-reap", child_ending, own, NULL);
  if (!ending)
    g_free(own);
  return ending != NULL;
}

/* ---- A plug-in started ahead of its call ---- */

/* Started while the input is still read, so that its process has started,
 * linked and set itself up by the time the drawable is there: it inherits
 * the drawable's three memories made empty, which the reading and the call
 * then size as they would have made them. */
static const char *const early_names[3] = { "tonejolt-image", "tonejolt-shadow", "tonejolt-rows" };
static Child early = { -1, -1 };
static struct stat early_files[3];

void plug_in_start_early(const std::string &path) {
  gint shared[3];
  for (gint i = 0; i < 3; i++)
    if ((shared[i] = shared_memory_reserve(early_names[i])) < 0 ||
        fstat(shared[i], &early_files[i]) != 0) {
      shared_memory_unreserve();
      return;
    }
  std::string ignored;
  if (!child_start(path, "-run", shared, &early, &ignored)) {
    shared_memory_unreserve();
    early.pid = -1;
    return;
  }
  running_set(early.pid);
}

void plug_in_early_end(void) {
  if (early.pid > 0) {
    running_set(0);
    child_end(&early, TRUE);
  }
  early.pid = -1;
  shared_memory_unreserve();
}

/* The plug-in started early, into child, when the drawable's memories are
 * the ones it was given (an input read into other memory, say to turn it
 * upright, makes it one to end); FALSE when there is none to take. */
static gboolean early_taken(Child *child) {
  gboolean fits = early.pid > 0;
  for (gint i = 0; fits && i < 3; i++) {
    struct stat now;
    fits = fstat(host_drawable_fd(i), &now) == 0 && now.st_dev == early_files[i].st_dev &&
           now.st_ino == early_files[i].st_ino;
  }
  if (!fits) {
    plug_in_early_end();
    return FALSE;
  }
  *child = early;
  early.pid = -1;
  shared_memory_unreserve();
  return TRUE;
}

/* The run message: the run mode and the four values as parameters 0 and 3
 * to 6, the host's one image and drawable between, and the window that
 * lends its display, if one does. */
static void run_message(const PlugInCall *call, WireMessage *message) {
  CallsRun run = {};
  run.trace = trace_enabled();
  run.window = host_display_get()->window;
  run.name = call->name;
  run.nparams = 7;
  run.params[0] = { PARAM_INT32, call->mode };
  run.params[1] = { PARAM_IMAGE, host_image_id };
  run.params[2] = { PARAM_DRAWABLE, host_drawable_id };
  for (gint i = 0; i < 4; i++)
    run.params[3 + i] = { PARAM_INT32, call->values[i] };
  calls_run_encode(&run, message);
}

gboolean plug_in_run(const std::string &path, const PlugInCall *call, PlugInOutcome *outcome) {
  gboolean (*wanted)(void *) = answer_wanted;
  answer_wanted = NULL;
  outcome->answered = FALSE;
  outcome->status = STATUS_CALLING_ERROR;
  outcome->fault.clear();
  signal(SIGPIPE, SIG_IGN);
  if (!host_drawable_ready(&outcome->fault))
    return FALSE;

  WireMessage run;
  run_message(call, &run);
  Child child;
  if (!early_taken(&child)) {
    const gint shared[3] = { host_drawable_fd(0), host_drawable_fd(1), host_drawable_fd(2) };
    if (!child_start(path, "-run", shared, &child, &outcome->fault))
      return FALSE;
  }
  running_set(child.pid);
  host_drawable_share_as(child_pixels_fd, child_shadow_fd, child_rows_fd);
  store_hold();
  Served served = {};
  std::string fault;
  ChannelEnd end = CHANNEL_FAILED;
  if (!wire_write(child.channel, &run))
    fault = std::string("cannot send the call: ") + g_strerror(errno);
  else
    end = channel_serve(child.channel, call->timeout, &served, &fault, host_display_get()->pump,
                        host_display_get()->data);
  running_set(0);
  gboolean returned = end == CHANNEL_RETURNED && (!wanted || wanted(answer_wanted_data));
  std::string ended;
  if (!returned || !child_end_later(&child))
    ended = child_end(&child, end == CHANNEL_FAILED);
  host_drawable_share_as(-1, -1);
  progress_finish();

  outcome->answered = returned;
  if (outcome->answered) {
    outcome->status = served.status;
    std::string error;
    if (!store_commit(&error))
      say(error);
  } else {
    outcome->fault = end == CHANNEL_FAILED ? fault : ended;
    store_discard();
  }
  return outcome->answered;
}
