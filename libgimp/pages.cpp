/* The drawable's pages given their page-table entries ahead of the pass, on
 * a thread of the library's own: mapped in one go on the plug-in's thread
 * they held the pass back by some 20 ms on a photograph (the host is still
 * giving the same memory its pages), and left to the pass each took a
 * fault. Tile row by tile row from the top, as the pass goes; a page the
 * pass reaches first simply takes its fault. A kernel without
 * MADV_POPULATE_READ/WRITE populates nothing, and the pass faults. */
#include <sys/mman.h>
#include <unistd.h>

#include "libgimp/client.h"

static gpointer pages_populate(gpointer data) {
  ClientDrawable *client = (ClientDrawable *)data;
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  gint height = client->drawable.height;
  for (gint y = 0; y < height; y += libgimp_tile_side) {
    if (__atomic_load_n(&client->pages_stop, __ATOMIC_ACQUIRE))
      break;
    gint rows = MIN(libgimp_tile_side, height - y);
    /* madvise takes page-aligned starts: each band from the page its first
     * row begins in. */
    const struct {
      guchar *at;
      size_t stride;
      int advice;
    } memories[] = { { (guchar *)client->pixels, client->stride, MADV_POPULATE_READ },
                     { client->shadow, client->shadow_stride, MADV_POPULATE_WRITE } };
    for (const auto &memory : memories) {
      guchar *from = memory.at + (size_t)y * memory.stride;
      guchar *start = (guchar *)((guintptr)from / page * page);
      size_t length = (size_t)(from - start) + (size_t)rows * memory.stride;
      if (length > 0 && madvise(start, length, memory.advice) != 0)
        return NULL;
    }
  }
  return NULL;
}

void client_pages_start(ClientDrawable *client) {
  client->pages_stop = FALSE;
  client->pages = g_thread_try_new("tonejolt-pages", pages_populate, client, NULL);
}

void client_pages_stop(ClientDrawable *client) {
  if (!client->pages)
    return;
  __atomic_store_n(&client->pages_stop, TRUE, __ATOMIC_RELEASE);
  g_thread_join(client->pages);
  client->pages = NULL;
}
