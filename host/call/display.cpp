/* What the plug-in asks of the displays: progress, a flush, and the
 * toolkit's settings for its previews, answered for the terminal or for a
 * window that lent its display. */
#include "host/call/call_private.h"
#include "host/report/report.h"

/* A window's own progress and redraws, in place of the terminal's. */
static HostDisplay host_display;

// The struct is copied, so the caller's own may go away, but whatever its pointers refer to, such
// as data, must stay valid until the next set. NULL puts back an empty HostDisplay, and progress
// goes to the terminal again.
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
  // Each hook is tested on its own, so a window may lend some and leave the rest to the terminal.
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

// Built on the first call and kept, so the reference stays good for the life of the process.
static const std::string &gtkrc_path(void) {
  static std::string path;
  if (path.empty())
    path = std::string(g_get_user_config_dir()) + "/tonejolt/gtkrc";
  return path;
}

// The reply is written only for requests that carry an answer back; progress and flush leave it as
// the caller passed it. No request here can break the protocol, hence the unnamed error argument.
ServeOutcome display_serve(const WireMessage *request, WireMessage *reply, std::string *) {
  static const guchar cube[4] = { 6, 6, 4, 24 };
  switch (request->type) {
  case WIRE_PROGRESS_INIT: progress_init(request->text); return SERVE_ANSWERED;
  case WIRE_PROGRESS_UPDATE: progress_update(request->number); return SERVE_ANSWERED;
  case WIRE_DISPLAYS_FLUSH:
    trace_call("gimp_displays_flush", nlohmann::json::array());
    // A flush has no terminal counterpart: without a hook it is traced and nothing more.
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
    // The gamma travels in number, the message's floating-point field, not among its ints.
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
  // Tells the caller that the request is none of the display's, with reply untouched.
  return SERVE_NOT_HANDLED;
}
