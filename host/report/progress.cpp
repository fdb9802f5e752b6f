/* The progress line: the terminal's one line drawn over itself, or a
 * batch's file's records on a pipe for its parent to draw; the run's stages
 * as one fraction; and the line's last words at a signal. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "host/report/report.h"

static gboolean progress_enabled = TRUE;
static gint progress_report_fd = -1;
static gboolean progress_showing;
static std::string progress_shown; /* the line as drawn */
static std::string progress_plain; /* the last plain line said, on a dumb terminal */
static std::string progress_name;  /* the file, as shown */
static std::string progress_text;  /* the plug-in's words for the pass */
static ProgressStage progress_stage_now = PROGRESS_READING;
static double progress_fraction;           /* the plug-in's, of the part of the pass now running */
static double pass_before, pass_share = 1; /* that part, of the whole pass */
static double (*reading_left)(void *);     /* how far rows still coming have come */
static void *reading_left_data;
static std::atomic<double> writing_fraction;
static double progress_shown_most; /* the line never goes back */
static gboolean progress_complete;
static double stage_weights[3] = { 1.0, 1.0, 1.0 };
static volatile sig_atomic_t terminal_resized = 1;
static pthread_t interrupt_thread; /* the one that draws the line */

/* What a signal says over the line: two buffers, so that the one the
 * handler may be reading is never the one being written. */
static char interrupt_text[2][512];
static std::atomic<int> interrupt_ready; /* 1 + the buffer to say; 0 for none */

void progress_quiet(gboolean quiet) {
  progress_enabled = !quiet;
}

void progress_report_to(int fd) {
  progress_report_fd = fd;
}

static gboolean progress_visible(void) {
  return progress_enabled && progress_report_fd < 0 && isatty(STDERR_FILENO);
}

/* A terminal that says it takes no escape sequences (Emacs's shell, an
 * editor's build window). */
