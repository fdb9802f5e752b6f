/* The host's side of the boundary as the rest of the host sees it: the
 * drawable of the call, the rows decoded while it runs and the pieces made
 * of them, the procedure-data store, the trace, the display a window
 * lends, and the plug-in's process that registers and runs the procedure.
 * What only this folder's own files share is in call_private.h. */
#ifndef TONEJOLT_HOST_CALL_CALL_H
#define TONEJOLT_HOST_CALL_CALL_H

#include <stdio.h>

#include <string>

#include <libgimp/gimp.h>
#include <nlohmann/json.hpp>

#include "host/image/image.h"

/* ---- The drawable of the call ---- */

/* The IDs the host gives the one image and its one drawable. */
enum { host_image_id = 1, host_drawable_id = 2 };

typedef enum { SELECTION_NONE, SELECTION_RECT, SELECTION_ELLIPSE } SelectionKind;

/* Makes image (taken over, not copied) the drawable of the call, in place of
 * any earlier one, with a selection inside the rectangle x, y, w, h (ignored
 * for SELECTION_NONE). Without memory for its shadow the drawable is kept
 * but not handed to a plug-in: host_drawable_ready says why. */
void host_drawable_set(HostImage *image, SelectionKind kind, gint x, gint y, gint w, gint h);

/* The count of a drawable's rows, from the top, that are final, in a page
 * of shared memory the plug-in maps with the drawable (protocol/calls.h
 * says how it is read): a decoder raises it while the plug-in runs. */
typedef struct {
  gint fd;        /* the page's descriptor; 0 for none */
  guint32 *count; /* the page, mapped; the shadow's bands after the count */
  size_t bytes;   /* mapped at count */
} RowsMark;

/* ---- Rows as they come (rows.cpp) ---- */

/* The rows of a one-page input decoded on a thread of their own while the
 * call runs, raising the mark the drawable's rows come by. {} is a stream
 * never started: its rows came whole. */
typedef struct {
  RowsMark mark;
  GThread *thread; /* NULL once ended */
  ImageRows *rows; /* the decoder's, taken over */
  gint height;     /* the page's rows */
  guint32 raised;  /* the count said last */
  gboolean failed; /* the rows could not be read: why in error */
  std::string error;
  gint64 decoded_at;        /* when they were, in microseconds on CLOCK_BOOTTIME */
  void (*failed_now)(void); /* told on the decoder's thread that the rows failed */
} RowsStream;

/* Starts decoding rows (taken over) into their page's pixels, height rows
 * of them, on a thread. When they fail it tells failed_now (if not NULL:
 * for a run, plug_in_stop, so that a plug-in over rows that never came
 * cannot answer) and lets every waiter go. FALSE, with the rows read here
 * already and their answer in stream->failed, when no thread or mark can be
 * had. */
gboolean rows_stream_start(RowsStream *stream, ImageRows *rows, gint height,
                           void (*failed_now)(void));
/* Waits until the rows are read; FALSE with image_pages_load's message for
 * a file damaged in its rows. Asked again, the same answer. */
gboolean rows_stream_end(RowsStream *stream, std::string *error);
/* Ends the stream and lets go of its mark: once no drawable has its rows
 * by it (host_drawable_take). Can't fail. */
void rows_stream_free(RowsStream *stream);

/* ---- Strips as they are final (strips.cpp) ---- */

/* Starts encoding the pieces of strips (lent until call_strips_end) for the
 * drawable set last, on worker threads, each as soon as the bands it is
 * made of are final (host_drawable_band_final), again when written again.
 * FALSE, nothing started, when no thread can be had. */
gboolean call_strips_start(ImageStrips *strips);
/* Stops the workers. When the call answered, lets go of each piece whose
 * bytes are not those of the drawable as merged (host_drawable_band_merged_at),
 * for the save to make them; the drawable must still be set. Answers the
 * count of pieces kept: 0 when none was started. Can't fail. */
gint call_strips_end(gboolean answered);

/* The drawable set last gets its rows by mark (lent: kept until the next
 * host_drawable_set or host_drawable_take) rather than whole: the plug-in
 * waits for each row, and the merge for all of them. */
void host_drawable_rows_by(const RowsMark *mark);

/* The drawable's pixels, as the plug-in left them. */
HostImage *host_drawable_image(void);

/* Hands the drawable's pixels, as the plug-in left them, over to image
 * (which then owns them), and lets go of the shadow: the drawable is gone
 * until the next host_drawable_set. */
void host_drawable_take(HostImage *image);
/* host_drawable_take for a caller that needs no pixels after: image gets
 * the shape and metadata, without pixels, and the pixels, as the shadow,
 * are given back on a thread of their own while the caller goes on (the
 * tail of a file whose pieces are all made). Can't fail. */
void host_drawable_take_shape(HostImage *image);

/* What the plug-in asked of the drawable, for the host's own checks. */
gint host_undo_steps(void);

/* ---- The procedure-data store ---- */

