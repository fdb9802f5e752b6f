/* What the call folder's own files share, and its tests and fuzzers: the
 * rows mark, the drawable's bands as the strips and the merge read them,
 * each part's serving of the plug-in's messages and the loop over its
 * channel, the store's blocks and the trace's lines. */
#ifndef TONEJOLT_HOST_CALL_CALL_PRIVATE_H
#define TONEJOLT_HOST_CALL_CALL_PRIVATE_H

#include <stdio.h>

#include <string>

#include <nlohmann/json.hpp>

#include "host/call/call.h"
#include "protocol/wire.h"

/* ---- The rows mark (rows.cpp) ---- */

/* A new mark, at 0 rows, with the bands of a drawable of height rows, none
 * handed out yet; FALSE with a one-line message without memory. */
gboolean rows_mark_new(RowsMark *mark, gint height, std::string *error);
/* Says rows 0 to rows - 1 are final, and wakes whoever waits on them; from
 * any thread. Can't fail. */
void rows_mark_raise(RowsMark *mark, guint32 rows);
void rows_mark_free(RowsMark *mark);

/* ---- The drawable's rows and bands (drawable.cpp) ---- */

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

/* ---- The store's blocks (store.cpp) ---- */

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

/* ---- The trace's lines (trace.cpp) ---- */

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

const HostDisplay *host_display_get(void);

/* ---- The plug-in's process (plug_in.cpp) ---- */

/* Serves a plug-in whose code runs in this process, on fd, until it returns
 * or closes the channel (tests). */
gboolean plug_in_serve(int fd, PlugInOutcome *outcome);

/* ---- The serving loop (serve.cpp) ---- */

/* What a query or a call came to, as the messages said it. */
typedef struct {
  gint32 status; /* from the return; STATUS_CALLING_ERROR when it holds none */
  nlohmann::ordered_json registration; /* null until the plug-in registers */
} Served;

/* How the serving of a channel ended. */
typedef enum {
  CHANNEL_RETURNED, /* the plug-in sent its return */
  CHANNEL_CLOSED,   /* the channel ended before a return */
  CHANNEL_FAILED    /* the plug-in broke the protocol or ran out of time */
} ChannelEnd;

/* Serves fd until the plug-in returns, the channel ends, the protocol
 * breaks or timeout seconds (0: none) run out; pump, if not NULL, is
 * called often while it waits. For CHANNEL_FAILED fault says what the
 * plug-in did ("broke the protocol (...)", "did not answer within ..."). */
ChannelEnd channel_serve(int fd, gint timeout, Served *served, std::string *fault,
                         void (*pump)(void *), void *pump_data);

#endif
