/* OUTPUT's bracket options done as libvips documents them: [strip] is
 * --strip for every format, what our own PNG and JPEG writers can do stays
 * on them, and what libvips's savers would fail on for the 8-bit image a
 * call gives back is done right or refused before the read. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

const char *const photo = "/usr/share/backgrounds/mate/nature/LadyBird.jpg";

class Brackets : public ::testing::Test {
protected:
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), { "--store", scratch_.path("store") });
    return run_tonejolt(args, { "TONEJOLT_SEED=7" });
  }
  /* A crop of the photograph with EXIF, GPS and XMP, as a camera's would
   * carry them. */
  std::string tagged_photo() {
    std::string path = scratch_.path("tagged.jpg");
    std::string command = std::string("convert ") + photo + " -resize 320x200 '" + path +
                          "' && exiftool -q -overwrite_original -Make=Tonejolt -Artist=Someone "
                          "-GPSLatitude=48.1 -GPSLatitudeRef=N -XMP-dc:Title=Ladybird '" +
                          path + "'";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return path;
  }
  /* Sampling factors, as ImageMagick reads them ("1x1,1x1,1x1"). */
  std::string sampling(const std::string &path) {
    return command_output("identify -format '%[jpeg:sampling-factor]' '" + path + "'");
  }
  ScratchDir scratch_;
};

TEST_F(Brackets, StripInBracketsIsTheStripOption) {
  std::string input = tagged_photo();
  const struct {
    const char *bracketed, *plain; /* the same file, asked two ways */
  } cases[] = {
    { "b.jpg[Q=95,strip]", "p.jpg[Q=95]" },
    { "b.png[strip]", "p.png" },
    { "b.webp[strip]", "p.webp" },
    { "b.tif[strip]", "p.tif" },
  };
  for (const auto &c : cases) {
    RunResult bracketed = run({ input, scratch_.path(c.bracketed) });
    RunResult plain = run({ "--strip", input, scratch_.path(c.plain) });
    ASSERT_EQ(bracketed.exit_code, 0) << c.bracketed << ": " << bracketed.err;
    ASSERT_EQ(plain.exit_code, 0) << c.plain << ": " << plain.err;
    std::string b = std::string(c.bracketed).substr(0, std::string(c.bracketed).find('['));
    std::string p = std::string(c.plain).substr(0, std::string(c.plain).find('['));
    EXPECT_TRUE(read_file(scratch_.path(b)) == read_file(scratch_.path(p))) << c.bracketed;
    std::string tags =
        command_output("exiftool -s -s -s -Artist -GPSLatitude -Title '" + scratch_.path(b) + "'");
    EXPECT_EQ(tags, "") << c.bracketed;
  }
}

TEST_F(Brackets, OptionsOurWritersDoStayOnThem) {
  std::string input = scratch_.path("in.png");
  ASSERT_EQ(system(("convert " + std::string(photo) + " -resize 480x300 '" + input + "'").c_str()),
            0);
  ASSERT_EQ(run({ input, scratch_.path("default.png") }).exit_code, 0);
  ASSERT_EQ(run({ input, scratch_.path("default.jpg") }).exit_code, 0);
  std::string png = read_file(scratch_.path("default.png"));
  std::string jpeg = read_file(scratch_.path("default.jpg"));
  HostImage expected = load_image(scratch_.path("default.png"));

  /* What the savers do by default is what our writers do: the same bytes. */
  const char *same[] = { "o.png[interlace=false]", "o.png[strip=false]",
                         "o.jpg[optimize-coding=false]", "o.jpg[interlace=no]" };
  for (const char *output : same) {
    RunResult result = run({ input, scratch_.path(output) });
    ASSERT_EQ(result.exit_code, 0) << output << ": " << result.err;
    std::string file = read_file(scratch_.path(std::string(output).substr(0, 5)));
    EXPECT_TRUE(file == (output[2] == 'p' ? png : jpeg)) << output;
  }

  /* A deflate level asked for: the same pixels, and level 9 no larger
   * than our writer's own way. */
  const char *levels[] = { "o.png[compression=9]", "o.png[compression=0]",
                           "o.png[filter=sub,compression=3]" };
  for (const char *output : levels) {
    RunResult result = run({ input, scratch_.path(output) });
    ASSERT_EQ(result.exit_code, 0) << output << ": " << result.err;
    HostImage got = load_image(scratch_.path("o.png"));
    EXPECT_TRUE(same_pixels(expected, got)) << output;
    image_free(&got);
    size_t size = read_file(scratch_.path("o.png")).size();
    if (strstr(output, "=9"))
      EXPECT_LE(size, png.size()) << output;
    if (strstr(output, "=0"))
      EXPECT_GT(size, (size_t)480 * 300 * 3) << output; /* stored, as zlib's level 0 */
  }
  image_free(&expected);

  /* Chroma sampling as libvips's subsample-mode says it. */
  const struct {
    const char *output, *factors;
  } modes[] = {
    { "o.jpg[subsample-mode=off]", "1x1,1x1,1x1" },
    { "o.jpg[subsample_mode=on]", "2x2,1x1,1x1" },
    { "o.jpg[Q=95,subsample-mode=auto]", "1x1,1x1,1x1" },
    { "o.jpg[Q=80,subsample-mode=auto]", "2x2,1x1,1x1" },
  };
  for (const auto &mode : modes) {
    RunResult result = run({ input, scratch_.path(mode.output) });
    ASSERT_EQ(result.exit_code, 0) << mode.output << ": " << result.err;
    EXPECT_EQ(sampling(scratch_.path("o.jpg")), mode.factors) << mode.output;
  }
  /* What our writers do not do is still libvips's. */
  ASSERT_EQ(run({ input, scratch_.path("o.png[interlace]") }).exit_code, 0);
  EXPECT_NE(command_output("file '" + scratch_.path("o.png") + "'").find("interlaced"),
            std::string::npos);
}

