/* The drawable's answers to what the plug-in asks of it: its shape, its
 * type, its memories under the numbers the plug-in's process has them, the
 * selection's bounds, the merge of the shadow and the updates, each
 * traced as its call. */
#include "host/call/call_private.h"
#include "protocol/calls.h"

// Bound once, to the address of a static record that is refilled for each image and never
// replaced, so it shows the current drawable at all times.
static HostDrawable &host = *drawable_record();

// Looks at the type alone, even when no drawable is present; answer_type adds the check of the id.
static gboolean type_in(std::initializer_list<ImageType> types) {
  for (ImageType type : types)
    if (host.image.type == type)
      return TRUE;
  return FALSE;
}

/* One of the drawable's yes-or-no answers, traced as its call. */
static gint answer_type(const char *call, gint32 drawable_id, gboolean holds) {
  // A foreign id gets a plain no, not an error, whatever the type test said.
  gint answer = drawable_is_ours(drawable_id) && holds ? 1 : 0;
  trace_call_result(call, nlohmann::json::array({ drawable_id }), answer);
  return answer;
}

/* What gimp_drawable_get answers: the drawable's shape and its memories
 * under the numbers the plug-in's process has them. */
static void drawable_get(gint32 id, WireMessage *reply) {
  // Stays zeroed for an id that is not ours, and is still encoded below, so the plug-in gets a
  // reply either way.
  CallsDrawable drawable = {};
  if (drawable_is_ours(id)) {
    // Filled by position, so the order must match the fields of CallsDrawable. A descriptor number
    // of -1 means none was shared under another number, and the host's own is given. The two
    // strides differ: 101 pixels of 3 bytes make 303 for the drawable, but 320 for the shadow,
    // rounded up to a multiple of 64.
    drawable = { TRUE,
                 id,
                 host.image.width,
                 host.image.height,
                 host.image.bpp,
                 host.pixels_fd_number >= 0 ? host.pixels_fd_number : host.image.fd,
                 host.shadow_fd_number >= 0 ? host.shadow_fd_number : host.shadow_fd,
                 (gint32)drawable_stride(),
                 (gint32)host.shadow_stride,
                 host.rows_fd_number >= 0 ? host.rows_fd_number : host.rows->fd };
    trace_call_result("gimp_drawable_get", nlohmann::json::array({ id }),
                      { { "id", id },
                        { "width", host.image.width },
                        { "height", host.image.height },
                        { "bpp", host.image.bpp } });
  } else {
    trace_call_result("gimp_drawable_get", nlohmann::json::array({ id }), nullptr);
  }
  calls_drawable_encode(&drawable, reply);
}

static void mask_bounds(gint32 id, WireMessage *reply) {
  CallsMaskBounds bounds = {};
  if (drawable_is_ours(id))
    drawable_selection_bounds(&bounds.x1, &bounds.y1, &bounds.x2, &bounds.y2);
  // Tells whether a selection was set, not whether it covers anything: one that misses the
  // drawable gives selected with four zeros, while no selection gives the whole drawable's bounds.
  bounds.selected = drawable_is_ours(id) && host.selection != SELECTION_NONE;
  trace_call_result("gimp_drawable_mask_bounds", nlohmann::json::array({ id }),
                    { { "selected", bounds.selected },
                      { "bounds", { bounds.x1, bounds.y1, bounds.x2, bounds.y2 } } });
  calls_mask_bounds_encode(&bounds, reply);
}

/* A rectangle that is not inside the drawable means the plug-in has lost
 * track of what it works on. */
static gboolean update_check(const gint32 *v, std::string *error) {
  // The ints are id, x, y, width and height. A foreign id passes, since the update is only traced.
  // The sums are made in 64 bits so that a huge x plus width cannot wrap round and seem to fit. In
  // a drawable 100 wide, x 90 with width 10 passes and x 91 is refused.
  if (!drawable_is_ours(v[0]) ||
      (v[1] >= 0 && v[2] >= 0 && v[3] >= 0 && v[4] >= 0 &&
       (gint64)v[1] + v[3] <= host.image.width && (gint64)v[2] + v[4] <= host.image.height))
    return TRUE;
  *error = "an update of " + std::to_string(v[3]) + " x " + std::to_string(v[4]) + " at " +
           std::to_string(v[1]) + "," + std::to_string(v[2]) + ", outside the drawable";
  return FALSE;
}

