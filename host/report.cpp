/* Messages, and the progress line: the terminal's one line drawn over
 * itself, or a batch's file's records on a pipe for its parent to draw. */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "host/report.h"

static gboolean progress_enabled = TRUE;
static gint progress_report_fd = -1;
static gboolean progress_showing;
static std::string progress_shown; /* the line as drawn */
static std::string progress_name;  /* the file, as shown */
static std::string progress_text;  /* the plug-in's words for the pass */
static ProgressStage progress_stage_now = PROGRESS_PASS;
static double progress_fraction;
static volatile sig_atomic_t terminal_resized = 1;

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

void progress_enable(gboolean enabled) {
  progress_enabled = enabled;
}

void progress_report_to(int fd) {
  progress_report_fd = fd;
}

static gboolean progress_visible(void) {
  return progress_enabled && progress_report_fd < 0 && isatty(STDERR_FILENO);
}

static void on_resize(int) {
  terminal_resized = 1;
}

/* The terminal's width, re-read after it changes; 80 when it says none. */
static gint terminal_width(void) {
  static gint width;
  static gboolean watching;
  if (!watching) {
    struct sigaction action = {};
    action.sa_handler = on_resize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, NULL);
    watching = TRUE;
    terminal_resized = 1;
  }
  if (terminal_resized) {
    terminal_resized = 0;
    struct winsize size = {};
    width = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  }
  return width;
}

/* Columns a UTF-8 text takes: wide characters two, the rest one. */
static gint text_columns(const std::string &text) {
  gint columns = 0;
  for (const gchar *p = text.c_str(); *p; p = g_utf8_next_char(p))
    columns += g_unichar_iswide(g_utf8_get_char(p)) ? 2 : 1;
  return columns;
}

/* The first characters of text that fit in columns. */
static std::string text_head(const std::string &text, gint columns) {
  const gchar *p = text.c_str();
  for (gint used = 0; *p; p = g_utf8_next_char(p)) {
    used += g_unichar_iswide(g_utf8_get_char(p)) ? 2 : 1;
    if (used > columns)
      break;
  }
  return text.substr(0, p - text.c_str());
}

/* The last characters of text that fit in columns, after an ellipsis when
 * some are left out. */
static std::string text_tail(const std::string &text, gint columns) {
  if (text_columns(text) <= columns)
    return text;
  if (columns < 2)
    return "";
  std::string tail;
  gint used = 1;
  for (const gchar *p = text.c_str() + text.size(); p > text.c_str();) {
    const gchar *before = g_utf8_find_prev_char(text.c_str(), p);
    gint width = g_unichar_iswide(g_utf8_get_char(before)) ? 2 : 1;
    if (used + width > columns)
      break;
    used += width;
    p = before;
    tail = text.substr(p - text.c_str());
  }
  return "\u2026" + tail;
}

void progress_line(const std::string &text) {
  if (!progress_visible())
    return;
  /* One column short of the edge: a character in the last column leaves
   * some terminals waiting to wrap. */
  gint room = MAX(terminal_width() - 1, 1);
  std::string shown = text_columns(text) > room ? text_head(text, room) : text;
  if (progress_showing && shown == progress_shown)
    return;
  fprintf(stderr, "\r%s\033[K", shown.c_str());
  fflush(stderr);
  progress_shown = shown;
  progress_showing = TRUE;
}

void progress_clear(void) {
  if (progress_showing) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
  }
  progress_showing = FALSE;
  progress_shown.clear();
}

/* The whole run as one fraction: reading the first third, the pass the
 * second, writing the last. Neither reading nor writing says how far it
 * has come, so each holds at its start. */
static void progress_draw(void) {
  double fraction = MIN(MAX(progress_fraction, 0.0), 1.0);
  double overall =
      ((int)progress_stage_now + (progress_stage_now == PROGRESS_PASS ? fraction : 0.0)) / 3.0;
  const char *words[] = { "reading", NULL, "writing" };
  std::string stage = words[progress_stage_now] ? words[progress_stage_now] : progress_text;
  gint percent = (gint)(overall * 100.0);
  if (progress_report_fd >= 0) {
    static std::string reported;
    char record[160];
    gint length = snprintf(record, sizeof record, "%d %.60s\n", percent, stage.c_str());
    if (reported == record)
      return;
    reported = record;
    /* One short write a record, so that the reader never sees half of one. */
    if (write(progress_report_fd, record, MIN(length, (gint)sizeof record - 1)) < 0)
      progress_report_fd = -1;
    return;
  }
  if (!progress_visible())
    return;
  gint room = MAX(terminal_width() - 1, 1);
  char tail[32];
  snprintf(tail, sizeof tail, " %3d%%", percent);
  std::string name = progress_name.empty() ? "" : progress_name + ": ";
  std::string text = stage + tail;
  gint bar_width = MIN(30, room - text_columns(name) - text_columns(text) - 3);
  if (bar_width >= 8) {
    std::string bar(bar_width, '.');
    std::fill(bar.begin(), bar.begin() + (gint)(overall * bar_width), '#');
    text = stage + " [" + bar + "]" + tail;
  }
  /* Short of room the file's name gives way first, keeping its end. */
  gint name_room = room - text_columns(text);
  progress_line(text_tail(name, MAX(name_room, 0)) + text);
}

void progress_file(const char *name) {
  progress_name = name ? name : "";
}

void progress_stage(ProgressStage stage) {
  progress_stage_now = stage;
  progress_fraction = 0.0;
  progress_draw();
}

void progress_finish(void) {
  progress_clear();
}

void progress_pass_text(const std::string &text) {
  progress_text = text;
  progress_stage(PROGRESS_PASS);
}

void progress_pass_fraction(double fraction) {
  progress_fraction = fraction;
  progress_draw();
}
