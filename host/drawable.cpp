/* The one drawable of a call: its pixels, its shadow copy, the selection,
 * and the tiles and pixel regions through which the plug-in reaches them. */
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include "host/host.h"

enum { tile_side = 64 };

typedef struct {
  HostImage image;      /* the drawable's own pixels */
  guchar *shadow;       /* the shadow copy, made when a region first asks */
  size_t shadow_stride; /* bytes per shadow row: padded, unlike the drawable's */
  SelectionKind selection;
  // Read only when selection is not SELECTION_NONE; without a selection these values are ignored
  // and the whole drawable counts as covered.
  gint sel_x, sel_y, sel_w, sel_h; /* the selection's rectangle, unclipped */
  // Grows by one with each merge that is asked to be undoable and finds a shadow to copy; a new
  // drawable starts again at zero.
  gint undo_steps;
  gboolean present;
} HostDrawable;

// Static storage starts as zero, so present is FALSE and is_ours refuses every id until
// host_drawable_set has run.
static HostDrawable host;

/* A registered set of regions and the portion handed out last. */
typedef struct {
  GPixelRgn *regions[4];
  gint count;
  // Kept apart from the regions because portion_point overwrites their own x, y, w and h with
  // those of the current portion.
  guint x, y, w, h;           /* the first region's rectangle */
  guint portion_x, portion_y; /* top left corner of the current portion */
} RegionIterator;

// Takes over the pixels of image: the struct is copied and the caller's is then zeroed, which
// leaves one owner. The old image is released before the copy, so image must not be the pointer
// host_drawable_image returns.
void host_drawable_set(HostImage *image, SelectionKind kind, gint x, gint y, gint w, gint h) {
  image_free(&host.image);
  g_free(host.shadow);
  host.image = *image;
  memset(image, 0, sizeof(*image));
  // The next call of shadow_pixels then makes a shadow sized for the new image, with its stride
  // worked out afresh.
  host.shadow = NULL;
  host.selection = kind;
  host.sel_x = x;
  host.sel_y = y;
  host.sel_w = w;
  host.sel_h = h;
  host.undo_steps = 0;
  host.present = TRUE;
}

// The address stays the same from one drawable to the next, but host_drawable_set replaces what it
// points to.
HostImage *host_drawable_image(void) {
  return &host.image;
}

gint host_undo_steps(void) {
  return host.undo_steps;
}

static gboolean is_ours(gint32 drawable_id) {
  return host.present && drawable_id == host_drawable_id;
}

// The drawable's rows are packed without padding. The cast comes first so that the product is
// computed in size_t, not in int.
static size_t image_stride(void) {
  return (size_t)host.image.width * host.image.bpp;
}

/* The columns xs to xe - 1 of row py that the selection covers, clipped to
 * the drawable; FALSE where it covers none. The one definition of "inside"
 * for the bounds and the merge alike. */
static gboolean selection_span(gint py, gint *xs, gint *xe) {
  gint left = 0, right = host.image.width;
  if (host.selection != SELECTION_NONE) {
    // Rows are half open. A height of zero or less ends here for every row, so the ellipse code
    // below never divides by a zero ry.
    if (py < host.sel_y || py >= host.sel_y + host.sel_h)
      return FALSE;
    left = host.sel_x;
    right = host.sel_x + host.sel_w;
  }
  if (host.selection == SELECTION_ELLIPSE) {
    /* Pixel centres inside the ellipse inscribed in the rectangle. */
    double ry = host.sel_h / 2.0, rx = host.sel_w / 2.0;
    // The distance of the row's centre from the ellipse's centre, in units of the vertical radius:
    // -1 at the top edge and 1 at the bottom.
    double dy = (py + 0.5 - (host.sel_y + ry)) / ry;
    // This also keeps the argument of sqrt from going negative.
    if (dy * dy > 1.0)
      return FALSE;
    double half = rx * sqrt(1.0 - dy * dy);
    double cx = host.sel_x + rx;
    // Example: a 4 by 4 ellipse at 0,0 and row 0 give dy = -0.75 and half = 1.32 round cx = 2. So
    // left = ceil(0.18) = 1 and right = floor(2.82) + 1 = 3, which covers columns 1 and 2. Row 1
    // covers all four.
    left = (gint)ceil(cx - half - 0.5);
    right = (gint)floor(cx + half - 0.5) + 1;
  }
  *xs = MAX(left, 0);
  *xe = MIN(right, host.image.width);
  // Clipping can leave nothing: a selection wholly to the left of the drawable has right at or
  // below 0 while xs is 0.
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
  // An ellipse's rows differ in width, and its clipped part need not include the widest one, so
  // the box is gathered row by row. x2 and y2 are exclusive.
  for (gint py = top; py < bottom; py++) {
    gint xs, xe;
    if (!selection_span(py, &xs, &xe))
      continue;
    *x1 = MIN(*x1, xs);
    *x2 = MAX(*x2, xe);
    *y1 = MIN(*y1, py);
    *y2 = py + 1;
  }
  // True only if no row was covered, when x1 is still G_MAXINT and x2 still G_MININT.
  if (*x1 > *x2)
    *x1 = *y1 = *x2 = *y2 = 0;
}