static gboolean terminal_dumb(void) {
  const char *term = getenv("TERM");
  return term && strcmp(term, "dumb") == 0;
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

/* Columns the UTF-8 character at p takes: a wide one two, the rest one. */
static gint char_columns(const gchar *p) {
  return g_unichar_iswide(g_utf8_get_char(p)) ? 2 : 1;
}

static gint text_columns(const std::string &text) {
  gint columns = 0;
  for (const gchar *p = text.c_str(); *p; p = g_utf8_next_char(p))
    columns += char_columns(p);
  return columns;
}

/* The first characters of text that fit in columns. */
static std::string text_head(const std::string &text, gint columns) {
  const gchar *p = text.c_str();
  for (gint used = 0; *p; p = g_utf8_next_char(p)) {
    used += char_columns(p);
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
  const gchar *p = text.c_str() + text.size();
  for (gint used = 1; p > text.c_str();) {
    const gchar *before = g_utf8_find_prev_char(text.c_str(), p);
    used += char_columns(before);
    if (used > columns)
      break;
    p = before;
  }
  return "\u2026" + text.substr(p - text.c_str());
}

/* text cut in its middle to columns, its start and its end kept: a file's
 * name keeps its extension. */
static std::string text_middle(const std::string &text, gint columns) {
  if (text_columns(text) <= columns)
    return text;
  if (columns < 3)
    return text_head(text, columns);
  std::string head = text_head(text, (columns - 1) / 2);
  return head + text_tail(text, columns - text_columns(head));
}

void progress_line(const std::string &text, const std::string &plain) {
  if (!progress_visible())
    return;
  if (terminal_dumb()) {
    if (plain != progress_plain)
      fprintf(stderr, "%s\n", plain.c_str());
    progress_plain = plain;
    return;
  }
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
  interrupt_ready.store(0);
  if (progress_showing) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
  }
  progress_showing = FALSE;
  progress_shown.clear();
  progress_plain.clear();
}

/* The run as one fraction: each stage as far as it has come, the ones
 * before the stage now whole but for rows that still come while the pass
 * runs. Never less than it was drawn at. */
static double progress_overall(void) {
  if (progress_complete)
    return 1.0;
  double done[3] = { 0.0, 0.0, 0.0 };
  if (progress_stage_now > PROGRESS_READING)
    done[PROGRESS_READING] = reading_left ? CLAMP(reading_left(reading_left_data), 0.0, 1.0) : 1.0;
  if (progress_stage_now == PROGRESS_PASS)
    done[PROGRESS_PASS] = pass_before + pass_share * CLAMP(progress_fraction, 0.0, 1.0);
  else if (progress_stage_now > PROGRESS_PASS)
    done[PROGRESS_PASS] = 1.0;
  if (progress_stage_now == PROGRESS_WRITING)
    done[PROGRESS_WRITING] = CLAMP(writing_fraction.load(), 0.0, 1.0);
  double total = 0.0, overall = 0.0;
  for (gint stage = 0; stage < 3; stage++) {
    total += stage_weights[stage];
    overall += done[stage] * stage_weights[stage];
  }
  overall = total > 0.0 ? overall / total : 0.0;
  progress_shown_most = MAX(progress_shown_most, overall);
  return progress_shown_most;
}

/* The stage in words. The plug-in names itself in its progress text, as
 * plug-ins do ("tonejolt: scattering..."); beside the file's name that is
 * one name too many, so a leading word and colon are left out. */
static std::string stage_words(void) {
  if (progress_stage_now == PROGRESS_READING)
    return "reading";
  if (progress_stage_now == PROGRESS_WRITING)
    return "writing";
  if (progress_text.empty())
    return "calling the plug-in";
  size_t colon = progress_text.find(": ");
  if (colon != std::string::npos && colon > 0 && colon + 2 < progress_text.size() &&
      progress_text.find(' ') > colon)
    return progress_text.substr(colon + 2);
  return progress_text;
}

/* "NAME: WORDS [####......]  45%" cut to room: the bar goes first, then
 * the words from their end, then the name from its middle; the percentage
 * always stays. */
static std::string line_fit(const std::string &name, const std::string &words, double overall,
                            gint room) {
  char percent[16];
  snprintf(percent, sizeof percent, "%3d%%", (gint)(overall * 100.0));
  std::string head = name.empty() ? "" : name + ": ";
  gint left = room - text_columns(head) - text_columns(words) - 1 - text_columns(percent);
  gint bar_width = MIN(30, left - 3);
  if (bar_width >= 8) {
    std::string bar(bar_width, '.');
    std::fill(bar.begin(), bar.begin() + (gint)(overall * bar_width), '#');
    return head + words + " [" + bar + "] " + percent;
  }
  if (left >= 0)
    return head + words + " " + percent;
  gint words_room = room - text_columns(head) - 1 - text_columns(percent);
  if (words_room >= 4)
    return head + text_head(words, words_room - 1) + "\u2026 " + percent;
  gint name_room = room - 2 - text_columns(percent);
  if (name.empty() || name_room < 3)
    return percent;
  return text_middle(name, name_room) + ": " + percent;
}

/* Makes ready what a signal says over the line now showing. */
static void interrupt_text_set(gint percent) {
  gint next = interrupt_ready.load() == 1 ? 1 : 0;
  snprintf(interrupt_text[next], sizeof interrupt_text[next],
           "%stonejolt: %.300s%sinterrupted at %d%%\n", terminal_dumb() ? "" : "\r\033[K",
           progress_name.c_str(), progress_name.empty() ? "" : ": ", percent);
  interrupt_ready.store(next + 1);
}

static void progress_draw(void) {
  double overall = progress_overall();
  std::string words = stage_words();
  gint percent = (gint)(overall * 100.0);
  if (progress_report_fd >= 0) {
    static std::string reported;
    char record[160];
    gint length = snprintf(record, sizeof record, "%d %.60s\n", percent, words.c_str());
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
  std::string name = progress_name;
  /* Ready before the line shows: a signal sent at its sight finds it. */
  interrupt_text_set(percent);
  progress_line(line_fit(name, words, overall, MAX(terminal_width() - 1, 1)),
                (name.empty() ? "" : name + ": ") + words);
}

void progress_weights(double reading, double pass, double writing) {
  stage_weights[PROGRESS_READING] = MAX(reading, 0.0);
  stage_weights[PROGRESS_PASS] = MAX(pass, 0.0);
  stage_weights[PROGRESS_WRITING] = MAX(writing, 0.0);
}

void progress_file(const char *name) {
  progress_name = name ? name : "";
  progress_complete = FALSE;
  progress_shown_most = 0.0;
  pass_before = 0.0;
  pass_share = 1.0;
  reading_left = NULL;
}

void progress_stage(ProgressStage stage) {
  if (stage != PROGRESS_PASS || progress_stage_now != PROGRESS_PASS)
    progress_text.clear();
  progress_stage_now = stage;
  progress_fraction = 0.0;
  writing_fraction.store(0.0);
  progress_draw();
}

void progress_redraw(void) {
  progress_draw();
}

void progress_reading_by(double (*fraction)(void *), void *data) {
  reading_left = fraction;
  reading_left_data = data;
}

void progress_pass_part(double before, double share) {
  pass_before = CLAMP(before, 0.0, 1.0);
  pass_share = CLAMP(share, 0.0, 1.0 - pass_before);
  progress_fraction = 0.0;
}

void progress_writing_fraction(double fraction) {
  writing_fraction.store(fraction);
  /* Only the thread that draws the line draws it; a writer's thread's
   * fraction shows at the next draw. */
  if (pthread_equal(pthread_self(), interrupt_thread))
    progress_draw();
}

void progress_done(void) {
  progress_complete = TRUE;
  progress_draw();
  progress_clear();
}

void progress_finish(void) {
  progress_clear();
}

void progress_pass_text(const std::string &text) {
  progress_stage_now = PROGRESS_PASS;
  progress_text = text;
  progress_fraction = 0.0;
  progress_draw();
}

void progress_pass_fraction(double fraction) {
  progress_fraction = fraction;
  progress_draw();
}

/* ---- The line at a signal ---- */

static const int interrupt_signals[] = { SIGINT, SIGTERM, SIGHUP };
static struct sigaction interrupt_before[3];

/* Only async-signal-safe calls: the text was made ready beforehand. */
static void on_interrupt(int signal_number, siginfo_t *info, void *context) {
  int saved_errno = errno;
  /* The kernel may give a signal sent to the process to any thread, a
   * decoder's or an encoder's. Said there, the line drawn after it would
   * stand under the last words, so the drawing thread is given it: while it
   * runs this, it draws nothing. */
  if (!pthread_equal(pthread_self(), interrupt_thread)) {
    pthread_kill(interrupt_thread, signal_number);
    errno = saved_errno;
    return;
  }
  gint ready = interrupt_ready.exchange(0);
  if (ready) {
    const char *text = interrupt_text[ready - 1];
    size_t length = 0;
    while (text[length])
      length++;
    if (write(STDERR_FILENO, text, length) < 0) {
      /* Nowhere left to say it. */
    }
  }
  errno = saved_errno;
  const struct sigaction *before = &interrupt_before[0];
  for (gint i = 0; i < 3; i++)
    if (interrupt_signals[i] == signal_number)
      before = &interrupt_before[i];
  if (before->sa_flags & SA_SIGINFO) {
    before->sa_sigaction(signal_number, info, context);
  } else if (before->sa_handler == SIG_DFL) {
    signal(signal_number, SIG_DFL);
    raise(signal_number);
  } else if (before->sa_handler != SIG_IGN) {
    before->sa_handler(signal_number);
  }
}

void progress_interrupts_install(void) {
  static gboolean installed;
  if (installed)
    return;
  installed = TRUE;
  interrupt_thread = pthread_self();
  for (gint i = 0; i < 3; i++) {
    struct sigaction action = {};
    sigaction(interrupt_signals[i], NULL, &interrupt_before[i]);
    /* A signal ignored by whoever started us (nohup) stays ignored. */
    if (!(interrupt_before[i].sa_flags & SA_SIGINFO) && interrupt_before[i].sa_handler == SIG_IGN)
      continue;
    action.sa_sigaction = on_interrupt;
    action.sa_flags = SA_SIGINFO | (interrupt_before[i].sa_flags & SA_RESTART);
    action.sa_mask = interrupt_before[i].sa_mask;
    sigaction(interrupt_signals[i], &action, NULL);
  }
}
