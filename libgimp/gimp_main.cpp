/* The plug-in library: gimp_main, which takes the host's request from the
 * argument vector and the channel, and the calls of the interface for the
 * store that the host answers, as a message over the channel (the
 * drawables' are in drawables.cpp, the displays' in displays.cpp). The host starts the plug-in
 * as
 *
 *     PLUG-IN -gimp FD -query    register the procedure, then end
 *     PLUG-IN -gimp FD -run      read one call from the channel, run it,
 *                                send its return values, then end
 *
 * with the channel's socket at FD. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "libgimp/client.h"
#include "protocol/calls.h"
#include "protocol/trace_line.h"

static int channel = -1;
static pid_t host_pid; /* the process that started us, the host */
static gboolean synchronous;
static gboolean tracing;

/* Whether the host has ended or is ending. A host that ends closes the
 * channel before the kernel tells its children: a host ended by a signal
 * takes its plug-in with it a moment later (the parent-death signal), and
 * a word from us then would come after the shell's prompt. A host still
 * there after a second has dropped the channel itself. */
static gboolean host_ending(void) {
  if (getppid() != host_pid)
    return TRUE;
  int fd = (int)syscall(SYS_pidfd_open, host_pid, 0);
  if (fd < 0)
    return errno == ESRCH;
  struct pollfd end = { fd, POLLIN, 0 };
  int ready;
  while ((ready = poll(&end, 1, 1000)) < 0 && errno == EINTR) {
  }
  close(fd);
  return ready > 0;
}

/* The host is gone or talks nonsense: a plug-in can do nothing without it.
 * A host that is gone knows it, and so does whoever ended it: nothing is
 * said then. */
void libgimp_channel_lost(const char *why) {
  if (channel >= 0 && host_ending())
    _exit(1);
  fprintf(stderr, "plug-in: lost the host (%s)\n", why);
  _exit(1);
}

/* Memory the plug-in's process cannot have (a drawable's pages it cannot
 * map, an allocation that fails in the plug-in's code or GLib's): the call
 * cannot go on, and answers as a procedure that failed, with one line of
 * why, rather than ending as a crash. */
void libgimp_memory_ran_out(const char *why) {
  static const char said[] = "plug-in: not enough memory ";
  ssize_t written = write(STDERR_FILENO, said, sizeof said - 1);
  written = write(STDERR_FILENO, why, strlen(why));
  written = write(STDERR_FILENO, "\n", 1);
  (void)written;
  if (channel >= 0) {
    CallsReturn failed = {};
    failed.nvalues = 1;
    failed.values[0] = { PARAM_STATUS, STATUS_EXECUTION_ERROR };
    WireMessage message;
    calls_return_encode(&failed, &message);
    wire_write(channel, &message);
  }
  _exit(1);
}

static void new_failed(void) {
  libgimp_memory_ran_out("for the call");
}

/* GLib's g_malloc ends by a fatal error where memory runs out: answered
 * before GLib aborts. Any other is GLib's to say. */
static void glib_fatal(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if ((level & G_LOG_LEVEL_ERROR) && message && strstr(message, "failed to allocate"))
    libgimp_memory_ran_out("for the call");
  g_log_default_handler(domain, level, message, NULL);
}

void libgimp_connect(int fd, gboolean sync_every_message) {
  channel = fd;
  synchronous = sync_every_message;
  tracing = TRUE;
}

static WireMessage reply_read(void) {
  WireMessage reply;
  std::string error;
  WireReadResult got = wire_read(channel, &reply, &error);
  if (got != WIRE_READ_MESSAGE)
    libgimp_channel_lost(got == WIRE_READ_ENDED ? "the channel closed" : error.c_str());
  if (reply.type != WIRE_REPLY)
    libgimp_channel_lost("a message that is not a reply");
  return reply;
}

void libgimp_send(WireMessage message) {
  if (channel < 0)
    libgimp_channel_lost("no channel: the plug-in was not started by its host");
  if (!wire_write(channel, &message))
    libgimp_channel_lost(g_strerror(errno));
  if (synchronous) {
    WireMessage sync = wire_message(WIRE_SYNC);
    if (!wire_write(channel, &sync))
      libgimp_channel_lost(g_strerror(errno));
    reply_read();
  }
}

WireMessage libgimp_request(WireMessage message) {
  if (channel < 0)
    libgimp_channel_lost("no channel: the plug-in was not started by its host");
  if (!wire_write(channel, &message))
    libgimp_channel_lost(g_strerror(errno));
  return reply_read();
}

gboolean libgimp_tracing(void) {
  return tracing;
}

static void trace_send(const nlohmann::ordered_json &line) {
  WireMessage message;
  trace_line_encode(line, &message);
  libgimp_send(message);
}

void libgimp_trace(const char *name, const nlohmann::json &args) {
  if (tracing)
    trace_send(trace_line_call(name, args));
}

void libgimp_trace_result(const char *name, const nlohmann::json &args,
                          const nlohmann::json &result) {
  if (tracing)
    trace_send(trace_line_result(name, args, result));
}

