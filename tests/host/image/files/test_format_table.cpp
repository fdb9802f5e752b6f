/* The one table of formats, asked directly: which first bytes open a file
 * tonejolt reads, what each stage costs by a file's name or --format, and
 * the names --format takes, which the bash completion lists. */
#include <gtest/gtest.h>

#include "host/image/files/files.h"
#include "host/image/image.h"

namespace {

// Only the opening bytes count: PNG needs its full 8-byte signature, so 7 bytes fail, and RIFF
// alone is not enough, since WEBP passes at byte 8 where WAVE does not.
TEST(FormatTable, AStreamIsTakenByTheFirstBytesOfAFormatRead) {
  const struct {
    // Heads holding a zero byte are built with an explicit length; from a plain literal, "II*\0"
    // would stop at the NUL and become the 3-byte head expected to fail.
    std::string head;
    bool fits;
  } cases[] = {
    { std::string("\x89PNG\r\n\x1a\n", 8), true },
    { std::string("\x89PNG\r\n\x1a", 7), false },
    { "\xff\xd8\xff\xe0", true },
    { std::string("II*\0", 4), true },
    { std::string("MM\0*", 4), true },
    { std::string("II+\0", 4), true },
    { std::string("MM\0+", 4), true },
    { std::string("II*", 3), false },
    { "GIF89a", true },
    { std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true },
    { std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false },
    { std::string("\0\0\0\x1c"
                  "ftypheic",
                  12),
      true },
    { "BM", true },
    { "P6\n", true },
    { "Pf", true },
    { "P8", false },
    { "P", false },
    { "<svg", false },
    { "", false },
  };
  for (const auto &c : cases)
    EXPECT_EQ(image_head_fits((const guchar *)c.head.data(), c.head.size()), c.fits)
        << testing::PrintToString(c.head);
}

TEST(FormatTable, EachStageCostsWhatItsFormatDoes) {
  const struct {
    // A format given wins over the name, so out.png with webp costs 3.2 and 15.0. With NULL, the
    // last path component's extension decides, ignoring case and brackets; "-", no extension and
    // bmp all expect 1.5 and 0.5.
    const char *path, *format;
    double reading, writing;
  } cases[] = {
    { "photo.jpg", NULL, 1.8, 0.55 },
    { "photo.JPEG", NULL, 1.8, 0.55 },
    { "out.avif[Q=40]", NULL, 5.0, 95.0 },
    { "dir.png/out.tif", NULL, 0.25, 0.3 },
    { "out", "gif", 0.9, 45.0 },
    { "out.png", "webp", 3.2, 15.0 },
    { "-", NULL, 1.5, 0.5 },
    { "dir.png/out", NULL, 1.5, 0.5 },
    { "scan.bmp", NULL, 1.5, 0.5 },
  };
  for (const auto &c : cases) {
    ImageStageCost cost = image_stage_cost(c.path, c.format);
    // Doubles are compared exactly, so a cost that picked up rounding on the way would fail.
    EXPECT_EQ(cost.reading, c.reading) << c.path;
    EXPECT_EQ(cost.writing, c.writing) << c.path;
  }
}

TEST(FormatTable, FormatNamesAreThoseWrittenAndNoOther) {
  std::vector<std::string> names = image_format_names();
  std::vector<std::string> wanted = { "png", "jpg", "jpeg", "tif",  "tiff", "webp", "gif",
                                      "ppm", "pgm", "pnm",  "avif", "heic", "heif" };
  // Vector equality checks order and aliases too, so a new or moved name must be changed here as
  // well.
  EXPECT_EQ(names, wanted);
}

TEST(FormatTable, AFormatReadButNotWrittenIsSaidSoWithThoseThatAre) {
  SaveOptions bmp = {};
  bmp.format = "bmp";
  const struct {
    const char *output;
    const SaveOptions *options;
    // The path leads the message only where its own extension named the format.
    const char *said;
  } cases[] = {
    { "o.bmp", NULL, "o.bmp: bmp files are read, not written; the formats written are png, jpg" },
    { "-", &bmp, "bmp files are read, not written; the formats written are png, jpg" },
    { "o", &bmp, "bmp files are read, not written; the formats written are png, jpg" },
  };
  for (const auto &c : cases) {
    std::string error;
    EXPECT_FALSE(image_output_check(c.output, c.options, NULL, &error)) << c.output;
    // rfind from position 0 matches only a prefix, leaving the rest of the format list free to
    // change.
    EXPECT_EQ(error.rfind(c.said, 0), 0u) << error;
  }
}

} // namespace