// The shadow starts as zeros, not as a copy of the drawable. Selected pixels that a pass leaves
// unwritten therefore become zero when the shadow is merged.
static guchar *shadow_pixels(void) {
  if (!host.shadow) {
    /* Rows padded to whole cache lines: a pass must take each region's own
     * rowstride, and this one differs from the drawable's. */
    host.shadow_stride = (image_stride() + 63) / 64 * 64;
    // The extra byte keeps the request above zero for an empty image: g_malloc0(0) returns NULL,
    // which would read as no shadow made yet.
    host.shadow = (guchar *)g_malloc0(host.shadow_stride * host.image.height + 1);
  }
  return host.shadow;
}

// Each call allocates a new description, which gimp_drawable_detach frees. It holds sizes only;
// the pixels are reached through regions.
extern "C" GDrawable *gimp_drawable_get(gint32 drawable_id) {
  if (!is_ours(drawable_id)) {
    trace_call_result("gimp_drawable_get", nlohmann::json::array({ drawable_id }), nullptr);
    return NULL;
  }
  GDrawable *drawable = g_new0(GDrawable, 1);
  drawable->id = drawable_id;
  drawable->width = host.image.width;
  drawable->height = host.image.height;
  drawable->bpp = host.image.bpp;
  // Rounded up so that a partial tile at the edge counts: a width of 130 gives (130 + 63) / 64 = 3
  // columns.
  drawable->ntile_cols = (drawable->width + tile_side - 1) / tile_side;
  drawable->ntile_rows = (drawable->height + tile_side - 1) / tile_side;
  trace_call_result("gimp_drawable_get", nlohmann::json::array({ drawable_id }),
                    { { "id", drawable->id },
                      { "width", drawable->width },
                      { "height", drawable->height },
                      { "bpp", drawable->bpp } });
  return drawable;
}

// Frees the description alone; the image and its shadow stay with the host. A NULL is traced as
// -1, and g_free ignores it.
extern "C" void gimp_drawable_detach(GDrawable *drawable) {
  trace_call("gimp_drawable_detach", nlohmann::json::array({ drawable ? drawable->id : -1 }));
  g_free(drawable);
}

// Portions point straight into the host's buffers, so there are no tiles to write back and the
// call is just traced.
extern "C" void gimp_drawable_flush(GDrawable *drawable) {
  trace_call("gimp_drawable_flush", nlohmann::json::array({ drawable ? drawable->id : -1 }));
}

extern "C" guint gimp_drawable_width(gint32 drawable_id) {
  guint width = is_ours(drawable_id) ? host.image.width : 0;
  trace_call_result("gimp_drawable_width", nlohmann::json::array({ drawable_id }), width);
  return width;
}

extern "C" guint gimp_drawable_height(gint32 drawable_id) {
  guint height = is_ours(drawable_id) ? host.image.height : 0;
  trace_call_result("gimp_drawable_height", nlohmann::json::array({ drawable_id }), height);
  return height;
}

// The callers work out holds from the host's image before the id is looked at; for any other id it
// is dropped here and the answer is 0.
static gint answer_type(const char *call, gint32 drawable_id, gboolean holds) {
  gint answer = is_ours(drawable_id) && holds ? 1 : 0;
  trace_call_result(call, nlohmann::json::array({ drawable_id }), answer);
  return answer;
}

extern "C" gint gimp_drawable_has_alpha(gint32 drawable_id) {
  ImageType type = host.image.type;
  return answer_type("gimp_drawable_has_alpha", drawable_id,
                     type == IMAGE_RGBA || type == IMAGE_GRAYA || type == IMAGE_INDEXEDA);
}

extern "C" gint gimp_drawable_color(gint32 drawable_id) {
  ImageType type = host.image.type;
  return answer_type("gimp_drawable_color", drawable_id, type == IMAGE_RGB || type == IMAGE_RGBA);
}

extern "C" gint gimp_drawable_gray(gint32 drawable_id) {
  ImageType type = host.image.type;
  return answer_type("gimp_drawable_gray", drawable_id, type == IMAGE_GRAY || type == IMAGE_GRAYA);
}

extern "C" gint gimp_drawable_indexed(gint32 drawable_id) {
  ImageType type = host.image.type;
  return answer_type("gimp_drawable_indexed", drawable_id,
                     type == IMAGE_INDEXED || type == IMAGE_INDEXEDA);
}