TEST_F(Brackets, WhatTheSaversFailOnIsDoneRightOrRefusedBeforeTheRead) {
  /* Wide enough that libvips's PNG saver, given 8-bit samples for 16-bit
   * ones, read past their end and died. */
  std::string input = scratch_.path("in.png");
  ASSERT_EQ(
      system(("convert " + std::string(photo) + " -resize 1920x1280! '" + input + "'").c_str()), 0);
  ASSERT_EQ(run({ input, scratch_.path("eight.png") }).exit_code, 0);
  RunResult wide = run({ input, scratch_.path("wide.png[bitdepth=16]") });
  ASSERT_EQ(wide.exit_code, 0) << wide.err;
  EXPECT_NE(command_output("file '" + scratch_.path("wide.png") + "'").find("16-bit"),
            std::string::npos);
  /* Each 8-bit value v is v * 257 in 16 bits: 0 and 255 stay the ends. */
  std::string scaled = scratch_.path("scaled.v"), diff = scratch_.path("diff.v");
  std::string compare = "vips linear '" + scratch_.path("eight.png") + "' '" + scaled +
                        "' 257 0 && vips subtract '" + scratch_.path("wide.png") + "' '" + scaled +
                        "' '" + diff + "' && vips max '" + diff + "' && vips min '" + diff + "'";
  EXPECT_EQ(command_output(compare), "0.000000\n0.000000\n");

  std::string missing = scratch_.path("missing.png");
  const struct {
    const char *output, *says;
  } refused[] = {
    { "o.png[bitdepth=3]", "o.png[bitdepth=3]: bitdepth must be 1, 2, 4, 8 or 16, not 3" },
    { "o.png[bitdepth=0]", "bitdepth must be 1, 2, 4, 8 or 16, not 0" },
    { "o.heic[bitdepth=16]", "bitdepth must be 8, 10 or 12, not 16" },
    { "o.tif[compression=jp2k]", "o.tif[compression=jp2k]: compression=jp2k is written by tiles" },
  };
  for (const auto &c : refused) {
    RunResult result = run({ missing, scratch_.path(c.output) });
    if (result.err.find("cannot write") != std::string::npos)
      continue; /* a libvips without that encoder says so */
    EXPECT_EQ(result.exit_code, 2) << c.output;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
}

/* An option that names a file of its own (a profile's path, slashes and
 * all) is taken, not read as OUTPUT's folder; one whose file is missing
 * says which, and nothing is written. */
TEST_F(Brackets, AnOptionNamingAFileIsTakenWithItsPath) {
  std::string input = scratch_.path("in.png");
  save_test_image(input, IMAGE_RGB, 64, 48);
  std::string out = scratch_.path("p.png");
  RunResult taken =
      run({ input, out + "[profile=/usr/share/color/icc/compatibleWithAdobeRGB1998.icc]" });
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_NE(command_output("exiftool -s3 -ProfileDescription '" + out + "'").find("Adobe RGB"),
            std::string::npos);
  std::string lost = scratch_.path("q.png");
  RunResult missing = run({ input, lost + "[profile=/no/such/profile.icc]" });
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  EXPECT_NE(missing.err.find("/no/such/profile.icc: No such file or directory"), std::string::npos)
      << missing.err;
  EXPECT_FALSE(file_exists(lost));
}

} // namespace
