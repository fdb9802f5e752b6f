/* A file libvips reads through ImageMagick (BMP) that it cannot read is
 * said in the tool's words: damage or not an image, without ImageMagick's
 * source places or the errno its last read left. */
#include <gtest/gtest.h>

#include <regex>

#include "support/support.h"

namespace {

/* bytes with the BMP header's file size (bytes 2 to 5) set to their own
 * length, as a file cut by a writer that stopped would carry it. */
std::string sized(std::string bytes) {
  guint32 length = (guint32)bytes.size();
  for (int i = 0; i < 4; i++)
    bytes[2 + i] = (char)((length >> (8 * i)) & 0xff);
  return bytes;
}

TEST(MagickFailures, DamagedBmpIsSaidInTheToolsWords) {
  ScratchDir scratch;
  save_test_image(scratch.path("in.png"), IMAGE_RGB, 64, 40);
  std::string bmp = scratch.path("whole.bmp");
  ASSERT_EQ(system(("vips copy '" + scratch.path("in.png") + "' '" + bmp + "'").c_str()), 0);
  std::string whole = read_file(bmp);
  ASSERT_GT(whole.size(), 4000u);
  const struct {
    const char *name;
    std::string bytes;
    const char *says;
  } cases[] = {
    { "cut.bmp", sized(whole.substr(0, 4000)), "cut.bmp is damaged (the file ends early)" },
    { "header.bmp", "BM" + std::string(60, 'x'), "header.bmp is not a readable image" },
  };
  /* ImageMagick's own voice: its prefix, its source places, an errno. */
  const std::regex magick_voice("Magick|@ error/|\\.c/|No such file|unable to read buffer");
  for (const auto &c : cases) {
    write_file(scratch.path(c.name), c.bytes);
    RunResult result = run_tonejolt({ scratch.path(c.name), scratch.path("o.png") });
    EXPECT_EQ(result.exit_code, 2) << c.name;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_FALSE(std::regex_search(result.err, magick_voice)) << result.err;
    EXPECT_FALSE(file_exists(scratch.path("o.png"))) << c.name;
  }
}

} // namespace
