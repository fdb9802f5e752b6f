/* Our progressive split against one plain libjpeg-turbo decode of the same
 * file: taken where the scans allow it, with the same pixels whatever the
 * scan script, size, sampling, number of components and of workers (one
 * decoder a scan, or several scans a decoder), rows told final in a
 * growing prefix; refused where the whole file's scans would be smoothed,
 * latch their tables elsewhere or break the progression; and where a scan
 * is damaged, refused with every row it told already final the plain
 * decode's. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg/jpeg.h"
#include "jpeg/jpeg_private.h"
#include "jpeg/libjpeg_decode.h"
#include "jpeg/libjpeg_encode.h"

namespace {

/* The luma's spectrum in bands of its own, each refined: many scans on
 * the luma, the chroma's two between them. */
const Script luma_in_bands = { 10,
                               { { 3, { 0, 1, 2 }, 0, 0, 0, 1 },
                                 { 1, { 0 }, 1, 2, 0, 1 },
                                 { 1, { 0 }, 3, 9, 0, 1 },
                                 { 1, { 1 }, 1, 63, 0, 0 },
                                 { 1, { 0 }, 10, 30, 0, 1 },
                                 { 1, { 0 }, 31, 63, 0, 1 },
                                 { 1, { 2 }, 1, 63, 0, 0 },
                                 { 3, { 0, 1, 2 }, 0, 0, 1, 0 },
                                 { 1, { 0 }, 1, 9, 1, 0 },
                                 { 1, { 0 }, 10, 63, 1, 0 } } };

/* A grey file's own script: DC refined twice, AC in two bands. */
const Script grey_refined = { 6,
                              { { 1, { 0 }, 0, 0, 0, 2 },
                                { 1, { 0 }, 1, 5, 0, 1 },
                                { 1, { 0 }, 0, 0, 2, 1 },
                                { 1, { 0 }, 6, 63, 0, 1 },
                                { 1, { 0 }, 1, 63, 1, 0 },
                                { 1, { 0 }, 0, 0, 1, 0 } } };

/* A grey file's AC never refined: its whole-file decode smooths. */
const Script grey_left_coarse = { 2, { { 1, { 0 }, 0, 0, 0, 0 }, { 1, { 0 }, 1, 63, 0, 1 } } };

/* The file with the scan at index (0 the first) taken out: the scans
 * after it refine bits it never gave, which libjpeg warns of. */
std::string scan_dropped(const std::string &file, gint index) {
  size_t at = file.find("\xff\xda");
  for (gint i = 0; i < index; i++)
    at = file.find("\xff\xda", at + 2);
  size_t end = at + 2;
  while ((guchar)file[end] != 0xff || file[end + 1] == 0 || ((guchar)file[end + 1] & 0xf8) == 0xd0)
    end++;
  return file.substr(0, at) + file.substr(end);
}

/* libjpeg's own script, 4:2:0, cut inside the luma's last scan. */
std::string luma_cut() {
  std::string file = encode({ 160, 256, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, NULL });
  size_t from = 0, to = 0;
  scan_span(file, 1, &from, &to);
  return file.substr(0, from + (to - from) / 3) + "\xff\xd9";
}

void rows_told(void *user, gint rows) {
  ((std::vector<gint> *)user)->push_back(rows);
}

struct Split {
  const char *name;
  std::string file;
  gint workers;
  gboolean split;
  gboolean damaged; /* refused, maybe after some rows told */
};

