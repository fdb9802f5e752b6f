/* Messages for the user: failures said, warnings unless quiet, each over
 * the progress line (progress.cpp) that may be showing. */
#include <poll.h>
#include <stdio.h>

#include "host/report/report.h"

static gboolean warnings_silenced;

void say(const std::string &message) {
  progress_clear();
  fprintf(stderr, "tonejolt: %s\n", message.c_str());
}

ExitStatus usage_error(const std::string &message) {
  say(message);
  return exit_usage;
}

gboolean reader_gone(int fd) {
  /* A pipe without a reader polls as an error, a socket without its peer
   * as hung up; a full disk polls as writable. */
  struct pollfd end = { fd, POLLOUT, 0 };
  return poll(&end, 1, 0) == 1 && (end.revents & (POLLERR | POLLHUP)) != 0;
}

void warn(const std::string &message) {
  if (!warnings_silenced)
    say(message);
}

void warn_lines(const std::string &lines) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos)
      end = lines.size();
    if (end > start)
      warn(lines.substr(start, end - start));
    start = end + 1;
  }
}

void report_quiet(gboolean quiet) {
  warnings_silenced = quiet;
  progress_quiet(quiet);
}
