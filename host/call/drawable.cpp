/* The one drawable of a call: its pixels and its shadow copy, both in
 * memory the plug-in maps, the count of its rows that are final (whole, or
 * raised by a decoder while the call runs), the selection, the merge, and
 * the answers to what the plug-in asks of them. */
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host/image/image.h"
#include "host/call/call.h"
#include "protocol/calls.h"

typedef struct {
  HostImage image; /* the drawable's own pixels */
  guchar *shadow;  /* the shadow copy, shared; its pages come as the plug-in writes */
  gint shadow_fd;
  size_t shadow_stride; /* bytes per shadow row: padded, unlike the drawable's */
  SelectionKind selection;
  gint sel_x, sel_y, sel_w, sel_h; /* the selection's rectangle, unclipped */
  gint undo_steps;
  gboolean present;
  std::string refusal;  /* why a drawable that is not present was refused */
  RowsMark whole;       /* the mark of a drawable set whole: all its rows */
  const RowsMark *rows; /* the mark in use: whole's, or a decoder's */
} HostDrawable;

static HostDrawable host;

/* The numbers under which the plug-in's process has the three memories. */
static gint pixels_fd_number = -1, shadow_fd_number = -1, rows_fd_number = -1;

void host_drawable_rows_by(const RowsMark *mark) {
  host.rows = mark;
}

static void shadow_free(void) {
  shared_memory_settle();
  if (host.shadow)
    munmap(host.shadow, MAX(host.shadow_stride * host.image.height, (size_t)1));
  if (host.shadow_fd > 0)
    close(host.shadow_fd);
  host.shadow = NULL;
  host.shadow_fd = 0;
}

void host_drawable_set(HostImage *image, SelectionKind kind, gint x, gint y, gint w, gint h) {
  image_free(&host.image);
  shadow_free();
  host.image = *image;
  memset(image, 0, sizeof(*image));
  /* Rows padded to whole cache lines: a pass must take each region's own
   * rowstride, and this one differs from the drawable's. */
  host.shadow_stride = ((size_t)host.image.width * host.image.bpp + 63) / 64 * 64;
  host.shadow_fd = shared_memory_new("tonejolt-shadow", host.shadow_stride * host.image.height,
                                     (void **)&host.shadow);
  host.selection = kind;
  host.sel_x = x;
  host.sel_y = y;
  host.sel_w = w;
  host.sel_h = h;
  host.undo_steps = 0;
  /* As image_alloc refuses an image, not an end of the host: the call that
   * would use the drawable is refused with this. */
  host.present = host.shadow_fd >= 0;
  host.refusal.clear();
  std::string no_mark;
  if (host.present && !host.whole.count && !rows_mark_new(&host.whole, &no_mark)) {
    host.present = FALSE;
    host.refusal = no_mark;
    return;
  }
  if (host.whole.count)
    rows_mark_raise(&host.whole, (guint32)host.image.height);
  host.rows = &host.whole;
  if (!host.present) {
    host.shadow_fd = 0;
    host.refusal = "cannot run: no memory for the shadow of a " + std::to_string(host.image.width) +
                   " x " + std::to_string(host.image.height) + " image";
  }
}

gboolean host_drawable_ready(std::string *error) {
  if (host.refusal.empty())
    return TRUE;
  *error = host.refusal;
  return FALSE;
}

void host_drawable_share_as(gint pixels_fd, gint shadow_fd, gint rows_fd) {
  pixels_fd_number = pixels_fd;
  shadow_fd_number = shadow_fd;
  rows_fd_number = rows_fd;
}

gint host_drawable_fd(gint which) {
  return which == 0 ? host.image.fd : which == 1 ? host.shadow_fd : host.rows->fd;
}

HostImage *host_drawable_image(void) {
  return &host.image;
}

void host_drawable_take(HostImage *image) {
  *image = host.image;
  memset(&host.image, 0, sizeof(host.image));
  shadow_free();
  host.rows = &host.whole;
  host.present = FALSE;
  host.refusal = "cannot run: there is no drawable";
}

gint host_undo_steps(void) {
  return host.undo_steps;
}

static gboolean is_ours(gint32 drawable_id) {
  return host.present && drawable_id == host_drawable_id;
}

static size_t image_stride(void) {
  return (size_t)host.image.width * host.image.bpp;
}

/* The columns xs to xe - 1 of row py that the selection covers, clipped to
 * the drawable; FALSE where it covers none. The one definition of "inside"
 * for the bounds and the merge alike. */
static gboolean selection_span(gint py, gint *xs, gint *xe) {
  gint left = 0, right = host.image.width;
  if (host.selection != SELECTION_NONE) {
    if (py < host.sel_y || py >= host.sel_y + host.sel_h)
      return FALSE;
    left = host.sel_x;
    right = host.sel_x + host.sel_w;
  }
  if (host.selection == SELECTION_ELLIPSE) {
    /* Pixel centres inside the ellipse inscribed in the rectangle. */
    double ry = host.sel_h / 2.0, rx = host.sel_w / 2.0;
    double dy = (py + 0.5 - (host.sel_y + ry)) / ry;
    if (dy * dy > 1.0)
      return FALSE;
    double half = rx * sqrt(1.0 - dy * dy);
    double cx = host.sel_x + rx;
    left = (gint)ceil(cx - half - 0.5);
    right = (gint)floor(cx + half - 0.5) + 1;
  }
  *xs = MAX(left, 0);
  *xe = MIN(right, host.image.width);
  return *xs < *xe;
}

/* The selection's bounding rectangle inside the drawable; all zero when it
 * misses the drawable. */
