/* The trace of every plug-in interface call: one JSON object a line, in
 * call order, to a file or (for "-") standard error; a write that fails is
 * kept, for the run to fail on. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "host/call/call_private.h"
#include "protocol/trace_line.h"

static FILE *trace_file;
static std::string trace_path;
static int trace_errno; /* the first write's failure; 0 while none failed */

gboolean trace_open(const char *path, std::string *error) {
  /* "-" as the tools take it, but standard output may carry the image: the
   * trace goes to standard error, on a descriptor of its own so that
   * trace_end's close leaves standard error open. */
  gboolean standard = strcmp(path, "-") == 0;
  int fd = standard ? dup(STDERR_FILENO) : -1;
  trace_file = standard ? (fd >= 0 ? fdopen(fd, "w") : NULL) : fopen(path, "w");
  std::string shown = standard ? std::string("standard error") : std::string(path);
  if (!trace_file) {
    *error = "cannot write the trace " + shown + ": " + g_strerror(errno);
    if (fd >= 0)
      close(fd);
    return FALSE;
  }
  trace_path = shown;
  trace_errno = 0;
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

gboolean trace_end(std::string *error) {
  if (!trace_file)
    return TRUE;
  if (fclose(trace_file) != 0 && !trace_errno)
    trace_errno = errno;
  trace_file = NULL;
  if (!trace_errno)
    return TRUE;
  *error = "cannot write the trace " + trace_path + ": " + g_strerror(trace_errno);
  return FALSE;
}

void trace_close(void) {
  std::string ignored;
  trace_end(&ignored);
}

void trace_line(const nlohmann::ordered_json &object) {
  if (!trace_file)
    return;
  std::string text = trace_line_text(object) + "\n";
  /* A plug-in that crashes still leaves every call it made. */
  if ((fputs(text.c_str(), trace_file) < 0 || fflush(trace_file) != 0) && !trace_errno)
    trace_errno = errno ? errno : EIO;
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
