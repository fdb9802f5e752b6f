/* The trace of every plug-in interface call, the progress line, and the
 * display settings the host hands to previews. */
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "host/host.h"

static FILE *trace_file;

/* A window's own progress and redraws, in place of the terminal's. */
static HostDisplay host_display;

gboolean trace_open(const char *path, std::string *error) {
  trace_file = fopen(path, "w");
  if (!trace_file) {
    *error = std::string("cannot write the trace ") + path + ": " + g_strerror(errno);
    return FALSE;
  }
  return TRUE;
}

void trace_pause(FILE **held) {
  *held = trace_file;
  trace_file = NULL;
}

void trace_resume(FILE *held) {
  trace_file = held;
}

gboolean trace_enabled(void) {
  return trace_file != NULL;
}

void trace_close(void) {
  if (trace_file)
    fclose(trace_file);
  trace_file = NULL;
}

void trace_line(const nlohmann::ordered_json &object) {
  if (!trace_file)
    return;
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  fputs(line.c_str(), trace_file);
  fputc('\n', trace_file);
  /* A plug-in that crashes still leaves every call it made. */
  fflush(trace_file);
}

/* Ordered, so that every line reads call, args, then result. */
static nlohmann::ordered_json call_line(const char *name, const nlohmann::json &args) {
  nlohmann::ordered_json object;
  object["call"] = name;
  object["args"] = args;
  return object;
}

void trace_call(const char *name, const nlohmann::json &args) {
  if (trace_file)
    trace_line(call_line(name, args));
}

void trace_call_result(const char *name, const nlohmann::json &args, const nlohmann::json &result) {
  if (!trace_file)
    return;
  nlohmann::ordered_json object = call_line(name, args);
  object["result"] = result;
  trace_line(object);
}

std::string trace_hex(const void *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const guchar *bytes = (const guchar *)data;
  std::string hex;
  hex.reserve(2 * length);
  for (size_t i = 0; i < length; i++) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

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
  if (host_display.progress_init) {
    host_display.progress_init(message.c_str(), host_display.data);
    return;
  }
  progress_pass_text(message);
}

static void progress_update(gdouble percentage) {
  trace_call("gimp_progress_update", nlohmann::json::array({ percentage }));
  if (host_display.progress_update)
    host_display.progress_update(percentage, host_display.data);
  else {
    progress_pass_fraction(percentage);
  }
}

static const std::string &gtkrc_path(void) {
  static std::string path;
  if (path.empty())
    path = std::string(g_get_user_config_dir()) + "/tonejolt/gtkrc";
  return path;
}

gint display_serve(const WireMessage *request, WireMessage *reply, std::string *) {
  static const guchar cube[4] = { 6, 6, 4, 24 };
  switch (request->type) {
  case WIRE_PROGRESS_INIT: progress_init(request->text); return 1;
  case WIRE_PROGRESS_UPDATE: progress_update(request->number); return 1;
  case WIRE_DISPLAYS_FLUSH:
    trace_call("gimp_displays_flush", nlohmann::json::array());
    if (host_display.flush)
      host_display.flush(host_display.data);
    return 1;
  case WIRE_USE_XSHM:
    trace_call_result("gimp_use_xshm", nlohmann::json::array(), 1);
    *reply = wire_message(WIRE_REPLY, { 1 });
    return 1;
  case WIRE_GAMMA:
    trace_call_result("gimp_gamma", nlohmann::json::array(), 1.0);
    *reply = wire_message(WIRE_REPLY);
    reply->number = 1.0;
    return 1;
  case WIRE_INSTALL_CMAP:
    trace_call_result("gimp_install_cmap", nlohmann::json::array(), 0);
    *reply = wire_message(WIRE_REPLY, { 0 });
    return 1;
  case WIRE_COLOR_CUBE:
    trace_call_result("gimp_color_cube", nlohmann::json::array(),
                      { cube[0], cube[1], cube[2], cube[3] });
    *reply = wire_message(WIRE_REPLY, { cube[0], cube[1], cube[2], cube[3] });
    return 1;
  case WIRE_GTKRC:
    trace_call_result("gimp_gtkrc", nlohmann::json::array(), gtkrc_path());
    *reply = wire_message(WIRE_REPLY);
    reply->text = gtkrc_path();
    return 1;
  }
  return 0;
}
