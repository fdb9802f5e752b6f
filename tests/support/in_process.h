/* The host and the plug-in's code in one process, for tests and benchmarks
 * that call the plug-in's functions directly: the host serves the channel on
 * a thread of its own while the plug-in's code runs on the caller's. */
#ifndef TONEJOLT_TESTS_IN_PROCESS_H
#define TONEJOLT_TESTS_IN_PROCESS_H

#include <glib.h>

/* Connects the plug-in library to a host serving on a new thread, in place
 * of any earlier one. Synchronous: each call returns once the host has
 * served it, so the caller may look at the host's state at once. Call it
 * again in a forked child, which has no host thread of its own. */
void in_process_host_start(gboolean synchronous);

#endif
