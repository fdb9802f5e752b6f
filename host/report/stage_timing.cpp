/* Each stage's wall time, and when it began and ended after the process
 * started, said on stderr when TONEJOLT_TIMING is set: where a run's time
 * goes, and which stages overlap, without a profiler. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "host/report/report.h"
#include "host/report/stage_timing.h"

static gint64 stage_started;

gint64 boot_clock_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (gint64)now.tv_sec * G_USEC_PER_SEC + now.tv_nsec / 1000;
}

/* When this process started, on boot_clock_now()'s clock: the kernel's
 * stamp (to its tick, a hundredth of a second here), so that the dynamic
 * linking before any code of ours counts; the first moment our code ran
 * when /proc cannot say. */
static gint64 process_start_read(void) {
  gint64 first_code = boot_clock_now();
  gchar *stat = NULL;
  gint64 started = first_code;
  /* The second field, the command, may hold spaces: the fields after it
   * are counted from its closing parenthesis; the start is the 22nd. */
  if (g_file_get_contents("/proc/self/stat", &stat, NULL, NULL) && strrchr(stat, ')')) {
    unsigned long long ticks = 0;
    const char *fields_3_to_22 = " %*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s"
                                 " %*s %*s %*s %*s %*s %*s %llu";
    if (sscanf(strrchr(stat, ')') + 1, fields_3_to_22, &ticks) == 1 && ticks > 0)
      started = (gint64)ticks * G_USEC_PER_SEC / sysconf(_SC_CLK_TCK);
  }
  g_free(stat);
  return MIN(started, first_code);
}
static const gint64 process_started = process_start_read();

void stage_said(const char *stage, gint64 from, gint64 to) {
  if (!getenv("TONEJOLT_TIMING"))
    return;
  char seconds[96];
  snprintf(seconds, sizeof seconds, "%.3f s, from %.3f to %.3f s", (to - from) / 1e6,
           (from - process_started) / 1e6, (to - process_started) / 1e6);
  say(std::string(stage) + " " + seconds);
}

gint64 stage_done(const char *stage) {
  gint64 now = boot_clock_now();
  if (stage)
    stage_said(stage, stage_started, now);
  stage_started = now;
  return now;
}
