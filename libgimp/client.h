/* The plug-in library's side of the channel, for the library's own files
 * and for a host that runs plug-in code in its own process (tests): the
 * channel, the requests, and the drawables mapped from the host's shared
 * memory. A plug-in never includes this; it sees gimp.h. */
#ifndef LIBGIMP_CLIENT_H
#define LIBGIMP_CLIENT_H

#include <string>

#include <nlohmann/json.hpp>

#include "libgimp/gimp.h"
#include "protocol/wire.h"

/* The tiles' side in pixels: the library's own choice, as under the real
 * host, where it fixes the portions of a region. */
enum { libgimp_tile_side = 64 };

/* Talks to the host over fd from now on. Synchronous: every message waits
 * for the host to have served it, as a host in the same process needs. */
void libgimp_connect(int fd, gboolean synchronous);

/* Sends a message that needs no answer. */
void libgimp_send(WireMessage message);
/* The host is gone or talks nonsense: the plug-in ends, saying why unless
 * the host is ending. */
[[noreturn]] void libgimp_channel_lost(const char *why);
/* Memory the plug-in's process cannot have: the call answers as a
 * procedure that failed, with one line of why, and the plug-in ends. */
[[noreturn]] void libgimp_memory_ran_out(const char *why);
/* Sends a request and answers the host's reply. */
WireMessage libgimp_request(WireMessage message);

/* An answer of one integer, 0 when the reply has none. */
static inline gint32 client_answer(const WireMessage &reply) {
  return reply.nints >= 1 ? reply.ints[0] : 0;
}
static inline WireMessage client_with_text(guint32 type, const std::string &text) {
  WireMessage message = wire_message(type);
  message.text = text;
  return message;
}
static inline std::string client_text(const gchar *text) {
  return text ? text : "";
}

/* Makes every top-level window the plug-in realizes from now on, and
 * gives no parent of its own, transient for window, an X window of the
 * host's on the plug-in's display (displays.cpp). Can't fail. */
void client_windows_follow(guint32 window);

/* Whether the host keeps a trace; the library then reports the calls it
 * answers itself. */
gboolean libgimp_tracing(void);
void libgimp_trace(const char *name, const nlohmann::json &args);
void libgimp_trace_result(const char *name, const nlohmann::json &args,
                          const nlohmann::json &result);

/* A drawable as the library holds it: the handle the plug-in sees first,
 * then where its pixels and its shadow are mapped. */
typedef struct {
  GDrawable drawable;
  guint32 magic;        /* tells a handle of ours from anything else */
  const guchar *pixels; /* the drawable's, read only: only the merge writes them */
  guchar *shadow;
  size_t stride;             /* bytes per row of pixels */
  size_t shadow_stride;      /* bytes per row of shadow: padded, unlike the drawable's */
  const guint32 *rows_final; /* the count of final rows from the top (calls.h) */
  guint32 *rows_page;        /* its page, the shadow's bands after it */
  GThread *pages;            /* gives pixels and shadow their pages (pages.cpp) */
  gboolean pages_stop;       /* atomic: that thread ends */
} ClientDrawable;

/* Waits until rows 0 to bottom - 1 of the drawable's pixels (not its
 * shadow's) are final: every path that hands the plug-in the drawable's
 * pixels waits so, first. */
void client_rows_wait(const ClientDrawable *client, gint64 bottom);

/* Starts giving the drawable's pixels and shadow their page-table entries,
 * top down, on a thread, as the pass will want them; no thread, no harm.
 * Stopped (and joined) before either memory is unmapped. Can't fail. */
void client_pages_start(ClientDrawable *client);
void client_pages_stop(ClientDrawable *client);

/* The library's record of a handle the plug-in passes; NULL for anything
 * it did not hand out. */
ClientDrawable *client_drawable(GDrawable *drawable);

#endif