/* The store file to use; without one the default under $XDG_STATE_HOME (or
 * ~/.local/state) in tonejolt/. */
void store_open(const char *path);
std::string store_default_path(void);

/* While a call runs its blocks are held; they are saved when it answers
 * (FALSE with a one-line message when the save fails) and forgotten when
 * it does not. */
void store_hold(void);
gboolean store_commit(std::string *error);
void store_discard(void);

/* ---- The trace ---- */

/* Starts the trace in path; FALSE, with a message, if it can't be opened. */
gboolean trace_open(const char *path, std::string *error);
/* Ends the trace: FALSE, with a line naming the file and the cause, when
 * any of its lines or its closing failed (a full disk), so that a run does
 * not call a trace cut short a success. TRUE when there was no trace. */
gboolean trace_end(std::string *error);
/* Ends the trace, whatever became of its writes. */
void trace_close(void);

/* ---- A window's display ---- */

/* What a host with a window does while the plug-in works: shows progress,
 * redraws on a flush, and keeps its window alive between messages. Any may
 * be NULL; without a display the terminal's progress line is used. The
 * plug-in's own windows are kept with window, an X window (0: none). */
typedef struct {
  void (*progress_init)(const char *text, void *data);
  void (*progress_update)(double fraction, void *data);
  void (*flush)(void *data);
  void (*pump)(void *data); /* called often while waiting for the plug-in */
  void *data;
  guint32 window; /* the X window the plug-in's windows are transient for */
} HostDisplay;

void host_display_set(const HostDisplay *display);

/* ---- The plug-in's process (plug_in.cpp, registration.cpp) ---- */

/* The plug-in executable into file: path when given, else the first
 * tonejolt-plug-in beside the host's own, in the installed libexec folder
 * relative to it, or in the one the host was built for. FALSE when there is
 * none, or path cannot be run, with a line naming where it looked (and the
 * one beside, or path, in file). */
gboolean plug_in_path(const char *path, const char *argv0, std::string *file, std::string *error);

/* Queries the plug-in; answers its registration ({"name", "blurb", ...,
 * "image_types", "params": [...], "return_vals": [...]}), or FALSE with a
 * one-line message in error. A plug-in that has not registered within
 * timeout seconds (0: a minute) is killed. */
gboolean plug_in_query(const std::string &path, nlohmann::ordered_json *registration,
                       std::string *error, gint timeout = 0);

/* The registration as plug_in_query answers it, kept between runs in the
 * user's cache and asked again only when the plug-in's file changes. */
gboolean plug_in_registration(const std::string &path, nlohmann::ordered_json *registration,
                              std::string *error, gint timeout = 0);

/* Whether the registered procedure takes the seven parameters a call
 * passes (run mode, image, drawable, four integers); if not, why. */
gboolean plug_in_takes_call(const nlohmann::ordered_json &registration, std::string *error);

/* One call of the procedure: run mode and values as parameters 0 and 3 to
 * 6, the host's drawable as 1 and 2. */
typedef struct {
  const char *name; /* the procedure */
  gint32 mode;
  gint32 values[4];
  gint timeout; /* seconds, 0 for none */
} PlugInCall;

typedef struct {
  gboolean answered; /* the plug-in returned a status */
  gint32 status;     /* when answered */
  std::string fault; /* when not: "crashed (SIGSEGV)", "broke the protocol (...)", ... */
} PlugInOutcome;

/* Runs the call on the host's drawable (host_drawable_set), serving every
 * interface call the plug-in makes. The store is written only when the call
 * answers. Answers FALSE when it did not; outcome says which. */
gboolean plug_in_run(const std::string &path, const PlugInCall *call, PlugInOutcome *outcome);

/* Starts the plug-in of the next plug_in_run now, before the input is read,
 * giving it the drawable's memories made empty: that run takes it when its
 * drawable is in those memories, and ends it and starts its own when not.
 * Nothing is said when it cannot start: the run starts its own and says
 * why that failed. Can't fail. */
void plug_in_start_early(const std::string &path);

/* Ends a plug-in started early that no run took, and lets go of the
 * memories made for it. Can't fail. */
void plug_in_early_end(void);

/* Waits for the end of the last plug-in that answered, which plug_in_run
 * leaves to a thread of its own (killed when it has not ended in a while,
 * as an answered one is). Before the process ends. Can't fail. */
void plug_in_ended(void);

/* Has the next plug_in_run ask wanted(data) once its plug-in has answered,
 * before the store is kept: FALSE makes the call one that did not answer
 * (the drawable's rows failed to come). For that one run only. */
void plug_in_answer_wanted(gboolean (*wanted)(void *data), void *data);

/* Ends the plug-in of the call running now (or of the next one to start,
 * where none runs yet) at once, as if it had crashed: for another thread
 * that learns the call's result will not be wanted, or a window whose user
 * cancels the run. Cleared as that call ends. Can't fail. */
void plug_in_stop(void);

/* The name of a status value, "STATUS_SUCCESS" and so on. */
const char *status_name(gint32 status);

#endif
