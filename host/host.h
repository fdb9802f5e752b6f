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

/* ---- The drawable of the call ---- */

/* The IDs the host gives the one image and its one drawable. */
enum { host_image_id = 1, host_drawable_id = 2 };

typedef enum { SELECTION_NONE, SELECTION_RECT, SELECTION_ELLIPSE } SelectionKind;

/* Makes image (taken over, not copied) the drawable of the call, in place of
 * any earlier one, with a selection inside the rectangle x, y, w, h (ignored
 * for SELECTION_NONE). */
void host_drawable_set(HostImage *image, SelectionKind kind, gint x, gint y, gint w, gint h);

/* The drawable's pixels, as the plug-in left them. */
HostImage *host_drawable_image(void);

/* What the plug-in asked of the drawable, for the host's own checks. */
gint host_undo_steps(void);

/* The numbers under which the plug-in's process finds the drawable's
 * pixels and its shadow; -1 for the host's own (a plug-in in this process). */
void host_drawable_share_as(gint pixels_fd, gint shadow_fd);
/* The host's descriptors of the pixels (0) and of the shadow (1). */
gint host_drawable_fd(gint which);

/* ---- Serving the plug-in's messages ----
 * Each answers 1 with the reply filled in where the message needs one, 0
 * for a message of a type it does not serve, -1 with a one-line reason for
 * one that breaks the protocol. Every call served is traced as the call. */
gint drawable_serve(const WireMessage *request, WireMessage *reply, std::string *error);
gint store_serve(const WireMessage *request, WireMessage *reply, std::string *error);
gint display_serve(const WireMessage *request, WireMessage *reply, std::string *error);

/* ---- The procedure-data store ---- */

/* The store file to use; without one the default under $XDG_STATE_HOME (or
 * ~/.local/state) in tonejolt/. */
void store_open(const char *path);
std::string store_default_path(void);

/* The blocks: the size stored under key (0 for none); the block itself,
 * FALSE when none is stored; and a new block, saved at once unless held.
 * Each is traced as the plug-in's call of the same meaning. */
gint32 store_get_size(const char *key);
gboolean store_get(const char *key, std::string *bytes);
void store_set(const char *key, const void *data, guint32 length);

/* While a call runs its blocks are held; they are saved when it answers and
 * forgotten when it does not. */
void store_hold(void);
void store_commit(void);
void store_discard(void);

/* ---- Trace and progress ---- */

/* Starts the trace in path; FALSE, with a message, if it can't be opened. */
gboolean trace_open(const char *path, std::string *error);
void trace_close(void);
gboolean trace_enabled(void);
/* Stops the trace for a while: what runs between is not the call's. */
void trace_pause(FILE **held);
void trace_resume(FILE *held);
/* One line: {"call":name,"args":args}, and with a "result" (which may be
 * null) for the calls whose answer the plug-in relies on. */
void trace_call(const char *name, const nlohmann::json &args);
void trace_call_result(const char *name, const nlohmann::json &args, const nlohmann::json &result);
void trace_line(const nlohmann::ordered_json &object);
std::string trace_hex(const void *data, size_t length);

/* What a host with a window does while the plug-in works: shows progress,
 * redraws on a flush, and keeps its window alive between messages. Any may
 * be NULL; without a display the terminal's progress line is used. */
typedef struct {
  void (*progress_init)(const char *text, void *data);
  void (*progress_update)(double fraction, void *data);
  void (*flush)(void *data);
  void (*pump)(void *data); /* called often while waiting for the plug-in */
  void *data;
} HostDisplay;

void host_display_set(const HostDisplay *display);
const HostDisplay *host_display_get(void);

/* Progress goes to stderr only when enabled and stderr is a terminal: one
 * line, never wider than the terminal (re-read when it is resized). */
void progress_enable(gboolean enabled);
/* Sends progress to fd instead, one record a line, "PERCENT STAGE\n", for a
 * batch's parent to show; stops at the first failed write. */
void progress_report_to(int fd);

/* A run's progress: reading, the plug-in's pass, writing, of the file named. */
typedef enum { PROGRESS_READING, PROGRESS_PASS, PROGRESS_WRITING } ProgressStage;
void progress_file(const char *name);
void progress_stage(ProgressStage stage);
/* Removes a progress line that is showing. */
void progress_finish(void);

/* Draws text as the one progress line, cut to the terminal's width; and
 * removes it, as before a message on stderr. Only where progress shows. */
void progress_line(const std::string &text);
void progress_clear(void);

#endif
