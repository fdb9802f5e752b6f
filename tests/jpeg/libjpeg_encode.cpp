/* Test files made by one libjpeg-turbo encode (libjpeg_encode.h). */
#include <stdlib.h>

#include <string>
#include <vector>

#include "jpeg/libjpeg_encode.h"

/* Noise with some structure, so that every block codes differently. */
static std::vector<guchar> pixels_made(const Encoding &e) {
  std::vector<guchar> pixels((size_t)e.width * e.height * e.channels);
  guint32 state = 4321;
  for (size_t i = 0; i < pixels.size(); i++) {
    state = state * 1103515245u + 12345u;
    pixels[i] =
        (guchar)((i / e.channels % e.width) * 2 + (i / e.channels / e.width) + (state >> 24) / 3);
  }
  return pixels;
}

std::string libjpeg_encode(const Encoding &e, const std::vector<guchar> &pixels, gint quality,
                           gboolean jfif) {
  struct jpeg_compress_struct cinfo;
  struct jpeg_error_mgr manager;
  cinfo.err = jpeg_std_error(&manager);
  jpeg_create_compress(&cinfo);
  unsigned char *bytes = NULL;
  unsigned long length = 0;
  jpeg_mem_dest(&cinfo, &bytes, &length);
  cinfo.image_width = e.width;
  cinfo.image_height = e.height;
  cinfo.input_components = e.channels;
  cinfo.in_color_space = e.channels == 1 ? JCS_GRAYSCALE : e.channels == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (e.stored_rgb)
    jpeg_set_colorspace(&cinfo, JCS_RGB);
  if (!jfif)
    cinfo.write_JFIF_header = FALSE;
  if (e.channels == 3) {
    cinfo.comp_info[0].h_samp_factor = e.h_sampling;
    cinfo.comp_info[0].v_samp_factor = e.v_sampling;
  }
  if (e.progressive)
    jpeg_simple_progression(&cinfo);
  if (e.script) {
    cinfo.scan_info = e.script->scans;
    cinfo.num_scans = e.script->count;
  }
  cinfo.arith_code = e.arithmetic;
  cinfo.restart_interval = e.restart_mcus;
  cinfo.restart_in_rows = e.restart_rows;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = (JSAMPROW)&pixels[(size_t)cinfo.next_scanline * e.width * e.channels];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string file((const char *)bytes, length);
  free(bytes);
  return file;
}

std::string encode(const Encoding &e) {
  return libjpeg_encode(e, pixels_made(e), 90, TRUE);
}

/* Each component's DC scan apart, first: the master, whose first scan
 * must hold every component, would latch the tables where the whole file
 * does not, so no split. */
const Script dc_apart = { 6,
                          { { 1, { 0 }, 0, 0, 0, 0 },
                            { 1, { 1 }, 0, 0, 0, 0 },
                            { 1, { 2 }, 0, 0, 0, 0 },
                            { 1, { 0 }, 1, 63, 0, 0 },
                            { 1, { 2 }, 1, 63, 0, 0 },
                            { 1, { 1 }, 1, 63, 0, 0 } } };

/* DC in one scan, refined in a scan of the luma's and one of the chroma's
 * two, between AC scans: a refinement of several components waits for
 * the scans of each. */
const Script dc_refined_in_pairs = { 6,
                                     { { 3, { 0, 1, 2 }, 0, 0, 0, 1 },
                                       { 1, { 0 }, 1, 63, 0, 0 },
                                       { 2, { 1, 2 }, 0, 0, 1, 0 },
                                       { 1, { 2 }, 1, 63, 0, 0 },
                                       { 1, { 0 }, 0, 0, 1, 0 },
                                       { 1, { 1 }, 1, 63, 0, 0 } } };

/* The luma's AC never refined to its last bit: a whole-file decode
 * smooths its blocks, which the split's output pass can't know to do. */
const Script luma_left_coarse = { 4,
                                  { { 3, { 0, 1, 2 }, 0, 0, 0, 0 },
                                    { 1, { 0 }, 1, 63, 0, 1 },
                                    { 1, { 1 }, 1, 63, 0, 0 },
                                    { 1, { 2 }, 1, 63, 0, 0 } } };

/* The entropy-coded data of the last scan that holds component id alone:
 * from after its SOS segment to the 0xFF of the marker after it. */
void scan_span(const std::string &file, gint id, size_t *from, size_t *to) {
  for (size_t at = file.find("\xff\xda"); at != std::string::npos;
       at = file.find("\xff\xda", at + 2)) {
    if (file[at + 4] != 1 || (guchar)file[at + 5] != id)
      continue;
    *from = at + 2 + ((size_t)(guchar)file[at + 2] << 8 | (guchar)file[at + 3]);
    for (*to = *from;
         (guchar)file[*to] != 0xff || file[*to + 1] == 0 || ((guchar)file[*to + 1] & 0xf8) == 0xd0;
         (*to)++) {
    }
  }
}

/* A progressive 4:2:0 file, its chroma's scans damaged: cut inside the
 * Cr's last (libjpeg numbers the components 1, 2, 3), or bytes after the
 * Cb's last. */
std::string progressive_damaged(gboolean cut) {
  std::string file = encode({ 160, 128, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, NULL });
  size_t from = 0, to = 0;
  scan_span(file, cut ? 3 : 2, &from, &to);
  if (cut)
    return file.substr(0, (from + to) / 2) + "\xff\xd9";
  return file.insert(to, 30, '\x12');
}
