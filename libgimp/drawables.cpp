/* The drawables as the plug-in sees them: each mapped from the host's
 * shared memories (its pixels read only, its shadow and the count of its
 * final rows writable), and the calls of the interface on them that the
 * host answers, as a message over the channel. */
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "libgimp/client.h"
#include "protocol/calls.h"

enum { client_drawable_magic = 0x7a6d6264 };

ClientDrawable *client_drawable(GDrawable *drawable) {
  ClientDrawable *client = (ClientDrawable *)drawable;
  return client && client->magic == client_drawable_magic ? client : NULL;
}

/* Their pages' entries come from client_pages_start's thread. */
static void *map_shared(gint fd, size_t bytes, gboolean writable) {
  void *at = mmap(NULL, MAX(bytes, (size_t)1), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                  MAP_SHARED, fd, 0);
  if (at == MAP_FAILED && errno == ENOMEM)
    libgimp_memory_ran_out("to map the drawable's pixels and its shadow");
  if (at == MAP_FAILED)
    libgimp_channel_lost(g_strerror(errno));
  return at;
}

extern "C" GDrawable *gimp_drawable_get(gint32 drawable_id) {
  WireMessage reply = libgimp_request(wire_message(WIRE_DRAWABLE_GET, { drawable_id }));
  CallsDrawable got;
  std::string error;
  if (!calls_drawable_decode(&reply, &got, &error))
    libgimp_channel_lost(error.c_str());
  if (!got.found)
    return NULL;
  ClientDrawable *client = g_new0(ClientDrawable, 1);
  client->magic = client_drawable_magic;
  client->drawable.id = got.id;
  client->drawable.width = got.width;
  client->drawable.height = got.height;
  client->drawable.bpp = got.bpp;
  client->drawable.ntile_cols = (got.width + libgimp_tile_side - 1) / libgimp_tile_side;
  client->drawable.ntile_rows = (got.height + libgimp_tile_side - 1) / libgimp_tile_side;
  client->stride = got.stride;
  client->shadow_stride = got.shadow_stride;
  client->pixels = (const guchar *)map_shared(got.pixels_fd, client->stride * got.height, FALSE);
  client->shadow = (guchar *)map_shared(got.shadow_fd, client->shadow_stride * got.height, TRUE);
  /* Writable: the library counts the shadow's portions in its bands. */
  client->rows_page = (guint32 *)map_shared(got.rows_fd, calls_rows_page_bytes(got.height), TRUE);
  client->rows_final = client->rows_page;
  client_pages_start(client);
  return &client->drawable;
}

/* The memories of the drawable detached last: unmapped at the next detach,
 * or by the process's end, after the answer. Tearing down a photograph's
 * page tables takes some milliseconds that the answer need not wait for. */
typedef struct {
  void *at[3];
  size_t bytes[3];
} DetachedMemories;

static DetachedMemories detached;

static void detached_unmap(void) {
  for (gint i = 0; i < 3; i++)
    if (detached.at[i])
      munmap(detached.at[i], detached.bytes[i]);
  detached = {};
}

extern "C" void gimp_drawable_detach(GDrawable *drawable) {
  libgimp_send(wire_message(WIRE_DRAWABLE_DETACH, { drawable ? drawable->id : -1 }));
  ClientDrawable *client = client_drawable(drawable);
  if (!client)
    return;
  client_pages_stop(client);
  detached_unmap();
  detached = { { (void *)client->pixels, client->shadow, client->rows_page },
               { MAX(client->stride * drawable->height, (size_t)1),
                 MAX(client->shadow_stride * drawable->height, (size_t)1),
                 calls_rows_page_bytes(drawable->height) } };
  client->magic = 0;
  g_free(client);
}

extern "C" void gimp_drawable_flush(GDrawable *drawable) {
  libgimp_send(wire_message(WIRE_DRAWABLE_FLUSH, { drawable ? drawable->id : -1 }));
}

extern "C" guint gimp_drawable_width(gint32 drawable_id) {
  return (guint)client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_WIDTH, { drawable_id })));
}

extern "C" guint gimp_drawable_height(gint32 drawable_id) {
  return (guint)client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_HEIGHT, { drawable_id })));
}

extern "C" gint gimp_drawable_has_alpha(gint32 drawable_id) {
  return client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_HAS_ALPHA, { drawable_id })));
}

extern "C" gint gimp_drawable_color(gint32 drawable_id) {
  return client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_COLOR, { drawable_id })));
}

extern "C" gint gimp_drawable_gray(gint32 drawable_id) {
  return client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_GRAY, { drawable_id })));
}

extern "C" gint gimp_drawable_indexed(gint32 drawable_id) {
  return client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_INDEXED, { drawable_id })));
}

extern "C" gint gimp_drawable_mask_bounds(gint32 drawable_id, gint *x1, gint *y1, gint *x2,
                                          gint *y2) {
  WireMessage reply = libgimp_request(wire_message(WIRE_MASK_BOUNDS, { drawable_id }));
  CallsMaskBounds bounds;
  std::string error;
  /* A reply of another shape reads as no selection at all. */
  calls_mask_bounds_decode(&reply, &bounds, &error);
  *x1 = bounds.x1;
  *y1 = bounds.y1;
  *x2 = bounds.x2;
  *y2 = bounds.y2;
  return bounds.selected;
}

extern "C" void gimp_drawable_merge_shadow(gint32 drawable_id, gint undo) {
  libgimp_request(wire_message(WIRE_MERGE_SHADOW, { drawable_id, undo }));
}

extern "C" void gimp_drawable_update(gint32 drawable_id, gint x, gint y, guint width,
                                     guint height) {
  libgimp_send(
      wire_message(WIRE_DRAWABLE_UPDATE, { drawable_id, x, y, (gint32)MIN(width, (guint)G_MAXINT32),
                                           (gint32)MIN(height, (guint)G_MAXINT32) }));
}

extern "C" void gimp_tile_cache_ntiles(gulong ntiles) {
  libgimp_send(wire_message(WIRE_TILE_CACHE_NTILES, { (gint32)MIN(ntiles, (gulong)G_MAXINT32) }));
}
