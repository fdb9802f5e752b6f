/* JPEG facts that libvips does not give: the quality a file was written
 * at, estimated from its quantisation tables, its comments and its frame's
 * size and sampling, read from the markers. */
#include <stdlib.h>
#include <string.h>

#include "host/image/metadata/metadata.h"

/* The quantisation tables of the JPEG standard's example, from which
 * libjpeg scales every quality; in natural (row by row) order. */
static const int standard_luma[64] = {
  16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
  69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
  81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99
};
static const int standard_chroma[64] = { 17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99,
                                         99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99, 47, 66,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99 };
/* Where the k-th value of a stored (zigzag) table goes in natural order. */
static const int zigzag_to_natural[64] = { 0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18,
                                           11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20,
                                           13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43,
                                           36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45,
                                           38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63 };

/* A start-of-frame segment's size and each component's sampling; a frame
 * cut short keeps no components. */
static void frame_read(JpegFacts *facts, guchar marker, const guchar *data, size_t left) {
  facts->frame = marker;
  facts->precision = data[0];
  facts->height = (guint32)data[1] << 8 | data[2];
  facts->width = (guint32)data[3] << 8 | data[4];
  gint components = data[5];
  if (left < 6 + 3 * (size_t)components)
    return;
  facts->components = components;
  for (gint i = 0; i < MIN(components, 4); i++) {
    facts->sampling[i][0] = data[7 + 3 * i] >> 4;
    facts->sampling[i][1] = data[7 + 3 * i] & 15;
    facts->table_of[i] = data[8 + 3 * i];
  }
}

/* Walks the markers before the first scan. Answers FALSE for what is not a
 * JPEG stream; stops quietly where the stream ends early (libvips judges
 * the damage). */
gboolean jpeg_facts_read(const guchar *bytes, size_t length, JpegFacts *facts) {
  if (length < 4 || bytes[0] != 0xff || bytes[1] != 0xd8)
    return FALSE;
  size_t at = 2;
  while (at + 4 <= length) {
    if (bytes[at] != 0xff)
      return TRUE;
    guchar marker = bytes[at + 1];
    if (marker == 0xff) {
      at++; /* fill byte */
      continue;
    }
    if (marker == 0xda || marker == 0xd9)
      return TRUE;
    size_t segment = (size_t)bytes[at + 2] << 8 | bytes[at + 3];
    if (segment < 2 || at + 2 + segment > length)
      return TRUE;
    const guchar *data = bytes + at + 4;
    size_t left = segment - 2;
    if (marker == 0xdb) {
      while (left >= 1) {
        int precision = data[0] >> 4, id = data[0] & 15;
        size_t size = 1 + 64 * (precision ? 2 : 1);
        if (id > 3 || left < size)
          break;
        for (int k = 0; k < 64; k++)
          facts->tables[id][zigzag_to_natural[k]] =
              precision ? (data[1 + 2 * k] << 8 | data[2 + 2 * k]) : data[1 + k];
        facts->present[id] = TRUE;
        facts->wide[id] = precision != 0;
        data += size;
        left -= size;
      }
    } else if (marker == 0xfe) {
      facts->comments.push_back(std::string((const char *)data, left));
    } else if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
               marker != 0xcc && !facts->frame && left >= 6) {
      frame_read(facts, marker, data, left);
    }
    at += 2 + segment;
  }
  return TRUE;
}

/* The libjpeg quality whose scaled standard tables are closest to the
 * file's: exact for files libjpeg wrote, near for the rest. 0 without
 * tables. */
gint jpeg_quality_estimate(const JpegFacts *facts) {
  if (!facts->present[0])
    return 0;
  gint best = 0;
  long best_error = -1;
  for (gint quality = 1; quality <= 100; quality++) {
    long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    long error = 0;
    for (int table = 0; table < 2; table++) {
      if (!facts->present[table])
        continue;
      const int *standard = table == 0 ? standard_luma : standard_chroma;
      for (int i = 0; i < 64; i++) {
        long value = CLAMP((standard[i] * scale + 50) / 100, 1L, 255L);
        error += labs(value - facts->tables[table][i]);
      }
    }
    if (best_error < 0 || error <= best_error) {
      best_error = error;
      best = quality;
    }
  }
  return best;
}

/* Whether table id is one an 8-bit baseline encoder writes as it is. */
static gboolean table_usable(const JpegFacts *facts, guchar id) {
  if (id > 3 || !facts->present[id] || facts->wide[id])
    return FALSE;
  for (int i = 0; i < 64; i++)
    if (facts->tables[id][i] < 1 || facts->tables[id][i] > 255)
      return FALSE;
  return TRUE;
}

void jpeg_kept_of(const JpegFacts *facts, JpegKept *kept) {
  *kept = JpegKept{};
  kept->components = facts->components;
  if (facts->precision != 8 || (facts->components != 1 && facts->components != 3))
    return;
  gboolean colour = facts->components == 3;
  const guchar *of = facts->table_of;
  kept->tables_kept =
      table_usable(facts, of[0]) && (!colour || (of[1] == of[2] && table_usable(facts, of[1])));
  for (int t = 0; kept->tables_kept && t < (colour ? 2 : 1); t++)
    for (int i = 0; i < 64; i++)
      kept->tables[t][i] = (guint)facts->tables[of[t]][i];
  if (!colour)
    return;
  gint h = facts->sampling[0][0], v = facts->sampling[0][1];
  gboolean chroma_whole = facts->sampling[1][0] == 1 && facts->sampling[1][1] == 1 &&
                          facts->sampling[2][0] == 1 && facts->sampling[2][1] == 1;
  kept->sampling_kept = chroma_whole && h >= 1 && h <= 2 && v >= 1 && v <= 2;
  kept->h_sampling = kept->sampling_kept ? h : 1;
  kept->v_sampling = kept->sampling_kept ? v : 1;
}