/* A yes-or-no answer about the drawable's type. */
static ServeOutcome type_reply(const char *call, gint32 id, gboolean holds, WireMessage *reply) {
  *reply = wire_message(WIRE_REPLY, { answer_type(call, id, holds) });
  return SERVE_ANSWERED;
}

// Only update_check fills error, and only then is SERVE_BROKEN returned. Detach, flush, update and
// the tile cache size leave reply untouched.
ServeOutcome drawable_serve(const WireMessage *request, WireMessage *reply, std::string *error) {
  const gint32 *v = request->ints;
  // A request without ints gets -1 here, so v[0] is not taken for an id the plug-in never sent.
  gint32 id = request->nints >= 1 ? v[0] : -1;
  switch (request->type) {
  case WIRE_DRAWABLE_GET: drawable_get(id, reply); return SERVE_ANSWERED;
  case WIRE_DRAWABLE_DETACH:
    trace_call("gimp_drawable_detach", nlohmann::json::array({ id }));
    return SERVE_ANSWERED;
  // Nothing to copy back: the plug-in writes straight into the shared shadow.
  case WIRE_DRAWABLE_FLUSH:
    trace_call("gimp_drawable_flush", nlohmann::json::array({ id }));
    return SERVE_ANSWERED;
  case WIRE_DRAWABLE_WIDTH: {
    guint width = drawable_is_ours(id) ? host.image.width : 0;
    trace_call_result("gimp_drawable_width", nlohmann::json::array({ id }), width);
    *reply = wire_message(WIRE_REPLY, { (gint32)width });
    return SERVE_ANSWERED;
  }
  case WIRE_DRAWABLE_HEIGHT: {
    guint height = drawable_is_ours(id) ? host.image.height : 0;
    trace_call_result("gimp_drawable_height", nlohmann::json::array({ id }), height);
    *reply = wire_message(WIRE_REPLY, { (gint32)height });
    return SERVE_ANSWERED;
  }
  case WIRE_DRAWABLE_HAS_ALPHA:
    return type_reply("gimp_drawable_has_alpha", id,
                      type_in({ IMAGE_RGBA, IMAGE_GRAYA, IMAGE_INDEXEDA }), reply);
  case WIRE_DRAWABLE_COLOR:
    return type_reply("gimp_drawable_color", id, type_in({ IMAGE_RGB, IMAGE_RGBA }), reply);
  case WIRE_DRAWABLE_GRAY:
    return type_reply("gimp_drawable_gray", id, type_in({ IMAGE_GRAY, IMAGE_GRAYA }), reply);
  case WIRE_DRAWABLE_INDEXED:
    return type_reply("gimp_drawable_indexed", id, type_in({ IMAGE_INDEXED, IMAGE_INDEXEDA }),
                      reply);
  case WIRE_MASK_BOUNDS: mask_bounds(id, reply); return SERVE_ANSWERED;
  case WIRE_MERGE_SHADOW:
    // Returns once the rows are final and the merging threads are joined, so the reply that
    // follows tells the plug-in the copy is done. A foreign id is replied to as well, with nothing
    // merged.
    drawable_merge_shadow(id, v[1]);
    *reply = wire_message(WIRE_REPLY);
    return SERVE_ANSWERED;
  case WIRE_DRAWABLE_UPDATE:
    if (!update_check(v, error))
      return SERVE_BROKEN;
    // Traced after the check, so a refused update leaves no trace of its call.
    trace_call("gimp_drawable_update", nlohmann::json::array({ id, v[1], v[2], v[3], v[4] }));
    return SERVE_ANSWERED;
  case WIRE_TILE_CACHE_NTILES:
    trace_call("gimp_tile_cache_ntiles", nlohmann::json::array({ v[0] }));
    return SERVE_ANSWERED;
  }
  return SERVE_NOT_HANDLED;
}