/* ---- Start-up ---- */

static std::vector<CallsParamDef> param_defs(gint count, const GParamDef *defs) {
  std::vector<CallsParamDef> list;
  for (gint i = 0; defs && i < count; i++)
    list.push_back({ defs[i].type, client_text(defs[i].name), client_text(defs[i].description) });
  return list;
}

extern "C" void gimp_install_procedure(gchar *name, gchar *blurb, gchar *help, gchar *author,
                                       gchar *copyright, gchar *date, gchar *menu_path,
                                       gchar *image_types, gint type, gint nparams,
                                       gint nreturn_vals, GParamDef *params,
                                       GParamDef *return_vals) {
  CallsInstall install;
  install.name = client_text(name);
  install.blurb = client_text(blurb);
  install.help = client_text(help);
  install.author = client_text(author);
  install.copyright = client_text(copyright);
  install.date = client_text(date);
  install.menu_path = client_text(menu_path);
  install.image_types = client_text(image_types);
  install.type = type;
  install.params = param_defs(nparams, params);
  install.return_vals = param_defs(nreturn_vals, return_vals);
  WireMessage message;
  calls_install_encode(&install, &message);
  libgimp_send(message);
}

static int plug_in_run(void) {
  WireMessage message;
  std::string error;
  if (wire_read(channel, &message, &error) != WIRE_READ_MESSAGE || message.type != WIRE_RUN)
    libgimp_channel_lost(error.empty() ? "no run message" : error.c_str());
  CallsRun run;
  if (!calls_run_decode(&message, &run, &error))
    libgimp_channel_lost(error.c_str());
  tracing = run.trace;
  if (run.window)
    client_windows_follow(run.window);
  GParam params[calls_max_values];
  for (gint i = 0; i < run.nparams; i++) {
    params[i].type = (GParamType)run.params[i].type;
    params[i].data.d_int32 = run.params[i].value;
  }

  if (PLUG_IN_INFO.init_proc)
    PLUG_IN_INFO.init_proc();
  gint nreturn_vals = 0;
  GParam *return_vals = NULL;
  PLUG_IN_INFO.run_proc((gchar *)run.name.c_str(), run.nparams, params, &nreturn_vals,
                        &return_vals);
  if (PLUG_IN_INFO.quit_proc)
    PLUG_IN_INFO.quit_proc();

  CallsReturn returned = {};
  returned.nvalues = return_vals ? MAX(0, MIN(nreturn_vals, (gint)calls_max_values)) : 0;
  for (gint i = 0; i < returned.nvalues; i++)
    returned.values[i] = { return_vals[i].type, return_vals[i].data.d_int32 };
  calls_return_encode(&returned, &message);
  libgimp_send(message);
  return 0;
}

static int plug_in_query(void) {
  if (PLUG_IN_INFO.query_proc)
    PLUG_IN_INFO.query_proc();
  CallsReturn none = {};
  WireMessage message;
  calls_return_encode(&none, &message);
  libgimp_send(message);
  return 0;
}

extern "C" int gimp_main(int argc, char *argv[]) {
  const char *program = argc > 0 && argv[0] ? argv[0] : "plug-in";
  gint64 fd = -1;
  if (argc != 4 || strcmp(argv[1], "-gimp") != 0 ||
      !g_ascii_string_to_signed(argv[2], 10, 0, G_MAXINT, &fd, NULL) ||
      (strcmp(argv[3], "-query") != 0 && strcmp(argv[3], "-run") != 0)) {
    fprintf(stderr, "%s is a plug-in of tonejolt and is started by it\n", program);
    return 1;
  }
  channel = (int)fd;
  host_pid = getppid();
  std::set_new_handler(new_failed);
  g_setenv("G_SLICE", "always-malloc", FALSE);
  g_log_set_default_handler(glib_fatal, NULL);
  return strcmp(argv[3], "-query") == 0 ? plug_in_query() : plug_in_run();
}

/* ---- The store ---- */

extern "C" gint32 gimp_get_data_size(gchar *id) {
  return client_answer(libgimp_request(client_with_text(WIRE_GET_DATA_SIZE, client_text(id))));
}

extern "C" void gimp_get_data(gchar *id, gpointer data) {
  WireMessage reply = libgimp_request(client_with_text(WIRE_GET_DATA, client_text(id)));
  CallsData found;
  std::string error;
  /* The block as the host holds it; whoever asked knows its size. */
  if (calls_data_decode(&reply, &found, &error) && found.found && !found.block.empty())
    memcpy(data, found.block.data(), found.block.size());
}

extern "C" void gimp_set_data(gchar *id, gpointer data, guint32 length) {
  std::string key = client_text(id);
  if (length > wire_max_text - key.size() - 1) {
    fprintf(stderr, "plug-in: a block of %u bytes is too large to store\n", length);
    return;
  }
  CallsSetData set = { key, std::string((const char *)data, length) };
  WireMessage message;
  calls_set_data_encode(&set, &message);
  libgimp_request(message);
}
