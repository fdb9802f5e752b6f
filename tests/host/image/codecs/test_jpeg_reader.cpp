/* A JPEG read by our own reader runs as it did when libvips read it: the
 * output of a seeded run on the JPEG has the pixels of the same run on a
 * PNG of libvips's decode of it. The inputs are made here with cjpeg, in
 * the forms the reader cuts into strips, reads whole, and takes damaged. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

TEST(JpegReader, RunsAsOnLibvipssDecode) {
  ScratchDir scratch;
  /* Tall enough for several strips; sizes that are no multiple of an MCU. */
  std::string ppm = "P6\n301 290\n255\n";
  guint32 state = 11;
  for (int y = 0; y < 290; y++)
    for (int x = 0; x < 301 * 3; x++) {
      state = state * 1103515245u + 12345u;
      ppm += (char)((x * 3 + y * 2) % 190 + (state >> 26));
    }
  std::string source = scratch.path("in.ppm");
  write_file(source, ppm);
  const struct {
    const char *name, *cjpeg;
    bool cut; /* half the file, read with --accept-damaged */
  } cases[] = {
    { "restart every row 4:2:0", "-sample 2x2 -restart 1", false },
    { "restart every 4 MCUs 4:2:2", "-sample 2x1 -restart 4B", false },
    { "progressive 4:2:2", "-sample 2x1 -progressive", false },
    { "cut, taken as damaged", "-sample 2x2 -restart 1", true },
  };
  for (const auto &c : cases) {
    std::string jpeg = scratch.path("in.jpg"), png = scratch.path("decoded.png");
    int status = -1;
    command_output(std::string("cjpeg ") + c.cjpeg + " -outfile '" + jpeg + "' '" + source + "'",
                   &status);
    ASSERT_EQ(status, 0) << c.name;
    if (c.cut) {
      std::string whole = read_file(jpeg);
      write_file(jpeg, whole.substr(0, whole.size() / 2));
    }
    command_output("vips copy '" + jpeg + "[fail_on=none]' '" + png + "'", &status);
    ASSERT_EQ(status, 0) << c.name;
    std::string from_jpeg = scratch.path("a.png"), from_png = scratch.path("b.png");
    for (const auto &run : { std::make_pair(jpeg, from_jpeg), std::make_pair(png, from_png) }) {
      std::vector<std::string> args = { "--quiet", run.first, run.second };
      if (c.cut)
        args.insert(args.begin(), "--accept-damaged");
      RunResult result = run_tonejolt(args, { "TONEJOLT_SEED=9" });
      ASSERT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
    }
    HostImage ours = load_image(from_jpeg), theirs = load_image(from_png);
    EXPECT_TRUE(same_pixels(ours, theirs)) << c.name;
    image_free(&ours);
    image_free(&theirs);
  }
}

} // namespace
