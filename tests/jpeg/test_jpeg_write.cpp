/* Our JPEG writer against one libjpeg-turbo encode of the same image with
 * the same settings: the strips joined must decode to the same pixels,
 * whatever the sampling, size and number of workers. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg/jpeg.h"
#include "jpeg/libjpeg_decode.h"
#include "jpeg/libjpeg_encode.h"

namespace {

struct Case {
  const char *name;
  // The sampling is the luma's. The quality goes to both encoders, as their pixels can only match
  // when their tables do.
  gint width, height, channels, h_sampling, v_sampling, workers, quality;
};

/* Noise with some structure, so that every block codes differently. */
std::vector<guchar> pixels_made(const Case &c) {
  std::vector<guchar> pixels((size_t)c.width * c.height * c.channels);
  // A fixed seed gives the same image on every run, so a failure can be repeated.
  guint32 state = 12345;
  for (size_t i = 0; i < pixels.size(); i++) {
    state = state * 1103515245u + 12345u;
    // A ramp of 3 a pixel along the row plus noise of 0 to 63 from the generator's top byte, cut
    // to 8 bits. The first byte has no ramp and a top byte of 211, so it is 52; at x = 100 the
    // ramp is 300, which wraps to 44 before the noise.
    pixels[i] = (guchar)((i / c.channels % c.width) * 3 + (state >> 24) / 4);
  }
  return pixels;
}

// Collects the file in the string that user points at, in the order the writer hands its parts
// over; it never reports a failure.
gboolean sink_string(void *user, const void *bytes, size_t length) {
  ((std::string *)user)->append((const char *)bytes, length);
  return TRUE;
}

/* One libjpeg-turbo encode of the whole image, as the writer sets it up:
 * a restart marker every MCU row, no JFIF segment. */
std::string reference_encode(const Case &c, const std::vector<guchar> &pixels) {
  // Baseline, Huffman coded, not stored as RGB, with the restart interval given as one MCU row.
  // For grey, libjpeg_encode leaves the sampling factors unused.
  Encoding e = { c.width, c.height, c.channels, c.h_sampling, c.v_sampling, FALSE, FALSE,
                 FALSE,   0,        1,          NULL };
  return libjpeg_encode(e, pixels, c.quality, FALSE);
}

class JpegWrite : public ::testing::TestWithParam<Case> {};

// Pixels are compared, not bytes, so the two files may differ in form as long as they decode
// alike.
TEST_P(JpegWrite, DecodesAsOneEncodeDoes) {
  const Case &c = GetParam();
  std::vector<guchar> pixels = pixels_made(c);
  JpegImageDesc desc = {};
  desc.pixels = pixels.data();
  desc.width = c.width;
  desc.height = c.height;
  desc.channels = c.channels;
  desc.rowstride = (size_t)c.width * c.channels;
  desc.quality = c.quality;
  desc.h_sampling = c.h_sampling;
  desc.v_sampling = c.v_sampling;
  std::string ours, error;
  ASSERT_EQ(jpeg_write_image(sink_string, &ours, &desc, c.workers, &error), JPEG_OK) << error;
  gint width = 0, height = 0, ref_width = 0, ref_height = 0;
  // Reads on to EOI with warnings refused, so a wrong marker or a surplus byte anywhere in the
  // joined strips leaves this empty.
  std::vector<guchar> got = libjpeg_decode(ours, FALSE, TRUE, &width, &height);
  std::vector<guchar> want =
      libjpeg_decode(reference_encode(c, pixels), FALSE, TRUE, &ref_width, &ref_height);
  // Checked before the comparison, since two empty results would count as equal.
  ASSERT_FALSE(got.empty()) << "libjpeg-turbo refused or warned about our file";
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  EXPECT_TRUE(got == want) << "pixels differ from a single-thread encode";
}

const Case cases[] = {
  { "rgb444", 160, 200, 3, 1, 1, 4, 92 },
  { "rgb420", 160, 300, 3, 2, 2, 4, 92 },
  { "rgb422", 160, 200, 3, 2, 1, 3, 75 },
  { "grey", 100, 150, 1, 1, 1, 4, 92 },
  { "odd_sizes_420", 101, 263, 3, 2, 2, 4, 85 },
  { "odd_sizes_422", 77, 131, 3, 2, 1, 2, 92 },
  { "odd_sizes_grey", 33, 70, 1, 1, 1, 4, 50 },
  { "one_mcu_row", 64, 16, 3, 2, 2, 4, 92 },
  { "one_pixel", 1, 1, 3, 2, 2, 4, 92 },
  { "more_workers_than_strips", 48, 140, 3, 1, 1, 64, 100 },
  { "one_worker", 96, 400, 3, 2, 2, 1, 30 },
};

// GoogleTest allows only letters, digits and underscores in these names, and no two alike.
INSTANTIATE_TEST_SUITE_P(Cases, JpegWrite, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

TEST(JpegWrite, RefusesWhatBaselineCannotHold) {
  guchar pixel[4] = {};
  JpegImageDesc desc = {};
  desc.pixels = pixel;
  desc.width = desc.height = 1;
  desc.channels = 4;
  desc.rowstride = 4;
  desc.quality = 92;
  desc.h_sampling = desc.v_sampling = 1;
  std::string out, error;
  EXPECT_EQ(jpeg_write_image(sink_string, &out, &desc, 0, &error), JPEG_INVALID);
  // The refusal must come before anything reaches the sink.
  EXPECT_TRUE(out.empty());
  // Three channels rule out the first reason for refusal, and quality 0 is tried instead. The
  // rowstride of 4 still covers a pixel's 3 bytes.
  desc.channels = 3;
  desc.quality = 0;
  EXPECT_EQ(jpeg_write_image(sink_string, &out, &desc, 0, &error), JPEG_INVALID);
}

} // namespace