// With no selection the bounds are the whole drawable and the result is 0. A selection that misses
// the drawable returns 1 with all bounds zero, so the two cases stay distinct. Another id gives
// zeros and 0.
extern "C" gint gimp_drawable_mask_bounds(gint32 drawable_id, gint *x1, gint *y1, gint *x2,
                                          gint *y2) {
  *x1 = *y1 = *x2 = *y2 = 0;
  if (is_ours(drawable_id))
    selection_bounds(x1, y1, x2, y2);
  gint selected = is_ours(drawable_id) && host.selection != SELECTION_NONE;
  trace_call_result("gimp_drawable_mask_bounds", nlohmann::json::array({ drawable_id }),
                    { { "selected", selected }, { "bounds", { *x1, *y1, *x2, *y2 } } });
  return selected;
}

extern "C" void gimp_drawable_merge_shadow(gint32 drawable_id, gint undo) {
  trace_call("gimp_drawable_merge_shadow", nlohmann::json::array({ drawable_id, undo }));
  // Without a shadow there is nothing to copy, and no undo step is counted.
  if (!is_ours(drawable_id) || !host.shadow)
    return;
  size_t stride = image_stride();
  gint bpp = host.image.bpp;
  for (gint py = 0; py < host.image.height; py++) {
    gint xs, xe;
    if (!selection_span(py, &xs, &xe))
      continue;
    // Copied one row at a time because the two strides differ; only the offset within the row is
    // the same. The shadow is kept, so a later merge copies from it again.
    memcpy(host.image.pixels + py * stride + (size_t)xs * bpp,
           host.shadow + py * host.shadow_stride + (size_t)xs * bpp, (size_t)(xe - xs) * bpp);
  }
  // One step for the whole merge, even when the selection covered no row.
  if (undo)
    host.undo_steps++;
}

extern "C" void gimp_drawable_update(gint32 drawable_id, gint x, gint y, guint width,
                                     guint height) {
  trace_call("gimp_drawable_update", nlohmann::json::array({ drawable_id, x, y, width, height }));
}

extern "C" guint gimp_tile_width(void) {
  trace_call_result("gimp_tile_width", nlohmann::json::array(), tile_side);
  return tile_side;
}

extern "C" guint gimp_tile_height(void) {
  trace_call_result("gimp_tile_height", nlohmann::json::array(), tile_side);
  return tile_side;
}

// The images are held whole in memory, so the cache size changes nothing here.
extern "C" void gimp_tile_cache_ntiles(gulong ntiles) {
  trace_call("gimp_tile_cache_ntiles", nlohmann::json::array({ ntiles }));
}

// Only describes the region: data stays NULL until gimp_pixel_rgns_register points it at a first
// portion. The rectangle is not checked against the drawable here.
extern "C" void gimp_pixel_rgn_init(GPixelRgn *pr, GDrawable *drawable, gint x, gint y, gint width,
                                    gint height, gint dirty, gint shadow) {
  trace_call("gimp_pixel_rgn_init", nlohmann::json::array({ x, y, width, height, dirty, shadow }));
  memset(pr, 0, sizeof(*pr));
  pr->drawable = drawable;
  pr->bpp = drawable ? drawable->bpp : 0;
  pr->x = x;
  pr->y = y;
  pr->w = width;
  pr->h = height;
  pr->dirty = dirty ? 1 : 0;
  pr->shadow = shadow ? 1 : 0;
  // The shadow may not exist yet, so its stride is computed rather than read. The formula must
  // stay the same as the one in shadow_pixels: 100 pixels of 3 bytes give 300, padded to 320.
  pr->rowstride = shadow ? (guint)((image_stride() + 63) / 64 * 64) : (guint)image_stride();
}

// Fills buf with width * height pixels in packed rows, whatever the source's stride. The region
// chooses the source buffer, but its own rectangle does not limit what is read.
extern "C" void gimp_pixel_rgn_get_rect(GPixelRgn *pr, guchar *buf, gint x, gint y, gint width,
                                        gint height) {
  trace_call("gimp_pixel_rgn_get_rect", nlohmann::json::array({ x, y, width, height }));
  // On these returns buf is left untouched, not zeroed.
  if (!pr->drawable || !is_ours(pr->drawable->id) || width <= 0 || height <= 0)
    return;
  const guchar *from = pr->shadow ? shadow_pixels() : host.image.pixels;
  // Has to follow the call of shadow_pixels above, which sets shadow_stride when it makes the
  // shadow.
  size_t from_stride = pr->shadow ? host.shadow_stride : image_stride();
  gint bpp = host.image.bpp;
  /* Whatever lies outside the drawable reads as zero. */
  for (gint row = 0; row < height; row++) {
    guchar *to = buf + (size_t)row * width * bpp;
    memset(to, 0, (size_t)width * bpp);
    gint py = y + row;
    if (py < 0 || py >= host.image.height)
      continue;
    // Example: x = -2 and width = 5 give columns 0 to 2, which land two pixels into the output
    // row, after the zeros.
    gint xs = MAX(x, 0), xe = MIN(x + width, host.image.width);
    if (xs < xe)
      memcpy(to + (size_t)(xs - x) * bpp, from + py * from_stride + (size_t)xs * bpp,
             (size_t)(xe - xs) * bpp);
  }
}

