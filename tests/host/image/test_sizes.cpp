/* Sizes refused before any memory is taken: a PNG or baseline JPEG whose
 * bytes could not fill the size it declares is damaged, and an image over
 * --max-pixels (or TONEJOLT_MAX_PIXELS) is refused with its size and the
 * limit; fixtures are made here, a few bytes patched by hand. */
#include <algorithm>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/support.h"

namespace {

std::string be32(guint32 v) {
  std::string s;
  for (int i = 0; i < 4; i++)
    s += (char)(v >> (24 - 8 * i));
  return s;
}

std::string chunk(const char *type, const std::string &data) {
  std::string body = std::string(type, 4) + data;
  return be32((guint32)data.size()) + body +
         be32((guint32)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
}

/* A PNG of the size, bit depth, colour type and interlacing given, whose
 * only image data is an empty zlib stream. */
std::string png_declaring(guint32 width, guint32 height, int depth, int colour, int interlace) {
  std::string ihdr =
      be32(width) + be32(height) + (char)depth + (char)colour + '\0' + '\0' + (char)interlace;
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

class Sizes : public ::testing::Test {
protected:
  void SetUp() override {
    png_ = scratch_.path("small.png");
    jpeg_ = scratch_.path("small.jpg");
    save_test_image(png_, IMAGE_RGB, 64, 64);
    save_test_image(jpeg_, IMAGE_RGB, 64, 64);
  }
  /* The JPEG at jpeg_ with its frame's height made rows. */
  std::string jpeg_declaring(guint16 rows) {
    std::string bytes = read_file(jpeg_);
    size_t frame = bytes.find("\xff\xc0");
    EXPECT_NE(frame, std::string::npos);
    bytes[frame + 5] = (char)(rows >> 8);
    bytes[frame + 6] = (char)(rows & 0xff);
    return bytes;
  }
  ScratchDir scratch_;
  std::string png_, jpeg_;
};

TEST_F(Sizes, DataThatCannotFillItsSizeIsDamaged) {
  const struct {
    const char *name;
    std::string contents;
    const char *says;
  } cases[] = {
    { "tall.png", png_declaring(8192, 65500, 8, 2, 0),
      "tall.png is damaged (its 8192 x 65500 pixels need more than its 8 bytes of image data" },
    /* Files our reader leaves to libvips are held to the same bound. */
    { "deep.png", png_declaring(8192, 65500, 16, 6, 1), "deep.png is damaged (its 8192 x 65500" },
    { "grey.png", png_declaring(65500, 65500, 1, 0, 0), "grey.png is damaged (its 65500 x 65500" },
    { "tall.jpg", jpeg_declaring(60000),
      "tall.jpg is damaged (its 64 x 60000 pixels need at least" },
  };
  for (const auto &c : cases) {
    std::string input = scratch_.path(c.name), out = scratch_.path("out.png");
    write_file(input, c.contents);
    RunResult result = run_tonejolt({ input, out });
    EXPECT_EQ(result.exit_code, 2) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--accept-damaged"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(file_exists(out)) << c.name;
  }
  /* A size its data can fill is read as before. */
  std::string fits = scratch_.path("fits.jpg");
  write_file(fits, jpeg_declaring(64));
  EXPECT_EQ(run_tonejolt({ fits, scratch_.path("out.png") }).exit_code, 0);
}

TEST_F(Sizes, MaxPixelsRefusesLargerImagesWithTheirSizeAndTheLimit) {
  const char *over = "is 64 x 64 pixels (4096 pixels, 24 KiB for the image and its shadow); "
                     "the limit is 4000 pixels (--max-pixels)";
  const char *over_env = "is 64 x 64 pixels (4096 pixels, 24 KiB for the image and its shadow); "
                         "the limit is 4000 pixels (TONEJOLT_MAX_PIXELS)";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char *says;
  } cases[] = {
    { { "--max-pixels", "4000" }, {}, 2, over },
    { {}, { "TONEJOLT_MAX_PIXELS=4000" }, 2, over_env },
    { { "--max-pixels", "4096" }, {}, 0, "" },
    { { "--max-pixels", "4096" }, { "TONEJOLT_MAX_PIXELS=1" }, 0, "" },
    { { "--max-pixels", "0" }, {}, 2, "--max-pixels is a count of pixels, 1 or more, not \"0\"" },
    { { "--max-pixels", "lots" }, {}, 2, "not \"lots\"" },
    { { "--max-pixels", "-5" }, {}, 2, "not \"-5\"" },
    { {}, { "TONEJOLT_MAX_PIXELS=lots" }, 2, "TONEJOLT_MAX_PIXELS is a count of pixels" },
  };
  for (const auto &c : cases)
    for (const std::string &input : { png_, jpeg_ }) {
      std::string out = scratch_.path("out.png"), what = input + " " + c.says;
      std::vector<std::string> args = c.args;
      args.insert(args.end(), { input, out });
      RunResult result = run_tonejolt(args, c.env);
      EXPECT_EQ(result.exit_code, c.status) << what << ": " << result.err;
      EXPECT_NE(result.err.find(c.says), std::string::npos) << what << ": " << result.err;
      EXPECT_EQ(file_exists(out), c.status == 0) << what;
      if (c.status != 0) {
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      }
      remove(out.c_str());
    }
}

/* A batch passes the limit on to each of its files. */
TEST_F(Sizes, MaxPixelsHoldsForEachFileOfABatch) {
  std::string dir = scratch_.path("outs");
  RunResult result = run_tonejolt({ "--max-pixels", "4000", "-o", dir, png_ });
  EXPECT_EQ(result.exit_code, 2) << result.err;
  EXPECT_NE(result.err.find("the limit is 4000 pixels (--max-pixels)"), std::string::npos)
      << result.err;
}

} // namespace
