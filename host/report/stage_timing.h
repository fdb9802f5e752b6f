/* The stages of a run timed for TONEJOLT_TIMING: how long each took, and
 * when it began and ended after the process started (the kernel's stamp of
 * its start, so that the dynamic linking counts too). */
#ifndef TONEJOLT_HOST_REPORT_STAGE_TIMING_H
#define TONEJOLT_HOST_REPORT_STAGE_TIMING_H

#include <glib.h>

/* Microseconds on the clock the kernel stamps a process's start with
 * (CLOCK_BOOTTIME). Can't fail. */
gint64 boot_clock_now(void);

/* Says "STAGE T s, from A to B s" when TONEJOLT_TIMING is set: the stage
 * from from to to, both boot_clock_now() times. */
void stage_said(const char *stage, gint64 from, gint64 to);

/* Ends the stage begun at the last call (said as stage_said says it; a
 * NULL stage is not said) and begins the next one now: answers when. */
gint64 stage_done(const char *stage);

#endif
