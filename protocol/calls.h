/* The payload of each message whose integers and text mean more than one
 * answer: one record, one encode and one decode for both sides, so that
 * what the plug-in writes and what the host reads are the same positions.
 * A decode treats the message as outside input: it answers FALSE with a
 * one-line reason for one that does not hold what its type says. */
#ifndef PROTOCOL_CALLS_H
#define PROTOCOL_CALLS_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/wire.h"

/* A parameter or a return value: its type and, for the integer types the
 * host passes, its value. */
typedef struct {
  gint32 type; /* a GParamType */
  gint32 value;
} CallsValue;

/* As many values as a run or a return message has room for. */
enum { calls_max_values = (wire_max_ints - 2) / 2 };

/* ---- WIRE_RUN: the call the host asks the plug-in to run ---- */

typedef struct {
  gboolean trace;   /* the host keeps a trace: report the calls the library answers */
  guint32 window;   /* the X window the plug-in's own windows belong to; 0: none */
  std::string name; /* the procedure */
  gint nparams;     /* 0 to calls_max_values */
  CallsValue params[calls_max_values];
} CallsRun;

/* Encodes run (at most calls_max_values parameters) into message, the
 * window after the parameters where there is one and room is left (a call's
 * seven parameters leave it). Can't fail. */
void calls_run_encode(const CallsRun *run, WireMessage *message);
/* Decodes a run message; FALSE with the reason when its count of
 * parameters is not the one its integers hold. */
gboolean calls_run_decode(const WireMessage *message, CallsRun *run, std::string *error);

/* ---- WIRE_RETURN: the end of the plug-in's query or run ---- */

typedef struct {
  gint nvalues; /* 0 to calls_max_values; a query returns none */
  CallsValue values[calls_max_values];
} CallsReturn;

void calls_return_encode(const CallsReturn *returned, WireMessage *message);
/* FALSE with the reason when the count does not match the values. */
gboolean calls_return_decode(const WireMessage *message, CallsReturn *returned, std::string *error);

/* ---- WIRE_INSTALL: the procedure the plug-in registers ---- */

typedef struct {
  gint64 type; /* a GParamType */
  std::string name;
  std::string description;
} CallsParamDef;

typedef struct {
  std::string name, blurb, help, author, copyright, date, menu_path, image_types;
  gint64 type; /* a GProcedureType */
  std::vector<CallsParamDef> params, return_vals;
} CallsInstall;

/* The registration travels as JSON, in the shape the host keeps and
 * prints: {"name", "blurb", ..., "image_types", "type", "params": [...],
 * "return_vals": [...]}, each definition {"type", "name", "description"}. */
nlohmann::ordered_json calls_install_json(const CallsInstall *install);
/* Reads a registration in that shape (the message's, or one kept by the
 * host); FALSE when it is not one. */
gboolean calls_install_from_json(const nlohmann::ordered_json &json, CallsInstall *install);

void calls_install_encode(const CallsInstall *install, WireMessage *message);
/* FALSE with the reason when the text is not a registration. */
gboolean calls_install_decode(const WireMessage *message, CallsInstall *install,
                              std::string *error);

/* ---- WIRE_SET_DATA: a block for the store ---- */

typedef struct {
  std::string key;   /* without a zero byte */
  std::string block; /* any bytes */
} CallsSetData;

/* The key, a zero byte and the block must fit in wire_max_text: the
 * sender checks that first. */
void calls_set_data_encode(const CallsSetData *data, WireMessage *message);
/* FALSE with the reason when the key does not end where the integer says
 * or holds a zero byte. */
gboolean calls_set_data_decode(const WireMessage *message, CallsSetData *data, std::string *error);

/* ---- The host's replies that carry more than one answer ---- */

/* To gimp_get_data: the block stored under the key, if any. */
typedef struct {
  gboolean found;
  std::string block; /* empty when not found */
} CallsData;

void calls_data_encode(const CallsData *data, WireMessage *reply);
/* FALSE when the reply is not one of these. */
gboolean calls_data_decode(const WireMessage *reply, CallsData *data, std::string *error);

