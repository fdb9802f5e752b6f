/* Test files made by one libjpeg-turbo encode: noise with some structure
 * in any coding, sampling, restart interval and scan script libjpeg
 * writes, and a progressive file's scans damaged. */
#ifndef TONEJOLT_TESTS_JPEG_LIBJPEG_ENCODE_H
#define TONEJOLT_TESTS_JPEG_LIBJPEG_ENCODE_H

#include <string>
#include <vector>

#include <glib.h>
#include <jpeglib.h>

/* A progressive scan script of the test's own. */
struct Script {
  gint count;
  jpeg_scan_info scans[16];
};

/* How a test file is made. */
struct Encoding {
  gint width, height, channels; /* 1 grey, 3 RGB, 4 CMYK */
  gint h_sampling, v_sampling;  /* luma's; chroma's are 1 x 1 */
  gboolean progressive, arithmetic, stored_rgb;
  guint restart_mcus;   /* restart interval in MCUs, or */
  gint restart_rows;    /* in MCU rows */
  const Script *script; /* NULL: libjpeg's own progression, where progressive */
};

/* The file, whole, of the test's own pixels at quality 90. */
std::string encode(const Encoding &e);

/* The file of pixels (width x height x channels bytes, rows top down) at
 * quality, with a JFIF segment or not. */
std::string libjpeg_encode(const Encoding &e, const std::vector<guchar> &pixels, gint quality,
                           gboolean jfif);

/* Each component's DC scan apart, first. */
extern const Script dc_apart;
/* DC in one scan, refined in a scan of the luma's and one of the
 * chroma's two, between AC scans. */
extern const Script dc_refined_in_pairs;
/* The luma's AC never refined to its last bit. */
extern const Script luma_left_coarse;

/* The entropy-coded data of the last scan that holds component id alone:
 * from after its SOS segment to the 0xFF of the marker after it. */
void scan_span(const std::string &file, gint id, size_t *from, size_t *to);

/* A progressive 4:2:0 file, its chroma's scans damaged: cut inside the
 * Cr's last (libjpeg numbers the components 1, 2, 3), or bytes after the
 * Cb's last. */
std::string progressive_damaged(gboolean cut);

#endif
