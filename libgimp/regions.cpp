/* Tiles and pixel regions: the plug-in library's own bookkeeping over the
 * drawable and shadow that the host shares, so that a pass reads and writes
 * pixels with no message at all. The drawable's rows may still be being
 * decoded: a region is handed out once the rows it covers are final, so a
 * pass follows the decoder down the image, whatever order it reads in.
 * While a tile row of the shadow is handed out its band counts it open
 * (calls.h), so that the host encodes the rows a pass is done with while
 * the pass goes on. */
#include <stdarg.h>
#include <string.h>

#include "libgimp/client.h"
#include "protocol/calls.h"

/* A registered set of regions and the portion handed out last. */
typedef struct {
  GPixelRgn *regions[4];
  gint count;
  guint x, y, w, h;           /* the first region's rectangle */
  guint portion_x, portion_y; /* top left corner of the current portion */
  ClientDrawable *shadowed;   /* the drawable of a shadow region among them, if any */
  gint open_band;             /* the band its tile row holds open; -1 for none */
} RegionIterator;

/* A tile row at a time rather than a tile: the portions of a row follow
 * one another, and a band released between them would look done to the
 * host, which would encode it only to find it written again. */
static void band_hold(RegionIterator *it, gint band) {
  if (!it->shadowed || band == it->open_band)
    return;
  if (it->open_band >= 0)
    calls_band_release(it->shadowed->rows_page, it->open_band);
  if (band >= 0)
    calls_band_open(it->shadowed->rows_page, band);
  it->open_band = band;
}

void client_rows_wait(const ClientDrawable *client, gint64 bottom) {
  bottom = MIN(bottom, (gint64)client->drawable.height);
  if (bottom > 0)
    calls_rows_wait(client->rows_final, (guint32)bottom);
}

extern "C" guint gimp_tile_width(void) {
  libgimp_trace_result("gimp_tile_width", nlohmann::json::array(), libgimp_tile_side);
  return libgimp_tile_side;
}

extern "C" guint gimp_tile_height(void) {
  libgimp_trace_result("gimp_tile_height", nlohmann::json::array(), libgimp_tile_side);
  return libgimp_tile_side;
}

extern "C" void gimp_pixel_rgn_init(GPixelRgn *pr, GDrawable *drawable, gint x, gint y, gint width,
                                    gint height, gint dirty, gint shadow) {
  libgimp_trace("gimp_pixel_rgn_init",
                nlohmann::json::array({ x, y, width, height, dirty, shadow }));
  memset(pr, 0, sizeof(*pr));
  ClientDrawable *client = client_drawable(drawable);
  pr->drawable = drawable;
  pr->bpp = drawable ? drawable->bpp : 0;
  pr->x = x;
  pr->y = y;
  pr->w = width;
  pr->h = height;
  pr->dirty = dirty ? 1 : 0;
  pr->shadow = shadow ? 1 : 0;
  if (client)
    pr->rowstride = (guint)(shadow ? client->shadow_stride : client->stride);
}

extern "C" void gimp_pixel_rgn_get_rect(GPixelRgn *pr, guchar *buf, gint x, gint y, gint width,
                                        gint height) {
  libgimp_trace("gimp_pixel_rgn_get_rect", nlohmann::json::array({ x, y, width, height }));
  ClientDrawable *client = client_drawable(pr->drawable);
  if (!client || width <= 0 || height <= 0)
    return;
  if (!pr->shadow)
    client_rows_wait(client, (gint64)y + height);
  const guchar *from = pr->shadow ? client->shadow : client->pixels;
  size_t from_stride = pr->shadow ? client->shadow_stride : client->stride;
  gint bpp = client->drawable.bpp;
  gint image_width = client->drawable.width, image_height = client->drawable.height;
  /* Whatever lies outside the drawable reads as zero. */
  for (gint row = 0; row < height; row++) {
    guchar *to = buf + (size_t)row * width * bpp;
    memset(to, 0, (size_t)width * bpp);
    gint py = y + row;
    if (py < 0 || py >= image_height)
      continue;
    gint xs = MAX(x, 0), xe = MIN(x + width, image_width);
    if (xs < xe)
      memcpy(to + (size_t)(xs - x) * bpp, from + py * from_stride + (size_t)xs * bpp,
             (size_t)(xe - xs) * bpp);
  }
}

