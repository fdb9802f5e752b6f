/* Serving a plug-in's channel: each message read, checked against the
 * protocol and answered by the part of the host it concerns, until the
 * plug-in returns; and what the plug-in asks of the displays (progress, a
 * flush, the toolkit's settings for its previews), answered for the
 * terminal or for a window that lent its display. Every message is outside
 * input: anything wrong ends the call as a broken protocol, with its
 * reason. */
#include <errno.h>
#include <poll.h>
#include <string.h>

#include "host/image/image.h"
#include "host/call/call_private.h"
#include "host/report/report.h"
#include "protocol/calls.h"
#include "protocol/trace_line.h"

/* ---- The displays ---- */

/* A window's own progress and redraws, in place of the terminal's. */
static HostDisplay host_display;

void host_display_set(const HostDisplay *display) {
  if (display)
    host_display = *display;
  else
    host_display = HostDisplay();
}

const HostDisplay *host_display_get(void) {
  return &host_display;
}

static void progress_init(const std::string &message) {
  trace_call("gimp_progress_init", nlohmann::json::array({ message }));
  if (host_display.progress_init)
    host_display.progress_init(message.c_str(), host_display.data);
  else
    progress_pass_text(message);
}

static void progress_update(gdouble percentage) {
  trace_call("gimp_progress_update", nlohmann::json::array({ percentage }));
  if (host_display.progress_update)
    host_display.progress_update(percentage, host_display.data);
  else
    progress_pass_fraction(percentage);
}

static const std::string &gtkrc_path(void) {
  static std::string path;
  if (path.empty())
    path = std::string(g_get_user_config_dir()) + "/tonejolt/gtkrc";
  return path;
}

ServeOutcome display_serve(const WireMessage *request, WireMessage *reply, std::string *) {
  static const guchar cube[4] = { 6, 6, 4, 24 };
  switch (request->type) {
  case WIRE_PROGRESS_INIT: progress_init(request->text); return SERVE_ANSWERED;
  case WIRE_PROGRESS_UPDATE: progress_update(request->number); return SERVE_ANSWERED;
  case WIRE_DISPLAYS_FLUSH:
    trace_call("gimp_displays_flush", nlohmann::json::array());
    if (host_display.flush)
      host_display.flush(host_display.data);
    return SERVE_ANSWERED;
  case WIRE_USE_XSHM:
    trace_call_result("gimp_use_xshm", nlohmann::json::array(), 1);
    *reply = wire_message(WIRE_REPLY, { 1 });
    return SERVE_ANSWERED;
  case WIRE_GAMMA:
    trace_call_result("gimp_gamma", nlohmann::json::array(), 1.0);
    *reply = wire_message(WIRE_REPLY);
    reply->number = 1.0;
    return SERVE_ANSWERED;
  case WIRE_INSTALL_CMAP:
    trace_call_result("gimp_install_cmap", nlohmann::json::array(), 0);
    *reply = wire_message(WIRE_REPLY, { 0 });
    return SERVE_ANSWERED;
  case WIRE_COLOR_CUBE:
    trace_call_result("gimp_color_cube", nlohmann::json::array(),
                      { cube[0], cube[1], cube[2], cube[3] });
    *reply = wire_message(WIRE_REPLY, { cube[0], cube[1], cube[2], cube[3] });
    return SERVE_ANSWERED;
  case WIRE_GTKRC:
    trace_call_result("gimp_gtkrc", nlohmann::json::array(), gtkrc_path());
    *reply = wire_message(WIRE_REPLY);
    reply->text = gtkrc_path();
    return SERVE_ANSWERED;
  }
  return SERVE_NOT_HANDLED;
}

/* ---- What the plug-in says ---- */

static ServeOutcome install_serve(const WireMessage &message, Served *served, std::string *error) {
  CallsInstall install;
  if (!calls_install_decode(&message, &install, error))
    return SERVE_BROKEN;
  trace_call("gimp_install_procedure",
             nlohmann::json::array({ install.name, install.blurb, install.help, install.author,
                                     install.copyright, install.date, install.menu_path,
                                     install.image_types, install.type, install.params.size(),
                                     install.return_vals.size() }));
  served->registration = calls_install_json(&install);
  return SERVE_ANSWERED;
}

/* A call the plug-in's library answered itself, for the trace. */
static ServeOutcome trace_serve(const WireMessage &message, std::string *error) {
  nlohmann::ordered_json line;
  if (!trace_line_decode(&message, &line, error))
    return SERVE_BROKEN;
  trace_line(line);
  return SERVE_ANSWERED;
}

/* The return values, traced, and the status where the first one is one. */
static void return_record(const CallsReturn &returned, Served *served) {
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  served->status = STATUS_CALLING_ERROR;
  for (gint i = 0; i < returned.nvalues; i++) {
    const CallsValue &value = returned.values[i];
    nlohmann::ordered_json entry;
    entry["type"] = value.type;
    if (value.type == PARAM_STATUS)
      entry["status"] = value.value;
    values.push_back(entry);
    if (i == 0 && value.type == PARAM_STATUS)
      served->status = value.value;
  }
  nlohmann::ordered_json line;
  line["return"] = values;
  trace_line(line);
}

