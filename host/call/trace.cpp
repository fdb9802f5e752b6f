/* The trace of every plug-in interface call: one JSON object a line, in
 * call order. */
#include <stdio.h>

#include "host/call/call.h"
#include "protocol/trace_line.h"

static FILE *trace_file;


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
  fputs(trace_line_text(object).c_str(), trace_file);
  fputc('\n', trace_file);
  /* A plug-in that crashes still leaves every call it made. */
  fflush(trace_file);
}

void trace_call(const char *name, const nlohmann::json &args) {
  if (trace_file)
    trace_line(trace_line_call(name, args));
}

void trace_call_result(const char *name, const nlohmann::json &args, const nlohmann::json &result) {
  if (trace_file)
    trace_line(trace_line_result(name, args, result));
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
