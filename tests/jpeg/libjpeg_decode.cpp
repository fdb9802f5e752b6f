/* One plain libjpeg-turbo decode, its errors brought back by a jump and
 * its warnings counted, not printed. */
#include <setjmp.h>
#include <stdio.h>

#include <jpeglib.h>

#include "jpeg/libjpeg_decode.h"

namespace {

// The manager comes first, so the jpeg_error_mgr pointer libjpeg keeps in cinfo->err can be cast
// back to the whole JumpError.
struct JumpError {
  struct jpeg_error_mgr manager;
  jmp_buf back;
};

// libjpeg requires that error_exit never return, so control jumps to the setjmp in libjpeg_decode.
void jump_exit(j_common_ptr cinfo) {
  longjmp(((JumpError *)cinfo->err)->back, 1);
}

// Only the printing is dropped: libjpeg's default emit_message still raises num_warnings.
void quiet(j_common_ptr) {}

} // namespace

std::vector<guchar> libjpeg_decode(const std::string &file, gboolean take_warnings, gboolean to_eoi,
                                   gint *width, gint *height) {
  struct jpeg_decompress_struct cinfo;
  JumpError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jump_exit;
  error.manager.output_message = quiet;
  std::vector<guchar> pixels;
  if (setjmp(error.back)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, (const unsigned char *)file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  *width = (gint)cinfo.output_width;
  *height = (gint)cinfo.output_height;
  // Rows have no padding: 101 RGB pixels take 303 bytes.
  size_t stride = (size_t)cinfo.output_width * cinfo.output_components;
  pixels.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &pixels[cinfo.output_scanline * stride];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // Finishing reads on to EOI and may warn about what it passes, so the warnings are counted after
  // it.
  if (to_eoi)
    jpeg_finish_decompress(&cinfo);
  gboolean warned = error.manager.num_warnings > 0;
  jpeg_destroy_decompress(&cinfo);
  return warned && !take_warnings ? std::vector<guchar>() : pixels;
}
