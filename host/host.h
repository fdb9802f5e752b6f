/* The host's own interface: images in memory and on disk, the drawable the
 * plug-in works on, the procedure-data store, the trace and progress, and
 * the answers to the plug-in's messages. The plug-in never includes this; it
 * sees libgimp/gimp.h. */
#ifndef TONEJOLT_HOST_HOST_H
#define TONEJOLT_HOST_HOST_H

#include <stddef.h>
#include <stdio.h>
#include <string>

#include <nlohmann/json.hpp>

#include <libgimp/gimp.h>
#include "protocol/wire.h"

/* ---- Images, and the host's byte I/O ---- */

#include "host/image/image.h"
#include "host/io/io.h"

/* The drawable of the call, the store, the trace, a window's display and
 * the answers to the plug-in's messages. */
#include "host/call/call.h"

/* Messages, exit statuses and the progress line. */
#include "host/report.h"

#endif
