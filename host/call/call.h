/* The host's side of the boundary, less the plug-in's process (plug_in.h):
 * the drawable of the call, the procedure-data store, the trace, the
 * display a window lends, and the answers to the plug-in's messages. */
#ifndef TONEJOLT_HOST_CALL_CALL_H
#define TONEJOLT_HOST_CALL_CALL_H

#include <stdio.h>

#include <string>

#include <libgimp/gimp.h>
#include <nlohmann/json.hpp>

#include "host/image/image.h"
#include "protocol/wire.h"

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

/* A new mark, at 0 rows, with the bands of a drawable of height rows, none
 * handed out yet; FALSE with a one-line message without memory. */
gboolean rows_mark_new(RowsMark *mark, gint height, std::string *error);
/* Says rows 0 to rows - 1 are final, and wakes whoever waits on them; from
 * any thread. Can't fail. */
void rows_mark_raise(RowsMark *mark, guint32 rows);
void rows_mark_free(RowsMark *mark);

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
  gint64 decoded_at; /* when they were, in microseconds on CLOCK_BOOTTIME */
} RowsStream;

/* Starts decoding rows (taken over) into their page's pixels, height rows
 * of them, on a thread. When they fail it stops the running call's plug-in
 * (plug_in_stop) and lets every waiter go. FALSE, with the rows read here
 * already and their answer in stream->failed, when no thread or mark can be
 * had. */
gboolean rows_stream_start(RowsStream *stream, ImageRows *rows, gint height);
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
/* Whether every row of the drawable is final: none still to be decoded.
 * Can't fail. */
gboolean host_drawable_rows_final(void);

/* The drawable's bands (calls.h), rows calls_band_rows at a time. */
gint host_drawable_bands(void);
/* The page the plug-in's library counts the shadow's portions in. */
guint32 *host_drawable_rows_page(void);
/* Whether band's rows are, as far as is known now, what the merge will
 * make of them: decoded, and either outside the selection or written to
 * the shadow with every portion over them released; *generation is then
 * the shadow's generation of them (0 outside the selection). From any
 * thread while the call runs. */
gboolean host_drawable_band_final(gint band, guint32 *generation);
/* Whether rows made of band at generation are the merged drawable's: the
 * last merge took the band's shadow at that generation, or the merge does
 * not touch the band. */
gboolean host_drawable_band_merged_at(gint band, guint32 generation);
/* Rows from to to - 1 as the merge combines the drawable and its shadow
 * now, packed into out (width * bpp bytes a row). From any thread while
 * the call runs; can't fail. */
void host_drawable_rows_merged(gint from, gint to, guchar *out);
/* Where rows from to to - 1 of the merged result already lie as they are,
 * one memory's rows (*rows, *stride bytes apart), when each is all the
 * drawable's or all the shadow's and all of them the same one: TRUE, and
 * they can be read there as host_drawable_rows_merged would copy them.
 * FALSE for rows the merge would combine. Can't fail. */
gboolean host_drawable_rows_in_place(gint from, gint to, const guchar **rows, size_t *stride);

/* Whether the drawable set last can be handed to a plug-in; FALSE with a
 * one-line message when its shadow found no memory. */
gboolean host_drawable_ready(std::string *error);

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

/* The numbers under which the plug-in's process finds the drawable's
 * pixels, its shadow and its rows mark; -1 for the host's own (a plug-in in
 * this process). */
void host_drawable_share_as(gint pixels_fd, gint shadow_fd, gint rows_fd = -1);
/* The host's descriptors of the pixels (0), of the shadow (1) and of the
 * rows mark (2). */
gint host_drawable_fd(gint which);

/* ---- Serving the plug-in's messages ---- */

typedef enum {
  SERVE_ANSWERED,    /* served; the reply filled in where the message needs one */
  SERVE_NOT_HANDLED, /* a type this part does not serve */
  SERVE_BROKEN       /* breaks the protocol; a one-line reason in error */
} ServeOutcome;

/* Each serves the messages of its part; every call served is traced as the
 * call. */
ServeOutcome drawable_serve(const WireMessage *request, WireMessage *reply, std::string *error);
ServeOutcome store_serve(const WireMessage *request, WireMessage *reply, std::string *error);
ServeOutcome display_serve(const WireMessage *request, WireMessage *reply, std::string *error);

/* ---- The procedure-data store ---- */

/* The store file to use; without one the default under $XDG_STATE_HOME (or
 * ~/.local/state) in tonejolt/. */
void store_open(const char *path);
std::string store_default_path(void);

/* The blocks: the size stored under key (0 for none); the block itself,
 * FALSE when none is stored. Each is traced as the plug-in's call of the
 * same meaning. A store file that cannot be read is said once on stderr and
 * taken as an empty store. */
gint32 store_get_size(const char *key);
gboolean store_get(const char *key, std::string *bytes);
/* A new block, saved at once unless held; traced as gimp_set_data. FALSE
 * with a one-line message for a key or a block the store does not take, or
 * a save that failed. */
gboolean store_set(const char *key, const void *data, guint32 length, std::string *error);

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

/* ---- A window's display ---- */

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

#endif
