/* Starting the plug-in and serving it: one process per query or call, a
 * socket pair for the messages, the drawable and its shadow in shared
 * memory inherited at fixed descriptors. Every message from the plug-in is
 * outside input: it is checked before it is believed, and anything wrong
 * ends the call with the plug-in killed and nothing of it kept. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/host.h"
#include "host/call/plug_in.h"

/* Where the plug-in's process finds the channel and the two memories. */
enum { child_channel_fd = 3, child_pixels_fd = 4, child_shadow_fd = 5 };

/* How long a plug-in that has answered may take to end. */
static const gint exit_grace_ms = 10000;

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

std::string plug_in_path(const char *path, const char *argv0) {
  if (path && *path)
    return path;
  gchar *self = g_file_read_link("/proc/self/exe", NULL);
  gchar *folder = g_path_get_dirname(self ? self : argv0 ? argv0 : ".");
  std::string beside = std::string(folder) + "/tonejolt-plug-in";
  g_free(folder);
  g_free(self);
  return beside;
}

/* ---- What the plug-in says ---- */

/* What a query or a call came to, as the messages said it. */
typedef struct {
  gboolean returned;
  gint32 status; /* STATUS_CALLING_ERROR when the return holds no status */
  nlohmann::ordered_json registration;
} Served;

static gboolean text_field(const nlohmann::ordered_json &object, const char *name) {
  return object.contains(name) && object[name].is_string();
}

static gboolean param_defs_valid(const nlohmann::ordered_json &defs) {
  if (!defs.is_array() || defs.size() > 64)
    return FALSE;
  for (const auto &def : defs)
    if (!def.is_object() || !def.contains("type") || !def["type"].is_number_integer() ||
        !text_field(def, "name") || !text_field(def, "description"))
      return FALSE;
  return TRUE;
}

static const char *const registration_texts[] = {
  "name", "blurb", "help", "author", "copyright", "date", "menu_path", "image_types"
};

static gboolean registration_valid(const nlohmann::ordered_json &registration) {
  gboolean valid = registration.is_object() && registration.contains("type") &&
                   registration["type"].is_number_integer() && registration.contains("params") &&
                   param_defs_valid(registration["params"]) &&
                   registration.contains("return_vals") &&
                   param_defs_valid(registration["return_vals"]);
  for (const char *name : registration_texts)
    valid = valid && text_field(registration, name);
  return valid;
}

static gint install_serve(const std::string &text, Served *served, std::string *error) {
  nlohmann::ordered_json registration = nlohmann::ordered_json::parse(text, nullptr, false, false);
  if (!registration_valid(registration)) {
    *error = "a registration that is not one";
    return -1;
  }
  nlohmann::json args = nlohmann::json::array();
  for (const char *name : registration_texts)
    args.push_back(registration[name].get<std::string>());
  args.push_back(registration["type"].get<gint64>());
  args.push_back(registration["params"].size());
  args.push_back(registration["return_vals"].size());
  trace_call("gimp_install_procedure", args);
  served->registration = registration;
  return 1;
}

/* A call the plug-in's library answered itself, for the trace: one object
 * with the call's name and arguments. */
static gint trace_serve(const std::string &text, std::string *error) {
  nlohmann::ordered_json line = nlohmann::ordered_json::parse(text, nullptr, false, false);
  if (!line.is_object() || !text_field(line, "call") || !line.contains("args") ||
      !line["args"].is_array() || line.size() > 3) {
    *error = "a trace line that is not a call";
    return -1;
  }
  trace_line(line);
  return 1;
}

static void return_record(const WireMessage &message, Served *served) {
  nlohmann::ordered_json returned = nlohmann::ordered_json::array();
  gint count = message.nints >= 1 ? message.ints[0] : 0;
  served->status = STATUS_CALLING_ERROR;
  for (gint i = 0; i < count && 2 + 2 * i < (gint)message.nints; i++) {
    gint32 type = message.ints[1 + 2 * i], value = message.ints[2 + 2 * i];
    nlohmann::ordered_json entry;
    entry["type"] = type;
    if (type == PARAM_STATUS)
      entry["status"] = value;
    returned.push_back(entry);
    if (i == 0 && type == PARAM_STATUS)
      served->status = value;
  }
  nlohmann::ordered_json line;
  line["return"] = returned;
  trace_line(line);
  served->returned = TRUE;
}

/* Serves one message: 1 to go on, 2 after the plug-in's return, -1 with a
 * reason for a message that breaks the protocol. */