/* What serving one message leads to. */
typedef enum {
  STEP_GO_ON,    /* served: wait for the next */
  STEP_RETURNED, /* the plug-in's return: the call is over */
  STEP_BROKEN    /* the message breaks the protocol; the reason is in error */
} ServeStep;

/* The host's parts, asked in turn: the first that knows the type serves it. */
static ServeOutcome part_serve(const WireMessage &message, WireMessage *reply, std::string *error) {
  ServeOutcome (*const parts[])(const WireMessage *, WireMessage *,
                                std::string *) = { drawable_serve, store_serve, display_serve };
  for (auto part : parts) {
    ServeOutcome outcome = part(&message, reply, error);
    if (outcome != SERVE_NOT_HANDLED)
      return outcome;
  }
  *error = "a message of type " + std::to_string(message.type) + " that nothing serves";
  return SERVE_BROKEN;
}

static ServeStep message_serve(int fd, const WireMessage &message, Served *served,
                               std::string *error) {
  WireMessage reply = wire_message(WIRE_REPLY);
  ServeOutcome outcome = SERVE_ANSWERED;
  switch (message.type) {
  case WIRE_RETURN: {
    CallsReturn returned;
    if (!calls_return_decode(&message, &returned, error))
      return STEP_BROKEN;
    return_record(returned, served);
    return STEP_RETURNED;
  }
  case WIRE_INSTALL: outcome = install_serve(message, served, error); break;
  case WIRE_TRACE: outcome = trace_serve(message, error); break;
  case WIRE_SYNC: break;
  case WIRE_RUN:
  case WIRE_REPLY:
    *error =
        std::string("a ") + wire_shape(message.type)->name + " message, which only the host sends";
    return STEP_BROKEN;
  default: outcome = part_serve(message, &reply, error);
  }
  if (outcome == SERVE_BROKEN)
    return STEP_BROKEN;
  if (wire_shape(message.type)->replied && !wire_write(fd, &reply)) {
    *error = std::string("cannot answer: ") + g_strerror(errno);
    return STEP_BROKEN;
  }
  return STEP_GO_ON;
}

/* ---- The loop ---- */

/* Waits for the next message, pumping meanwhile: TRUE when one is there,
 * FALSE with the fault when the wait failed or the time ran out. The time
 * runs only once the drawable's rows are all decoded: a plug-in waiting
 * for the host's own decoder is not slow. */
static gboolean message_wait(int fd, gint timeout, gint64 *deadline, void (*pump)(void *),
                             void *pump_data, std::string *fault) {
  for (;;) {
    struct pollfd wait = { fd, POLLIN, 0 };
    gint slice = pump ? 20 : 1000;
    /* Looked at often while the rows come, so that the time begins about
     * when the last of them came. */
    if (*deadline && !host_drawable_rows_final()) {
      *deadline = MAX(*deadline, g_get_monotonic_time() + (gint64)timeout * G_USEC_PER_SEC);
      slice = MIN(slice, 20);
    }
    if (*deadline)
      slice = (gint)MIN((gint64)slice, MAX((*deadline - g_get_monotonic_time()) / 1000, (gint64)0));
    gint ready = poll(&wait, 1, slice);
    if (ready < 0 && errno != EINTR) {
      *fault = std::string("cannot wait for the plug-in: ") + g_strerror(errno);
      return FALSE;
    }
    if (ready > 0)
      return TRUE;
    if (pump)
      pump(pump_data);
    /* Not yet begun while the rows still come. */
    if (*deadline && g_get_monotonic_time() >= *deadline && host_drawable_rows_final()) {
      *fault = "did not answer within " + std::to_string(timeout) + " seconds";
      return FALSE;
    }
  }
}

ChannelEnd channel_serve(int fd, gint timeout, Served *served, std::string *fault,
                         void (*pump)(void *), void *pump_data) {
  gint64 deadline = timeout > 0 ? g_get_monotonic_time() + (gint64)timeout * G_USEC_PER_SEC : 0;
  for (;;) {
    if ((pump || deadline) && !message_wait(fd, timeout, &deadline, pump, pump_data, fault))
      return CHANNEL_FAILED;
    WireMessage message;
    std::string why;
    WireReadResult got = wire_read(fd, &message, &why);
    if (got == WIRE_READ_ENDED)
      return CHANNEL_CLOSED;
    ServeStep step =
        got == WIRE_READ_BROKEN ? STEP_BROKEN : message_serve(fd, message, served, &why);
    if (step == STEP_BROKEN) {
      *fault = "broke the protocol (" + why + ")";
      return CHANNEL_FAILED;
    }
    if (step == STEP_RETURNED)
      return CHANNEL_RETURNED;
    if (pump)
      pump(pump_data);
  }
}

gboolean plug_in_serve(int fd, PlugInOutcome *outcome) {
  Served served = {};
  std::string fault;
  ChannelEnd end = channel_serve(fd, 0, &served, &fault, NULL, NULL);
  outcome->answered = end == CHANNEL_RETURNED;
  outcome->status = served.status;
  outcome->fault = end == CHANNEL_FAILED   ? fault
                   : end == CHANNEL_CLOSED ? "closed the channel"
                                           : "";
  return outcome->answered;
}