static void selection_bounds(gint *x1, gint *y1, gint *x2, gint *y2) {
  *x1 = *y1 = G_MAXINT;
  *x2 = *y2 = G_MININT;
  gint top = 0, bottom = host.image.height;
  if (host.selection != SELECTION_NONE) {
    top = MAX(host.sel_y, 0);
    bottom = MIN(host.sel_y + host.sel_h, host.image.height);
  }
  for (gint py = top; py < bottom; py++) {
    gint xs, xe;
    if (!selection_span(py, &xs, &xe))
      continue;
    *x1 = MIN(*x1, xs);
    *x2 = MAX(*x2, xe);
    *y1 = MIN(*y1, py);
    *y2 = py + 1;
  }
  if (*x1 > *x2)
    *x1 = *y1 = *x2 = *y2 = 0;
}

static gboolean type_in(std::initializer_list<ImageType> types) {
  for (ImageType type : types)
    if (host.image.type == type)
      return TRUE;
  return FALSE;
}

/* One of the drawable's yes-or-no answers, traced as its call. */
static gint answer_type(const char *call, gint32 drawable_id, gboolean holds) {
  gint answer = is_ours(drawable_id) && holds ? 1 : 0;
  trace_call_result(call, nlohmann::json::array({ drawable_id }), answer);
  return answer;
}

static void merge_shadow(gint32 drawable_id, gint undo) {
  trace_call("gimp_drawable_merge_shadow", nlohmann::json::array({ drawable_id, undo }));
  if (!is_ours(drawable_id))
    return;
  /* The rows still being decoded would be written over the merged ones. */
  calls_rows_wait(host.rows->count, (guint32)host.image.height);
  /* The plug-in wrote these pages: map them here in one call, not a fault
   * for each. */
  madvise(host.shadow, MAX(host.shadow_stride * host.image.height, (size_t)1), MADV_POPULATE_READ);
  size_t stride = image_stride();
  gint bpp = host.image.bpp;
  for (gint py = 0; py < host.image.height; py++) {
    gint xs, xe;
    if (!selection_span(py, &xs, &xe))
      continue;
    memcpy(host.image.pixels + py * stride + (size_t)xs * bpp,
           host.shadow + py * host.shadow_stride + (size_t)xs * bpp, (size_t)(xe - xs) * bpp);
  }
  if (undo)
    host.undo_steps++;
}

/* What gimp_drawable_get answers: the drawable's shape and its memories
 * under the numbers the plug-in's process has them. */
static void drawable_get(gint32 id, WireMessage *reply) {
  CallsDrawable drawable = {};
  if (is_ours(id)) {
    drawable = { TRUE,
                 id,
                 host.image.width,
                 host.image.height,
                 host.image.bpp,
                 pixels_fd_number >= 0 ? pixels_fd_number : host.image.fd,
                 shadow_fd_number >= 0 ? shadow_fd_number : host.shadow_fd,
                 (gint32)image_stride(),
                 (gint32)host.shadow_stride,
                 rows_fd_number >= 0 ? rows_fd_number : host.rows->fd };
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
  if (is_ours(id))
    selection_bounds(&bounds.x1, &bounds.y1, &bounds.x2, &bounds.y2);
  bounds.selected = is_ours(id) && host.selection != SELECTION_NONE;
  trace_call_result("gimp_drawable_mask_bounds", nlohmann::json::array({ id }),
                    { { "selected", bounds.selected },
                      { "bounds", { bounds.x1, bounds.y1, bounds.x2, bounds.y2 } } });
  calls_mask_bounds_encode(&bounds, reply);
}

/* A rectangle that is not inside the drawable means the plug-in has lost
 * track of what it works on. */
static gboolean update_check(const gint32 *v, std::string *error) {
  if (!is_ours(v[0]) ||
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

ServeOutcome drawable_serve(const WireMessage *request, WireMessage *reply, std::string *error) {
  const gint32 *v = request->ints;
  gint32 id = request->nints >= 1 ? v[0] : -1;
  switch (request->type) {
  case WIRE_DRAWABLE_GET: drawable_get(id, reply); return SERVE_ANSWERED;
  case WIRE_DRAWABLE_DETACH:
    trace_call("gimp_drawable_detach", nlohmann::json::array({ id }));
    return SERVE_ANSWERED;
  case WIRE_DRAWABLE_FLUSH:
    trace_call("gimp_drawable_flush", nlohmann::json::array({ id }));
    return SERVE_ANSWERED;
  case WIRE_DRAWABLE_WIDTH: {
    guint width = is_ours(id) ? host.image.width : 0;
    trace_call_result("gimp_drawable_width", nlohmann::json::array({ id }), width);
    *reply = wire_message(WIRE_REPLY, { (gint32)width });
    return SERVE_ANSWERED;
  }
  case WIRE_DRAWABLE_HEIGHT: {
    guint height = is_ours(id) ? host.image.height : 0;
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
    merge_shadow(id, v[1]);
    *reply = wire_message(WIRE_REPLY);
    return SERVE_ANSWERED;
  case WIRE_DRAWABLE_UPDATE:
    if (!update_check(v, error))
      return SERVE_BROKEN;
    trace_call("gimp_drawable_update", nlohmann::json::array({ id, v[1], v[2], v[3], v[4] }));
    return SERVE_ANSWERED;
  case WIRE_TILE_CACHE_NTILES:
    trace_call("gimp_tile_cache_ntiles", nlohmann::json::array({ v[0] }));
    return SERVE_ANSWERED;
  }
  return SERVE_NOT_HANDLED;
}