/* Points every region at the current portion: the intersection of the
 * rectangle with the tile at the portion's corner. */
static void portion_point(RegionIterator *it) {
  // The end of the tile or of the rectangle, whichever comes first. A rectangle from 10 to 200 is
  // cut at 64, 128 and 192, so its first portion is 54 wide and its last 8.
  guint right = MIN((it->portion_x / tile_side + 1) * tile_side, it->x + it->w);
  guint bottom = MIN((it->portion_y / tile_side + 1) * tile_side, it->y + it->h);
  for (gint i = 0; i < it->count; i++) {
    GPixelRgn *pr = it->regions[i];
    guchar *base = pr->shadow ? shadow_pixels() : host.image.pixels;
    size_t stride = pr->shadow ? host.shadow_stride : image_stride();
    pr->rowstride = (guint)stride;
    pr->x = it->portion_x;
    pr->y = it->portion_y;
    pr->w = right - it->portion_x;
    pr->h = bottom - it->portion_y;
    pr->data = base + pr->y * stride + (size_t)pr->x * pr->bpp;
  }
}

static nlohmann::json portion_json(const RegionIterator *it) {
  const GPixelRgn *pr = it->regions[0];
  return { { "x", pr->x }, { "y", pr->y }, { "w", pr->w }, { "h", pr->h } };
}

// Each argument after nrgns must be a GPixelRgn pointer. The first region's rectangle drives the
// walk, and the first portion is ready on return, before any call of gimp_pixel_rgns_process.
extern "C" gpointer gimp_pixel_rgns_register(gint nrgns, ...) {
  RegionIterator *it = g_new0(RegionIterator, 1);
  va_list regions;
  va_start(regions, nrgns);
  for (gint i = 0; i < nrgns; i++) {
    GPixelRgn *pr = va_arg(regions, GPixelRgn *);
    // Arguments past the fourth are still taken from the list but not kept, so the array can't
    // overflow.
    if (it->count < (gint)G_N_ELEMENTS(it->regions))
      it->regions[it->count++] = pr;
  }
  va_end(regions);

  GPixelRgn *first = it->count ? it->regions[0] : NULL;
  gboolean usable = first && first->w > 0 && first->h > 0;
  for (gint i = 0; usable && i < it->count; i++) {
    GPixelRgn *pr = it->regions[i];
    // The sums are made in 64 bits so that a large x plus w can't wrap round and pass as inside.
    usable = pr->drawable && is_ours(pr->drawable->id) &&
             pr->x + (guint64)pr->w <= (guint)host.image.width &&
             pr->y + (guint64)pr->h <= (guint)host.image.height;
  }
  if (!usable) {
    trace_call_result("gimp_pixel_rgns_register", nlohmann::json::array({ nrgns }), nullptr);
    g_free(it);
    // The same value that ends the walk in gimp_pixel_rgns_process, so a loop that tests the
    // result simply doesn't start.
    return NULL;
  }
  it->x = first->x;
  it->y = first->y;
  it->w = first->w;
  it->h = first->h;
  it->portion_x = it->x;
  it->portion_y = it->y;
  portion_point(it);
  trace_call_result("gimp_pixel_rgns_register", nlohmann::json::array({ nrgns }), portion_json(it));
  return it;
}

// Moves to the next tile on the right, then to the start of the next row of tiles. The step is
// read from the first region, so the caller must leave its x, y, w and h as they were handed out.
extern "C" gpointer gimp_pixel_rgns_process(gpointer pri) {
  RegionIterator *it = (RegionIterator *)pri;
  GPixelRgn *first = it->regions[0];
  it->portion_x = first->x + first->w;
  // Example: a rectangle from 10 to 110 gives portions at 10 and 64; the next x, 64 + 46 = 110,
  // reaches the end and goes back to 10, one row of tiles lower.
  if (it->portion_x >= it->x + it->w) {
    it->portion_x = it->x;
    it->portion_y = first->y + first->h;
  }
  if (it->portion_y >= it->y + it->h) {
    trace_call_result("gimp_pixel_rgns_process", nlohmann::json::array(), nullptr);
    // The walk is over and the iterator is freed, so pri must not be used again.
    g_free(it);
    return NULL;
  }
  portion_point(it);
  trace_call_result("gimp_pixel_rgns_process", nlohmann::json::array(), portion_json(it));
  return it;
}