/* To gimp_drawable_get: the drawable's shape and where its two memories are. */
typedef struct {
  gboolean found; /* the rest is zero when not */
  gint32 id;
  gint32 width, height; /* pixels */
  gint32 bpp;           /* bytes per pixel, 1 to 4 */
  gint32 pixels_fd;     /* the drawable's memory, as the plug-in's process numbers it */
  gint32 shadow_fd;
  gint32 stride;        /* bytes per pixel row, at least width * bpp */
  gint32 shadow_stride; /* bytes per shadow row, at least stride */
  gint32 rows_fd;       /* a page whose first 32 bits count the final rows (below) */
} CallsDrawable;

void calls_drawable_encode(const CallsDrawable *drawable, WireMessage *reply);
/* A reply that does not say found is a drawable not found. FALSE with the
 * reason for a found one whose shape is impossible: mapping it would read
 * past its memory. */
gboolean calls_drawable_decode(const WireMessage *reply, CallsDrawable *drawable,
                               std::string *error);

/* The drawable's rows may still be coming, decoded top to bottom while the
 * plug-in runs: the first 32 bits of the page at rows_fd, in native order,
 * count the rows from the top that are final. The host only raises the
 * count; the pixels of a row below it are never written again before the
 * merge. A drawable that came whole counts all its rows from the start. */

/* Waits until count (in the mapped page) reaches rows: an acquire load,
 * and while it falls short a wait on a futex shared between processes,
 * never a spin. The rows below it are then safe to read. */
void calls_rows_wait(const guint32 *count, guint32 rows);
/* Makes rows the count (a release store: the rows' pixels are seen before
 * it) and wakes every waiter. Can't fail. */
void calls_rows_raise(guint32 *count, guint32 rows);

/* The same page also keeps, after the count, the shadow's bands: rows
 * calls_band_rows at a time from the top, the drawable's tile rows. The
 * plug-in's library raises a band's generation each time it hands out a
 * portion of the shadow over it and counts the portions not yet released;
 * once a band's count drops to zero it raises the page's count of releases
 * and wakes whoever waits on it. The host reads them to encode the rows the
 * plug-in is done with while it still runs; a band's generation unchanged
 * since then says its shadow rows are too. */
enum { calls_band_rows = 64 };

typedef struct {
  guint32 generation; /* raised at each portion handed out over the band */
  guint32 open;       /* portions over the band handed out, not yet released */
} CallsBand;

/* The page's bytes for a drawable of height rows: the count, the count of
 * releases, and a CallsBand for each band. Can't fail. */
size_t calls_rows_page_bytes(gint32 height);
/* In the mapped page: its count of releases, and band i's record. */
guint32 *calls_releases(guint32 *page);
CallsBand *calls_band(guint32 *page, gint32 band);
/* Raises the band's generation and counts one more portion over it. */
void calls_band_open(guint32 *page, gint32 band);
/* Counts one portion over the band less; at none, raises the releases and
 * wakes one of their waiters. Can't fail. */
void calls_band_release(guint32 *page, gint32 band);
/* Waits until the count of releases is no longer seen (or a raise wakes
 * it): a futex wait, never a spin; answers the count now. */
guint32 calls_releases_wait(guint32 *page, guint32 seen);
/* Raises the releases and wakes up to waiters of their waiters (INT_MAX:
 * all): one for what one of them can take, who wakes the next if there is
 * more, rather than all of them to find one thing. Can't fail. */
void calls_releases_raise(guint32 *page, gint waiters);

/* To gimp_drawable_mask_bounds: whether there is a selection, and the
 * rectangle x1, y1 to x2, y2 (exclusive) that holds it. */
typedef struct {
  gint32 selected;
  gint32 x1, y1, x2, y2;
} CallsMaskBounds;

void calls_mask_bounds_encode(const CallsMaskBounds *bounds, WireMessage *reply);
/* FALSE, with bounds all zero, when the reply is not one of these. */
gboolean calls_mask_bounds_decode(const WireMessage *reply, CallsMaskBounds *bounds,
                                  std::string *error);

#endif
