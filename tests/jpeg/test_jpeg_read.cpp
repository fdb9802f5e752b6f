/* Our JPEG reader against one plain libjpeg-turbo decode of the same file:
 * the same pixels whatever the coding, sampling, restart interval, scan
 * script, size and number of workers; rows told final in a growing prefix;
 * damage refused as a whole-file decode finds it, with and without restart
 * markers; files it does not decode left to another loader. The files
 * are made here by libjpeg (libjpeg_encode.h); the progressive split has
 * its own tests (test_jpeg_read_progressive.cpp). */
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "jpeg/jpeg.h"
#include "jpeg/jpeg_private.h"
#include "jpeg/libjpeg_decode.h"
#include "jpeg/libjpeg_encode.h"

namespace {

/* The file as one plain decode gives it, read as libvips reads it. */
std::vector<guchar> reference(const std::string &file, gboolean take_warnings) {
  // The size is dropped: callers compare whole buffers, and a wrong width or height shows up
  // there. An empty result means libjpeg failed, or warned while take_warnings is FALSE.
  gint width, height;
  return libjpeg_decode(file, take_warnings, FALSE, &width, &height);
}

/* What the rows callback was told, in order. */
void rows_told(void *user, gint rows) {
  ((std::vector<gint> *)user)->push_back(rows);
}

/* Our read, rows padded by a few bytes that must stay untouched. */
struct Read {
  // When the probe refuses the file, only result and error are filled; pixels and told stay empty
  // and padding_kept stays FALSE.
  JpegReadResult result;
  std::vector<guchar> pixels; /* packed, as the reference */
  // Row counts as the reader reported them, one entry a call, so that a test can check both their
  // growth and the last one.
  std::vector<gint> told;
  std::string error;
  gboolean padding_kept;
};

/* workers 0: every core the machine has, as the host passes them. */
Read our_read(const std::string &file, gint workers, gboolean accept_damaged) {
  Read read = {};
  // The reader itself is handed the real count; 0 is a shorthand of these tests only.
  if (workers == 0)
    workers = (gint)g_get_num_processors();
  JpegReadInfo info;
  std::string why;
  // Without a probed size no buffer can be made, so the read is called with no pixels and no
  // callback, just for its result and its message.
  if (!jpeg_read_probe((const guchar *)file.data(), file.size(), &info, &why)) {
    read.result = jpeg_read_image((const guchar *)file.data(), file.size(), NULL, 0, workers,
                                  accept_damaged, NULL, NULL, &read.error);
    return read;
  }
  // The stride is 3 bytes more than a row, so a reader that took rows for packed would put every
  // row after the first in the wrong place. At 101 pixels of RGB, a row is 303 bytes and the
  // stride 306.
  size_t row = (size_t)info.width * info.channels, stride = row + 3;
  // Every byte starts as 0xa5, the padding's included, so a write past a row's end shows unless it
  // happens to write that same value.
  std::vector<guchar> buffer(stride * info.height, 0xa5);
  read.result = jpeg_read_image((const guchar *)file.data(), file.size(), buffer.data(), stride,
                                workers, accept_damaged, rows_told, &read.told, &read.error);
  read.padding_kept = TRUE;
  for (gint y = 0; y < info.height; y++) {
    // Copies the row without its padding, which makes the result comparable byte for byte with the
    // packed reference. The end pointer is the row's first padding byte, still inside the buffer
    // on the last row too.
    read.pixels.insert(read.pixels.end(), &buffer[y * stride], &buffer[y * stride + row]);
    for (size_t x = row; x < stride; x++)
      read.padding_kept = read.padding_kept && buffer[y * stride + x] == 0xa5;
  }
  return read;
}

struct Case {
  const char *name;
  Encoding encoding;
  // Passed to our_read, where 0 stands for every core.
  gint workers;
};

// GoogleTest finds this by argument lookup, through the namespace of Case, and prints a failing
// parameter by its name instead of as raw bytes.
void PrintTo(const Case &c, std::ostream *out) {
  *out << c.name;
}

class JpegRead : public ::testing::TestWithParam<Case> {};

// Each case is encoded, probed, read by our reader and decoded by plain libjpeg. The probe is held
// to the settings the file was made with, the pixels to the plain decode, and the callback to its
// promise of a growing prefix that ends at the full height.
TEST_P(JpegRead, DecodesAsOnePlainDecodeDoes) {
  const Case &c = GetParam();
  std::string file = encode(c.encoding);
  JpegReadInfo info;
  std::string why;
  ASSERT_TRUE(jpeg_read_probe((const guchar *)file.data(), file.size(), &info, &why)) << why;
  EXPECT_EQ(info.width, c.encoding.width);
  EXPECT_EQ(info.height, c.encoding.height);
  EXPECT_EQ(info.channels, c.encoding.channels);
  EXPECT_EQ(info.progressive, c.encoding.progressive);
  // Damage is not accepted here, so a reader that mistakes a good file for a damaged one fails at
  // the next check.
  Read read = our_read(file, c.workers, FALSE);
  ASSERT_EQ(read.result, JPEG_READ_DECODED) << read.error;
  // Warnings are refused, so an empty reference means that the test file itself is bad, which is
  // told apart here from a wrong decode by the reader.
  std::vector<guchar> want = reference(file, FALSE);
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(read.pixels == want) << "pixels differ from a plain decode";
  EXPECT_TRUE(read.padding_kept) << "bytes past a row's pixels were written";
  ASSERT_FALSE(read.told.empty());
  // The last report must cover the image even where its height is no multiple of the MCU's, for
  // example 263 rows at 4:2:0, whose 17 MCU rows would reach 272.
  EXPECT_EQ(read.told.back(), c.encoding.height);
  // Strictly greater, so a count told twice fails as well as one that goes back. Starting at 1
  // leaves a single report with nothing to compare.
  for (size_t i = 1; i < read.told.size(); i++)
    EXPECT_GT(read.told[i], read.told[i - 1]) << "the final rows did not grow at call " << i;
}

/* width, height, channels, h and v sampling, progressive, arithmetic,
 * stored RGB, restart MCUs, restart rows, scan script. */
const Case cases[] = {
  { "baseline_444", { 160, 96, 3, 1, 1, FALSE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "baseline_420_odd", { 101, 263, 3, 2, 2, FALSE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "baseline_422_odd", { 77, 131, 3, 2, 1, FALSE, FALSE, FALSE, 0, 0, NULL }, 3 },
  { "baseline_440", { 96, 300, 3, 1, 2, FALSE, FALSE, FALSE, 0, 0, NULL }, 5 },
  { "baseline_grey_odd", { 130, 171, 1, 1, 1, FALSE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "baseline_stored_rgb", { 64, 150, 3, 1, 1, FALSE, FALSE, TRUE, 0, 0, NULL }, 4 },
  { "baseline_two_mcu_rows", { 64, 17, 3, 2, 2, FALSE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "baseline_more_workers_than_rows", { 48, 140, 3, 2, 2, FALSE, FALSE, FALSE, 0, 0, NULL }, 64 },
  { "baseline_every_core", { 200, 700, 3, 2, 2, FALSE, FALSE, FALSE, 0, 0, NULL }, 0 },
  { "progressive_422", { 150, 90, 3, 2, 1, TRUE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "progressive_grey", { 70, 45, 1, 1, 1, TRUE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "progressive_restarts", { 120, 200, 3, 2, 2, TRUE, FALSE, FALSE, 0, 1, NULL }, 4 },
  { "progressive_444", { 160, 96, 3, 1, 1, TRUE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "progressive_420_odd", { 101, 263, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "progressive_440_odd", { 75, 99, 3, 1, 2, TRUE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "progressive_stored_rgb", { 64, 70, 3, 1, 1, TRUE, FALSE, TRUE, 0, 0, NULL }, 4 },
  { "progressive_one_pixel", { 1, 1, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, NULL }, 4 },
  { "progressive_two_workers", { 150, 90, 3, 2, 1, TRUE, FALSE, FALSE, 0, 0, NULL }, 2 },
  { "progressive_one_worker", { 150, 90, 3, 2, 1, TRUE, FALSE, FALSE, 0, 0, NULL }, 1 },
  { "progressive_every_core", { 333, 211, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, NULL }, 0 },
  { "progressive_luma_left_coarse",
    { 90, 70, 3, 2, 1, TRUE, FALSE, FALSE, 0, 0, &luma_left_coarse },
    4 },
  { "progressive_dc_apart", { 90, 70, 3, 2, 2, TRUE, FALSE, FALSE, 0, 0, &dc_apart }, 4 },
  { "progressive_dc_refined_in_pairs",
    { 90, 70, 3, 2, 1, TRUE, FALSE, FALSE, 0, 0, &dc_refined_in_pairs },
    4 },
  { "rows_444", { 160, 200, 3, 1, 1, FALSE, FALSE, FALSE, 0, 1, NULL }, 4 },
  { "rows_422_odd", { 77, 131, 3, 2, 1, FALSE, FALSE, FALSE, 0, 1, NULL }, 3 },
  { "rows_420_odd", { 101, 263, 3, 2, 2, FALSE, FALSE, FALSE, 0, 1, NULL }, 4 },
  { "rows_440", { 96, 300, 3, 1, 2, FALSE, FALSE, FALSE, 0, 1, NULL }, 4 },
  { "rows_grey_odd", { 130, 171, 1, 1, 1, FALSE, FALSE, FALSE, 0, 1, NULL }, 4 },
  { "rows_stored_rgb", { 64, 150, 3, 1, 1, FALSE, FALSE, TRUE, 0, 1, NULL }, 4 },
  { "every_third_row_420", { 90, 500, 3, 2, 2, FALSE, FALSE, FALSE, 0, 3, NULL }, 5 },
  { "mcus_4_of_8_a_row", { 128, 150, 3, 2, 2, FALSE, FALSE, FALSE, 4, 0, NULL }, 4 },
  { "mcus_4_of_7_a_row", { 100, 300, 3, 2, 2, FALSE, FALSE, FALSE, 4, 0, NULL }, 4 },
  { "mcus_4_of_7_a_row_444", { 50, 300, 3, 1, 1, FALSE, FALSE, FALSE, 4, 0, NULL }, 4 },
  { "mcus_5_of_7_few_rows", { 100, 60, 3, 2, 2, FALSE, FALSE, FALSE, 5, 0, NULL }, 4 },
  { "mcus_1", { 40, 120, 3, 2, 1, FALSE, FALSE, FALSE, 1, 0, NULL }, 4 },
  { "one_mcu_row", { 64, 16, 3, 2, 2, FALSE, FALSE, FALSE, 0, 1, NULL }, 4 },
  { "one_pixel", { 1, 1, 3, 2, 2, FALSE, FALSE, FALSE, 0, 1, NULL }, 4 },
  { "more_workers_than_strips", { 48, 140, 3, 2, 2, FALSE, FALSE, FALSE, 0, 1, NULL }, 64 },
  { "one_worker", { 96, 400, 3, 2, 2, FALSE, FALSE, FALSE, 0, 1, NULL }, 1 },
  { "every_core", { 200, 700, 3, 2, 2, FALSE, FALSE, FALSE, 0, 1, NULL }, 0 },
};

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, JpegRead, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

/* A restart file, 4:4:4 or 4:2:0, a restart marker every MCU row. */
std::string restart_file(gint v_sampling) {
  // An MCU row is 8 * v_sampling pixel rows high, so the height always makes 48 MCU rows: 384
  // pixel rows for 4:4:4, 768 for 4:2:0. With a marker between each two rows there are 47 of them,
  // n from 0 to 46.
  return encode(
      { 160, 48 * 8 * v_sampling, 3, v_sampling, v_sampling, FALSE, FALSE, FALSE, 0, 1, NULL });
}

/* The offset of the n-th restart marker's 0xFF. */
size_t restart_at(const std::string &file, gint n) {
  // The search starts at the scan's header, so bytes of the tables before it can't be counted as
  // markers.
  size_t at = file.find("\xff\xda");
  for (gint seen = -1; at != std::string::npos; at++) {
    // In coded data a 0xFF is followed by a stuffed 0, so 0xFF and then 0xD0 to 0xD7 is a restart
    // marker. The count moves only once both byte tests hold; as it starts at -1, the first marker
    // is n = 0. The codes repeat every eight: n = 2 is 0xD2, n = 7 is 0xD7 and n = 46 is 0xD6.
    if ((guchar)file[at] == 0xff && ((guchar)file[at + 1] & 0xf8) == 0xd0 && ++seen == n)
      return at;
  }
  return std::string::npos;
}

struct Damage {
  const char *name;
  std::string file;
  const char *words; /* in libjpeg's message */
  gboolean accepted; /* libjpeg goes on, and accept_damaged keeps what it made */
};

std::vector<Damage> damages() {
  // Both files have 48 MCU rows, so the same n points at the same interval's end in either.
  std::string whole = restart_file(1), chroma = restart_file(2);
  std::string swapped = whole;
  // The marker's code is the byte after its 0xFF. Marker 2 is 0xD2, and becoming 0xD5 it claims a
  // place three intervals on, with the data around it untouched.
  swapped[restart_at(whole, 2) + 1] = (char)0xd5;
  // The bytes go in just before marker n's 0xFF, at the end of the interval which that marker
  // closes. 0x12 can't be taken for part of a marker, so they are surplus data and nothing else.
  auto inserted = [](const std::string &file, gint n, size_t count) {
    std::string damaged = file;
    damaged.insert(restart_at(file, n), count, '\x12');
    return damaged;
  };
  /* No restart markers: every band's decode reads the damage, in its skip
   * or in its rows. */
  std::string plain = encode({ 160, 384, 3, 2, 2, FALSE, FALSE, FALSE, 0, 0, NULL });
  std::string scribbled = plain;
  // 40 bytes are overwritten with as many of 0xFF, so the file keeps its length and its tail keeps
  // its place; only the middle of the coded data is spoilt.
  scribbled.replace(scribbled.size() / 2, 40, 40, '\xff');
  return {
    { "cut", whole.substr(0, whole.size() / 2) + "\xff\xd9", "premature end", TRUE },
    { "unmarked_cut", plain.substr(0, plain.size() * 3 / 4) + "\xff\xd9", "premature end", TRUE },
    { "unmarked_scribbled", scribbled, "Corrupt JPEG data", TRUE },
    { "cut_short", whole.substr(0, whole.size() / 2), "Premature end of JPEG file", TRUE },
    { "restarts_out_of_order", swapped, "found marker 0xd5 instead of RST2", TRUE },
    /* Before the marker that starts a strip, and inside one: a byte or
     * two within libjpeg's look-ahead, or more. */
    { "bytes_before_strip_marker", inserted(whole, 7, 1), "extraneous bytes", TRUE },
    { "bytes_before_strip_marker_420", inserted(chroma, 7, 2), "extraneous bytes", TRUE },
    { "bytes_before_inner_marker", inserted(whole, 3, 40), "extraneous bytes", TRUE },
    { "last_marker_missing", whole.substr(0, restart_at(whole, 46)) + "\xff\xd9", "", TRUE },
    { "progressive_chroma_cut", progressive_damaged(TRUE), "premature end", TRUE },
    { "progressive_bytes_after_chroma", progressive_damaged(FALSE), "extraneous bytes", TRUE },
    { "not_a_file", std::string("\xff\xd8\xff\xdb", 4), "", FALSE },
  };
}

// Each file is read twice: refused with libjpeg's own words when damage is not accepted, then,
// where libjpeg can go on, taken with exactly the pixels libjpeg makes of it.
TEST(JpegReadDamage, RefusedUnlessTakenAsAPlainDecodeTakesIt) {
  for (const Damage &d : damages()) {
    SCOPED_TRACE(d.name);
    Read refused = our_read(d.file, 4, FALSE);
    // Only not decoded is asked of every entry; that the result is damage is checked further down,
    // for the files libjpeg goes on with.
    EXPECT_NE(refused.result, JPEG_READ_DECODED);
    EXPECT_NE(refused.error.find(d.words), std::string::npos) << refused.error;
    // The message must be a single line, whatever the damage was.
    EXPECT_EQ(refused.error.find('\n'), std::string::npos) << refused.error;
    if (!d.accepted)
      continue;
    EXPECT_EQ(refused.result, JPEG_READ_DAMAGED);
    Read taken = our_read(d.file, 4, TRUE);
    ASSERT_EQ(taken.result, JPEG_READ_DECODED) << taken.error;
    // The reference has to take warnings here, or it would come back empty for a file that libjpeg
    // warns about.
    EXPECT_TRUE(taken.pixels == reference(d.file, TRUE)) << "not what libjpeg made of it";
  }
}

TEST(JpegReadDamage, BytesAfterTheLastIntervalAreNoDamage) {
  /* libvips never reads on to EOI, so neither does the reader. */
  std::string file = restart_file(2);
  // The file's last two bytes are its EOI marker, so the surplus lands after the last MCU row's
  // data and before EOI.
  file.insert(file.size() - 2, 50, '\x12');
  Read read = our_read(file, 4, FALSE);
  EXPECT_EQ(read.result, JPEG_READ_DECODED) << read.error;
  EXPECT_TRUE(read.pixels == reference(file, TRUE));
}

// Calls the banded reader directly, on files without restart markers, because jpeg_read_image
// returns only pixels and would not show whether the bands were used.
TEST(JpegReadBands, EachBandSkippedToAsOnePlainDecodeWritesIt) {
  const struct {
    const char *name;
    Encoding encoding;
    gint workers;
    // Whether the banded read is to take the file. The single MCU row of one_mcu_row can't be
    // divided, so there it must decline.
    gboolean banded;
  } files[] = {
    { "420_odd", { 101, 263, 3, 2, 2, FALSE, FALSE, FALSE, 0, 0, NULL }, 3, TRUE },
    { "440", { 96, 300, 3, 1, 2, FALSE, FALSE, FALSE, 0, 0, NULL }, 8, TRUE },
    { "422", { 77, 131, 3, 2, 1, FALSE, FALSE, FALSE, 0, 0, NULL }, 5, TRUE },
    { "grey", { 130, 171, 1, 1, 1, FALSE, FALSE, FALSE, 0, 0, NULL }, 8, TRUE },
    { "one_mcu_row", { 64, 16, 3, 2, 2, FALSE, FALSE, FALSE, 0, 0, NULL }, 8, FALSE },
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.name);
    std::string file = encode(f.encoding);
    const Encoding &e = f.encoding;
    std::vector<guchar> pixels((size_t)e.width * e.height * e.channels);
    std::vector<gint> told;
    // A grey file's MCU is one 8 x 8 block, whatever its sampling; otherwise the luma's vertical
    // factor sets the height. That makes 16 rows for 4:2:0 and 4:4:0, and 8 for 4:2:2.
    gint mcu_height = e.channels == 1 ? 8 : 8 * e.v_sampling;
    JpegSplitRead in = { (const guchar *)file.data(),  file.size(), e.height, pixels.data(),
                         (size_t)e.width * e.channels, rows_told,   &told };
    // Starts at a value that is no valid count, so the check below proves that the call sets it
    // even when it declines, where 0 is expected.
    gint final_rows = -1;
    EXPECT_EQ(jpeg_bands_read(&in, mcu_height, f.workers, &final_rows), f.banded);
    EXPECT_EQ(final_rows, f.banded ? e.height : 0);
    // Pixels are compared only after a banded read; a declined one has told no rows final.
    if (f.banded) {
      EXPECT_TRUE(pixels == reference(file, FALSE)) << "pixels differ from a plain decode";
    }
  }
}

TEST(JpegReadOthers, LeftToAnotherLoader) {
  std::string plain = encode({ 64, 64, 3, 2, 2, FALSE, FALSE, FALSE, 0, 0, NULL });
  std::string twelve = plain, lossless = plain;
  // Start of the baseline frame header: two bytes of marker, two of length, then the sample
  // precision at offset 4. Changing the precision to 12, or the marker's code to the lossless
  // frame's 0xC3, leaves the coded data as it was, so the header alone has to give the file away.
  size_t sof = plain.find("\xff\xc0");
  twelve[sof + 4] = 12;
  lossless[sof + 1] = (char)0xc3;
  const struct {
    const char *name;
    std::string file;
  } others[] = {
    { "arithmetic", encode({ 64, 64, 3, 2, 2, FALSE, TRUE, FALSE, 0, 0, NULL }) },
    { "arithmetic_progressive", encode({ 64, 64, 3, 2, 2, TRUE, TRUE, FALSE, 0, 0, NULL }) },
    { "cmyk", encode({ 64, 64, 4, 1, 1, FALSE, FALSE, FALSE, 0, 0, NULL }) },
    { "twelve_bits", twelve },
    { "lossless", lossless },
    { "png", "\x89PNG\r\n\x1a\n" },
  };
  for (const auto &other : others) {
    SCOPED_TRACE(other.name);
    JpegReadInfo info;
    std::string why, error;
    const guchar *bytes = (const guchar *)other.file.data();
    // The probe has to say why it refuses, not only that it does.
    EXPECT_FALSE(jpeg_read_probe(bytes, other.file.size(), &info, &why));
    EXPECT_FALSE(why.empty());
    // Large enough for the widest of these files, 64 x 64 CMYK at 4 bytes a pixel.
    guchar pixel[64 * 64 * 4];
    // The read must come to the same answer without relying on the caller's probe, and must tell a
    // file it does not handle from a damaged one.
    EXPECT_EQ(
        jpeg_read_image(bytes, other.file.size(), pixel, 64 * 4, 4, FALSE, NULL, NULL, &error),
        JPEG_READ_NOT_HANDLED);
  }
}

} // namespace