static gint message_serve(int fd, const WireMessage &message, Served *served, std::string *error) {
  WireMessage reply = wire_message(WIRE_REPLY);
  gint done = 0;
  switch (message.type) {
  case WIRE_RETURN:
    if (message.nints < 1 || message.ints[0] < 0 ||
        (gint64)message.nints != 1 + 2 * (gint64)message.ints[0]) {
      *error = "a return message with a wrong count of values";
      return -1;
    }
    return_record(message, served);
    return 2;
  case WIRE_INSTALL: done = install_serve(message.text, served, error); break;
  case WIRE_TRACE: done = trace_serve(message.text, error); break;
  case WIRE_SYNC: done = 1; break;
  case WIRE_RUN:
  case WIRE_REPLY:
    *error =
        std::string("a ") + wire_shape(message.type)->name + " message, which only the host sends";
    return -1;
  default:
    done = drawable_serve(&message, &reply, error);
    if (done == 0)
      done = store_serve(&message, &reply, error);
    if (done == 0)
      done = display_serve(&message, &reply, error);
    if (done == 0) {
      *error = "a message of type " + std::to_string(message.type) + " that nothing serves";
      return -1;
    }
  }
  if (done < 0)
    return -1;
  if (wire_shape(message.type)->replied && !wire_write(fd, &reply)) {
    *error = std::string("cannot answer: ") + g_strerror(errno);
    return -1;
  }
  return 1;
}

/* ---- The process ---- */

typedef struct {
  pid_t pid;
  int channel;
} Child;

/* Starts path with -gimp 3 and the request; for a run, the drawable's two
 * memories at 4 and 5. FALSE with a message when it cannot start. */
static gboolean child_start(const std::string &path, const char *request, gboolean share,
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
  int from[3] = { sockets[1], share ? host_drawable_fd(0) : -1, share ? host_drawable_fd(1) : -1 };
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
     * 3 to 5, then into place, then nothing else open. */
    int high[3];
    for (int i = 0; i < 3; i++)
      high[i] = from[i] >= 0 ? fcntl(from[i], F_DUPFD, 100) : -1;
    for (int i = 0; i < 3; i++)
      if (high[i] >= 0)
        dup2(high[i], child_channel_fd + i);
    close_range(child_shadow_fd + 1, ~0U, 0);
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

/* Serves the channel until the plug-in returns, the channel ends, the
 * protocol breaks or the time runs out. Answers 2 after a return, 0 at the
 * end of the channel, -1 with the fault for the rest. */
static gint channel_serve(int fd, gint timeout, Served *served, std::string *fault,
                          void (*pump)(void *), void *pump_data) {
  gint64 deadline = timeout > 0 ? g_get_monotonic_time() + (gint64)timeout * G_USEC_PER_SEC : 0;
  for (;;) {
    if (pump || deadline) {
      struct pollfd wait = { fd, POLLIN, 0 };
      gint slice = pump ? 40 : 1000;
      if (deadline)
        slice =
            (gint)MIN((gint64)slice, MAX((deadline - g_get_monotonic_time()) / 1000, (gint64)0));
      gint ready = poll(&wait, 1, slice);
      if (ready < 0 && errno != EINTR) {
        *fault = std::string("cannot wait for the plug-in: ") + g_strerror(errno);
        return -1;
      }
      if (ready <= 0) {
        if (pump)
          pump(pump_data);
        if (deadline && g_get_monotonic_time() >= deadline) {
          *fault = "did not answer within " + std::to_string(timeout) + " seconds";
          return -1;
        }
        continue;
      }
    }
    WireMessage message;
    std::string why;
    gint got = wire_read(fd, &message, &why);
    if (got == 0)
      return 0;
    if (got < 0) {
      *fault = "broke the protocol (" + why + ")";
      return -1;
    }
    gint done = message_serve(fd, message, served, &why);
    if (done < 0) {
      *fault = "broke the protocol (" + why + ")";
      return -1;
    }
    if (done == 2)
      return 2;
    if (pump)
      pump(pump_data);
  }
}

gboolean plug_in_serve(int fd, PlugInOutcome *outcome) {
  Served served = {};
  std::string fault;
  gint done = channel_serve(fd, 0, &served, &fault, NULL, NULL);
  outcome->answered = done == 2;
  outcome->status = served.status;
  outcome->fault = done < 0 ? fault : done == 0 ? "closed the channel" : "";
  return outcome->answered;
}

gboolean plug_in_query(const std::string &path, nlohmann::ordered_json *registration,
                       std::string *error) {
  Child child;
  if (!child_start(path, "-query", FALSE, &child, error))
    return FALSE;
  Served served = {};
  std::string fault;
  gint done = channel_serve(child.channel, 60, &served, &fault, NULL, NULL);
  std::string ended = child_end(&child, done < 0);
  if (done != 2 || served.registration.is_null()) {
    *error = "the plug-in " + path + " " +
             (done < 0    ? fault
              : done == 0 ? ended
                          : "registered nothing");
    return FALSE;
  }
  *registration = served.registration;
  return TRUE;
}

gboolean plug_in_run(const std::string &path, const PlugInCall *call, PlugInOutcome *outcome) {
  outcome->answered = FALSE;
  outcome->status = STATUS_CALLING_ERROR;
  outcome->fault.clear();
  signal(SIGPIPE, SIG_IGN);

  WireMessage run =
      wire_message(WIRE_RUN, { trace_enabled(), 7, PARAM_INT32, call->mode, PARAM_IMAGE,
                               host_image_id, PARAM_DRAWABLE, host_drawable_id });
  for (gint i = 0; i < 4; i++) {
    run.ints[run.nints++] = PARAM_INT32;
    run.ints[run.nints++] = call->values[i];
  }
  run.text = call->name;

  Child child;
  std::string error;
  if (!child_start(path, "-run", TRUE, &child, &error)) {
    outcome->fault = error;
    return FALSE;
  }
  host_drawable_share_as(child_pixels_fd, child_shadow_fd);
  store_hold();
  Served served = {};
  std::string fault;
  gint done = wire_write(child.channel, &run) ? 0 : -1;
  if (done < 0)
    fault = std::string("cannot send the call: ") + g_strerror(errno);
  else
    done = channel_serve(child.channel, call->timeout, &served, &fault, host_display_get()->pump,
                         host_display_get()->data);
  std::string ended = child_end(&child, done < 0);
  host_drawable_share_as(-1, -1);
  progress_finish();

  outcome->answered = done == 2;
  if (outcome->answered) {
    outcome->status = served.status;
    store_commit();
  } else {
    outcome->fault = done < 0 ? fault : ended;
    store_discard();
  }
  return outcome->answered;
}

/* ---- The registrations, kept between runs ---- */

static std::string cache_path(void) {
  return std::string(g_get_user_cache_dir()) + "/tonejolt/plug-ins.json";
}

/* What identifies the plug-in's file: a new build is a new plug-in. */
static std::string file_stamp(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    return "";
  return std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ino);
}

