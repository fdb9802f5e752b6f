/* The trace's one line, built and read in one place for the host and the
 * plug-in's library alike: the trace file must not show whose a line is. */
#include "protocol/trace_line.h"

nlohmann::ordered_json trace_line_call(const char *name, const nlohmann::json &args) {
  nlohmann::ordered_json line;
  line["call"] = name;
  line["args"] = args;
  return line;
}

nlohmann::ordered_json trace_line_result(const char *name, const nlohmann::json &args,
                                         const nlohmann::json &result) {
  nlohmann::ordered_json line = trace_line_call(name, args);
  line["result"] = result;
  return line;
}

std::string trace_line_text(const nlohmann::ordered_json &line) {
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void trace_line_encode(const nlohmann::ordered_json &line, WireMessage *message) {
  *message = wire_message(WIRE_TRACE);
  message->text = trace_line_text(line);
}

gboolean trace_line_decode(const WireMessage *message, nlohmann::ordered_json *line,
                           std::string *error) {
  nlohmann::ordered_json got = nlohmann::ordered_json::parse(message->text, nullptr, false, false);
  /* call, args and at most a result: anything more is not a call's line. */
  if (!got.is_object() || !got.contains("call") || !got["call"].is_string() ||
      !got.contains("args") || !got["args"].is_array() || got.size() > 3) {
    *error = "a trace line that is not a call";
    return FALSE;
  }
  *line = got;
  return TRUE;
}