std::vector<Split> splits() {
  const Encoding simple_420 = { 333, 211, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, NULL };
  std::string simple = encode(simple_420);
  return {
    { "simple_420_two_workers", simple, 2, TRUE, FALSE },
    { "simple_420_four_workers", simple, 4, TRUE, FALSE },
    { "simple_420_a_decoder_a_scan", simple, 16, TRUE, FALSE },
    { "simple_422", encode({ 150, 90, 3, 2, 1, TRUE, FALSE, FALSE, 0, 0, NULL }), 3, TRUE, FALSE },
    { "simple_444_odd", encode({ 161, 97, 3, 1, 1, TRUE, FALSE, FALSE, 0, 0, NULL }), 5, TRUE,
      FALSE },
    { "simple_440_odd", encode({ 75, 99, 3, 1, 2, TRUE, FALSE, FALSE, 0, 0, NULL }), 6, TRUE,
      FALSE },
    { "stored_rgb", encode({ 64, 70, 3, 1, 1, TRUE, FALSE, TRUE, 0, 0, NULL }), 4, TRUE, FALSE },
    { "restarts", encode({ 120, 200, 3, 2, 2, TRUE, FALSE, FALSE, 0, 1, NULL }), 8, TRUE, FALSE },
    { "one_pixel", encode({ 1, 1, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, NULL }), 4, TRUE, FALSE },
    { "one_mcu_row", encode({ 200, 16, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, NULL }), 4, TRUE, FALSE },
    { "dc_refined_in_pairs",
      encode({ 90, 70, 3, 2, 1, TRUE, FALSE, FALSE, 0, 0, &dc_refined_in_pairs }), 4, TRUE, FALSE },
    { "luma_in_bands_each_a_decoder",
      encode({ 210, 170, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, &luma_in_bands }), 16, TRUE, FALSE },
    { "luma_in_bands_shared_by_three",
      encode({ 210, 170, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, &luma_in_bands }), 3, TRUE, FALSE },
    { "grey", encode({ 70, 45, 1, 1, 1, TRUE, FALSE, FALSE, 0, 0, NULL }), 4, TRUE, FALSE },
    { "grey_refined", encode({ 130, 171, 1, 1, 1, TRUE, FALSE, FALSE, 0, 0, &grey_refined }), 3,
      TRUE, FALSE },
    { "dc_apart", encode({ 90, 70, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, &dc_apart }), 4, FALSE,
      FALSE },
    { "luma_left_coarse", encode({ 90, 70, 3, 2, 1, TRUE, FALSE, FALSE, 0, 0, &luma_left_coarse }),
      4, FALSE, FALSE },
    { "grey_left_coarse", encode({ 70, 45, 1, 1, 1, TRUE, FALSE, FALSE, 0, 0, &grey_left_coarse }),
      4, FALSE, FALSE },
    /* libjpeg's own 4:2:0 script: its fifth scan is the luma's AC from 6. */
    { "progression_broken", scan_dropped(simple, 4), 4, FALSE, TRUE },
    { "one_worker", simple, 1, FALSE, FALSE },
    { "chroma_cut", progressive_damaged(TRUE), 4, FALSE, TRUE },
    { "bytes_after_chroma", progressive_damaged(FALSE), 4, FALSE, TRUE },
    { "luma_cut", luma_cut(), 8, FALSE, TRUE },
  };
}

TEST(JpegReadProgressive, SplitWhereTheScansAllowWithThePixelsOfAPlainDecode) {
  for (const Split &f : splits()) {
    SCOPED_TRACE(f.name);
    JpegReadInfo info;
    std::string why;
    ASSERT_TRUE(jpeg_read_probe((const guchar *)f.file.data(), f.file.size(), &info, &why));
    size_t row = (size_t)info.width * info.channels;
    std::vector<guchar> pixels(row * info.height, 0xa5);
    std::vector<gint> told;
    JpegSplitRead in = { (const guchar *)f.file.data(),
                         f.file.size(),
                         info.height,
                         pixels.data(),
                         row,
                         rows_told,
                         &told };
    gint final_rows = -1;
    EXPECT_EQ(jpeg_progressive_read(&in, f.workers, &final_rows), f.split);
    for (size_t i = 1; i < told.size(); i++)
      EXPECT_GT(told[i], told[i - 1]) << "the final rows did not grow at call " << i;
    EXPECT_EQ(told.empty() ? 0 : told.back(), final_rows);
    if (f.split) {
      EXPECT_EQ(final_rows, info.height);
    } else if (!f.damaged) {
      EXPECT_EQ(final_rows, 0);
    }
    /* A damaged file's rows told final are the plain decode's, past its
     * warnings: the damage lies below them. */
    gint width, height;
    std::vector<guchar> want = libjpeg_decode(f.file, f.damaged, FALSE, &width, &height);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(
        std::equal(pixels.begin(), pixels.begin() + (size_t)MAX(final_rows, 0) * row, want.begin()))
        << "rows told final differ from a plain decode";
  }
}

TEST(JpegReadProgressive, ScanDroppedIsRefusedAsAPlainDecodeRefusesIt) {
  std::string file = scan_dropped(encode({ 96, 64, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, NULL }), 4);
  JpegReadInfo info;
  std::string why, error;
  ASSERT_TRUE(jpeg_read_probe((const guchar *)file.data(), file.size(), &info, &why));
  std::vector<guchar> pixels((size_t)info.width * info.height * 3);
  EXPECT_EQ(jpeg_read_image((const guchar *)file.data(), file.size(), pixels.data(),
                            (size_t)info.width * 3, 4, FALSE, NULL, NULL, &error),
            JPEG_READ_DAMAGED);
  EXPECT_NE(error.find("progression"), std::string::npos) << error;
  EXPECT_EQ(jpeg_read_image((const guchar *)file.data(), file.size(), pixels.data(),
                            (size_t)info.width * 3, 4, TRUE, NULL, NULL, &error),
            JPEG_READ_DECODED);
  gint width, height;
  EXPECT_TRUE(pixels == libjpeg_decode(file, TRUE, FALSE, &width, &height));
}

} // namespace