static nlohmann::ordered_json cache_read(void) {
  gchar *text = NULL;
  nlohmann::ordered_json cache;
  if (g_file_get_contents(cache_path().c_str(), &text, NULL, NULL))
    cache = nlohmann::ordered_json::parse(text, nullptr, false, false);
  g_free(text);
  return cache.is_object() ? cache : nlohmann::ordered_json::object();
}

/* Replaced whole, so that runs side by side read one or the other. */
static void cache_write(const nlohmann::ordered_json &cache) {
  std::string path = cache_path();
  gchar *folder = g_path_get_dirname(path.c_str());
  gboolean made = g_mkdir_with_parents(folder, 0700) == 0;
  g_free(folder);
  if (!made)
    return;
  /* A cache that can't be written is asked again next time: no failure
   * of the run. */
  std::string text = cache.dump(1) + "\n", ignored;
  atomic_replace(path.c_str(), 0600, text_write, &text, &ignored);
}

gboolean plug_in_registration(const std::string &path, nlohmann::ordered_json *registration,
                              std::string *error) {
  std::string stamp = file_stamp(path);
  nlohmann::ordered_json cache = cache_read();
  if (!stamp.empty() && cache.contains(path) && cache[path].is_object() &&
      cache[path].value("stamp", "") == stamp && cache[path].contains("registration") &&
      registration_valid(cache[path]["registration"])) {
    *registration = cache[path]["registration"];
    return TRUE;
  }
  /* The trace is the call's; a query on the way is not part of it. */
  FILE *held = NULL;
  trace_pause(&held);
  gboolean ok = plug_in_query(path, registration, error);
  trace_resume(held);
  if (!ok)
    return FALSE;
  if (!stamp.empty() && stamp == file_stamp(path)) {
    cache[path] = { { "stamp", stamp }, { "registration", *registration } };
    cache_write(cache);
  }
  return TRUE;
}

gboolean plug_in_takes_call(const nlohmann::ordered_json &registration, std::string *error) {
  static const gint64 types[7] = { PARAM_INT32, PARAM_IMAGE, PARAM_DRAWABLE, PARAM_INT32,
                                   PARAM_INT32, PARAM_INT32, PARAM_INT32 };
  const nlohmann::ordered_json &params = registration["params"];
  gboolean takes = params.size() == 7;
  for (gint i = 0; takes && i < 7; i++)
    takes = params[i]["type"].get<gint64>() == types[i];
  if (!takes)
    *error = "registers " + registration["name"].get<std::string>() + " with " +
             std::to_string(params.size()) +
             " parameters, not the run mode, image, drawable and four integers this host passes";
  return takes;
}