/* Points every region at the current portion: the intersection of the
 * rectangle with the tile at the portion's corner. */
static void portion_point(RegionIterator *it) {
  guint right = MIN((it->portion_x / libgimp_tile_side + 1) * libgimp_tile_side, it->x + it->w);
  guint bottom = MIN((it->portion_y / libgimp_tile_side + 1) * libgimp_tile_side, it->y + it->h);
  static_assert((gint)libgimp_tile_side == (gint)calls_band_rows, "a band is a tile row");
  band_hold(it, (gint)(it->portion_y / libgimp_tile_side));
  for (gint i = 0; i < it->count; i++) {
    GPixelRgn *pr = it->regions[i];
    ClientDrawable *client = client_drawable(pr->drawable);
    /* The drawable's own pixels are the host's until the merge: a region
     * may write only the shadow, which the mapping enforces. */
    guchar *base = pr->shadow ? client->shadow : (guchar *)client->pixels;
    size_t stride = pr->shadow ? client->shadow_stride : client->stride;
    pr->rowstride = (guint)stride;
    pr->x = it->portion_x;
    pr->y = it->portion_y;
    pr->w = right - it->portion_x;
    pr->h = bottom - it->portion_y;
    pr->data = base + pr->y * stride + (size_t)pr->x * pr->bpp;
    if (!pr->shadow)
      client_rows_wait(client, bottom);
  }
}

static nlohmann::json portion_json(const RegionIterator *it) {
  const GPixelRgn *pr = it->regions[0];
  return { { "x", pr->x }, { "y", pr->y }, { "w", pr->w }, { "h", pr->h } };
}

extern "C" gpointer gimp_pixel_rgns_register(gint nrgns, ...) {
  RegionIterator *it = g_new0(RegionIterator, 1);
  va_list regions;
  va_start(regions, nrgns);
  for (gint i = 0; i < nrgns; i++) {
    GPixelRgn *pr = va_arg(regions, GPixelRgn *);
    if (it->count < (gint)G_N_ELEMENTS(it->regions))
      it->regions[it->count++] = pr;
  }
  va_end(regions);

  GPixelRgn *first = it->count ? it->regions[0] : NULL;
  gboolean usable = first && first->w > 0 && first->h > 0;
  for (gint i = 0; usable && i < it->count; i++) {
    GPixelRgn *pr = it->regions[i];
    ClientDrawable *client = client_drawable(pr->drawable);
    usable = client && !(pr->dirty && !pr->shadow) &&
             pr->x + (guint64)pr->w <= client->drawable.width &&
             pr->y + (guint64)pr->h <= client->drawable.height;
  }
  if (!usable) {
    libgimp_trace_result("gimp_pixel_rgns_register", nlohmann::json::array({ nrgns }), nullptr);
    g_free(it);
    return NULL;
  }
  it->x = first->x;
  it->y = first->y;
  it->w = first->w;
  it->h = first->h;
  it->portion_x = it->x;
  it->portion_y = it->y;
  it->open_band = -1;
  for (gint i = 0; i < it->count; i++)
    if (it->regions[i]->shadow)
      it->shadowed = client_drawable(it->regions[i]->drawable);
  portion_point(it);
  libgimp_trace_result("gimp_pixel_rgns_register", nlohmann::json::array({ nrgns }),
                       portion_json(it));
  return it;
}

extern "C" gpointer gimp_pixel_rgns_process(gpointer pri) {
  RegionIterator *it = (RegionIterator *)pri;
  GPixelRgn *first = it->regions[0];
  it->portion_x = first->x + first->w;
  if (it->portion_x >= it->x + it->w) {
    it->portion_x = it->x;
    it->portion_y = first->y + first->h;
  }
  if (it->portion_y >= it->y + it->h) {
    band_hold(it, -1);
    libgimp_trace_result("gimp_pixel_rgns_process", nlohmann::json::array(), nullptr);
    g_free(it);
    return NULL;
  }
  portion_point(it);
  libgimp_trace_result("gimp_pixel_rgns_process", nlohmann::json::array(), portion_json(it));
  return it;
}
