/* Sizes the host refuses before it allocates: more than it takes at all,
 * more than a JPEG's bytes could fill, and more pixels than the limit that
 * --max-pixels sets or the machine's available memory gives. */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "host/image/metadata/metadata.h"

gboolean size_taken(gint width, gint height, gint bpp, std::string *error) {
  size_t bytes = (size_t)width * height * bpp;
  if (width <= max_image_side && height <= max_image_side && bytes <= max_image_bytes)
    return TRUE;
  char size[160];
  g_snprintf(size, sizeof size,
             "is %d x %d pixels of %d bytes each (%.0f MiB); tonejolt takes at most %d pixels "
             "a side and %zu MiB of pixels",
             width, height, bpp, bytes / 1048576.0, (int)max_image_side, max_image_bytes >> 20);
  *error = size;
  return FALSE;
}

gboolean jpeg_size_filled(const guchar *bytes, size_t length, std::string *error) {
  JpegFacts facts = {};
  /* Only Huffman-coded sequential frames have a floor: a progressive scan
   * codes a run of empty blocks in a few bits, arithmetic coding in less
   * than one a block. */
  if (!jpeg_facts_read(bytes, length, &facts) || (facts.frame != 0xc0 && facts.frame != 0xc1) ||
      facts.height == 0 || facts.width == 0 || facts.components < 1 || facts.components > 4)
    return TRUE;
  guint64 most_h = 1, most_v = 1;
  for (gint i = 0; i < facts.components; i++) {
    if (facts.sampling[i][0] < 1 || facts.sampling[i][1] < 1)
      return TRUE;
    most_h = MAX(most_h, facts.sampling[i][0]);
    most_v = MAX(most_v, facts.sampling[i][1]);
  }
  /* Each component's blocks as a scan of it alone holds them, the fewest
   * any scan can; each takes a DC code and an end-of-block code, a bit at
   * the least for each. */
  guint64 blocks = 0;
  for (gint i = 0; i < facts.components; i++) {
    guint64 columns = ((guint64)facts.width * facts.sampling[i][0] + most_h - 1) / most_h;
    guint64 rows = ((guint64)facts.height * facts.sampling[i][1] + most_v - 1) / most_v;
    blocks += (columns + 7) / 8 * ((rows + 7) / 8);
  }
  guint64 least = (2 * blocks + 7) / 8;
  if (length >= least)
    return TRUE;
  *error = "is damaged (its " + std::to_string(facts.width) + " x " + std::to_string(facts.height) +
           " pixels need at least " + std::to_string(least) +
           " bytes of coded data, and the file "
           "has " +
           std::to_string(length) + "); --accept-damaged takes what can be read";
  return FALSE;
}

/* The address space this process may still take under its limit (ulimit
 * -v, prlimit --as): the limit less what is mapped now; 0 without one. */
static guint64 address_space_left(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (!statm || fscanf(statm, "%llu", &pages) != 1)
    pages = 0;
  if (statm)
    fclose(statm);
  guint64 mapped = (guint64)pages * (guint64)sysconf(_SC_PAGESIZE);
  return limit.rlim_cur > mapped ? (guint64)limit.rlim_cur - mapped : 1;
}

/* The default limit: pixels whose drawable and shadow, at 4 bytes a pixel
 * each, take two thirds of the memory available when the host starts, or
 * of the address space its limit leaves, the less of the two; 0 (no limit
 * but the host's own) where the kernel says neither. */
static guint64 available_memory_pixels(void) {
  static gboolean known;
  static guint64 pixels;
  if (known)
    return pixels;
  known = TRUE;
  FILE *meminfo = fopen("/proc/meminfo", "r");
  char line[256];
  unsigned long long kib = 0;
  while (meminfo && fgets(line, sizeof line, meminfo))
    if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
      break;
  if (meminfo)
    fclose(meminfo);
  guint64 bytes = (guint64)kib * 1024, left = address_space_left();
  if (left && (!bytes || left < bytes))
    bytes = left;
  pixels = bytes / (4 * 2 * 3 / 2);
  return pixels;
}

/* A count in the unit that suits it: "268 Mpx", "1.5 GiB", "4096 pixels". */
static std::string amount(double value, const double scales[3], const char *const units[3]) {
  gint i = value >= scales[2] ? 2 : value >= scales[1] ? 1 : 0;
  double scaled = value / scales[i];
  char text[64];
  g_snprintf(text, sizeof text, i > 0 && scaled < 10 ? "%.1f %s" : "%.0f %s", scaled, units[i]);
  return text;
}

static std::string pixel_amount(double pixels) {
  static const double scales[3] = { 1, 1e6, 1e9 };
  static const char *const units[3] = { "pixels", "Mpx", "Gpx" };
  return amount(pixels, scales, units);
}

static std::string byte_amount(double bytes) {
  static const double scales[3] = { 1024, 1048576, 1073741824 };
  static const char *const units[3] = { "KiB", "MiB", "GiB" };
  return amount(bytes, scales, units);
}

gboolean pixels_within_limit(gint width, gint height, gint bpp, const LoadOptions *options,
                             std::string *error) {
  guint64 limit = options->max_pixels ? options->max_pixels : available_memory_pixels();
  guint64 pixels = (guint64)width * (guint64)height;
  if (limit == 0 || pixels <= limit)
    return TRUE;
  *error = "is " + std::to_string(width) + " x " + std::to_string(height) + " pixels (" +
           pixel_amount((double)pixels) + ", " + byte_amount(2.0 * (double)pixels * bpp) +
           " for the image and its shadow); the limit is " + pixel_amount((double)limit) +
           (!options->max_pixels       ? " (--max-pixels; by default what available memory holds)"
            : options->max_pixels_from ? std::string(" (") + options->max_pixels_from + ")"
                                       : " (--max-pixels)");
  return FALSE;
}
