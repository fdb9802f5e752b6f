/* Real files through the command line: formats in and out, the metadata
 * that must survive (read back by exiftool, which shares no code with
 * libvips), JPEG quality, pipes, conversion to RGB and damaged input. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

const char *const photo = "/usr/share/backgrounds/mate/nature/LadyBird.jpg";
const char *const adobe_rgb = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";

class Files : public ::testing::Test {
protected:
  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), { "--store", scratch_.path("store"), "--quiet" });
    env.push_back("TONEJOLT_SEED=99");
    return run_tonejolt(args, env);
  }
  /* A small crop of the photograph, written by ImageMagick with extra
   * arguments. */
  std::string make_photo(const std::string &name, const std::string &options = "") {
    std::string path = scratch_.path(name);
    std::string command =
        std::string("convert ") + photo + " -resize 64x40 " + options + " '" + path + "'";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return path;
  }
  /* One tag as exiftool prints it (-s3: the value alone). */
  std::string tag(const std::string &path, const std::string &name) {
    std::string value = command_output("exiftool -s3 -n -" + name + " '" + path + "'");
    while (!value.empty() && value.back() == '\n')
      value.pop_back();
    return value;
  }
  ScratchDir scratch_;
};

TEST_F(Files, EveryFormatInAndOut) {
  std::string png = make_photo("in.png");
  std::string reference = scratch_.path("reference.png");
  ASSERT_EQ(run({ png, reference }).exit_code, 0);
  HostImage expected = load_image(reference);

  /* Lossless inputs give exactly the pixels the PNG gives. */
  for (const char *extension : { "tif", "webp", "ppm", "gif" }) {
    std::string input = scratch_.path(std::string("in.") + extension);
    std::string options = strcmp(extension, "webp") == 0 ? "[lossless]" : "";
    ASSERT_EQ(system(("vips copy " + png + " '" + input + options + "'").c_str()), 0);
    if (strcmp(extension, "gif") == 0)
      continue; /* a palette of 256 colours: not the same pixels */
    std::string out = scratch_.path(std::string("from-") + extension + ".png");
    RunResult result = run({ input, out });
    ASSERT_EQ(result.exit_code, 0) << extension << ": " << result.err;
    HostImage got = load_image(out);
    EXPECT_TRUE(same_pixels(expected, got)) << extension;
    image_free(&got);
  }

  /* Every output format reads back at the right size; the lossless ones
   * with the same pixels. */
  const struct {
    const char *name;
    bool exact;
  } outputs[] = { { "out.png", true },  { "out.tif", true },   { "out.ppm", true },
                  { "out.jpg", false }, { "out.jpeg", false }, { "out.webp", false },
                  { "out.gif", false }, { "out.avif", false } };
  for (const auto &output : outputs) {
    std::string out = scratch_.path(output.name);
    RunResult result = run({ png, out });
    if (result.exit_code == 2 && result.err.find("cannot write") != std::string::npos)
      continue; /* a libvips without that encoder says so */
    ASSERT_EQ(result.exit_code, 0) << output.name << ": " << result.err;
    HostImage got = load_image(out);
    EXPECT_EQ(got.width, 64) << output.name;
    EXPECT_EQ(got.height, 40) << output.name;
    if (output.exact) {
      EXPECT_TRUE(same_pixels(expected, got)) << output.name;
    }
    image_free(&got);
  }
  image_free(&expected);

  /* BMP comes in through the one loader that reads it. */
  std::string bmp = make_photo("in.bmp");
  EXPECT_EQ(run({ bmp, scratch_.path("from-bmp.png") }).exit_code, 0);
}

TEST_F(Files, ContentNotNameDecidesTheInputFormat) {
  std::string jpeg = make_photo("photo.jpg");
  std::string misnamed = scratch_.path("photo.png");
  write_file(misnamed, read_file(jpeg));
  RunResult result = run({ misnamed, scratch_.path("out.png") });
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(Files, MetadataIsKeptAndStripRemovesIt) {
  std::string input = make_photo("in.jpg", "-quality 90");
  std::string command = "exiftool -q -overwrite_original -Orientation=6 -n -Copyright='(c) Me' "
                        "-Artist=Bob -XMP-dc:Creator=Ann -Comment='a ladybird' "
                        "-XResolution=300 -YResolution=300 -ResolutionUnit=2 "
                        "-IPTC:Keywords=beetle '-ICC_Profile<=" +
                        std::string(adobe_rgb) + "' '" + input + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  std::string profile = read_file(adobe_rgb);

  const struct {
    const char *name;
    std::vector<std::string> tags; /* kept in this format */
  } outputs[] = {
    { "out.jpg",
      { "Orientation", "Copyright", "Artist", "Creator", "Comment", "XResolution", "Keywords" } },
    { "out.png", { "Orientation", "Copyright", "Artist", "Creator", "Comment", "XResolution" } },
    { "out.webp", { "Orientation", "Copyright", "Creator" } },
    { "out.tif", { "Creator", "XResolution" } },
  };
  for (const auto &output : outputs) {
    std::string out = scratch_.path(output.name);
    RunResult result = run({ input, out });
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const std::string &name : output.tags)
      EXPECT_EQ(tag(out, name), tag(input, name)) << output.name << " " << name;
    std::string icc = command_output("exiftool -b -ICC_Profile '" + out + "'");
    EXPECT_EQ(icc, profile) << output.name;

    std::string stripped = scratch_.path(std::string("stripped-") + output.name);
    ASSERT_EQ(run({ "--strip", input, stripped }).exit_code, 0);
    /* libvips's WebP saver writes a bare EXIF block of its own even then:
     * normal orientation, 72 dpi, nothing of the input's. */
    for (const std::string &name : output.tags) {
      std::string value = tag(stripped, name);
      if (name == "XResolution") {
        EXPECT_NE(value, "300") << "stripped " << output.name;
      } else if (!(name == "Orientation" && value == "1")) {
        EXPECT_EQ(value, "") << "stripped " << output.name << " " << name;
      }
    }
    EXPECT_EQ(command_output("exiftool -b -ICC_Profile '" + stripped + "'"), "");
  }
  /* The pixels are not rotated: the output shows as the input did. */
  HostImage out = load_image(scratch_.path("out.png"));
  EXPECT_EQ(out.width, 64);
  image_free(&out);

  /* What a format cannot hold is named, once, as a warning --quiet silences. */
  RunResult ppm =
      run_tonejolt({ "--store", scratch_.path("store"), input, scratch_.path("out.ppm") },
                   { "TONEJOLT_SEED=99" });
  EXPECT_EQ(ppm.exit_code, 0);
  EXPECT_NE(ppm.err.find(" written without EXIF, the ICC profile, XMP, IPTC, text comments "
                         "(ppm has no place for them)"),
            std::string::npos)
      << ppm.err;
  /* The other line says the pixels were turned upright in its place. */
  EXPECT_EQ(std::count(ppm.err.begin(), ppm.err.end(), '\n'), 2) << ppm.err;
  EXPECT_EQ(run({ input, scratch_.path("quiet.ppm") }).err, "");
}

TEST_F(Files, MetadataReadFromEveryFormatIsWrittenAgain) {
  /* Each loader hands over its blobs in its own way (libheif's live in its
   * own memory): what was read must still be there to write. */
  std::string input = make_photo("in.jpg");
  std::string command = "exiftool -q -overwrite_original -Orientation=6 -n -Copyright=Me "
                        "'-ICC_Profile<=" +
                        std::string(adobe_rgb) + "' '" + input + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  std::string profile = read_file(adobe_rgb);
  for (const char *middle : { "mid.avif", "mid.heic", "mid.webp", "mid.png", "mid.tif" }) {
    RunResult first = run({ input, scratch_.path(middle) });
    if (first.exit_code == 2 && first.err.find("cannot write") != std::string::npos)
      continue;
    ASSERT_EQ(first.exit_code, 0) << middle << ": " << first.err;
    std::string out = scratch_.path("out.png");
    RunResult second = run({ scratch_.path(middle), out });
    ASSERT_EQ(second.exit_code, 0) << middle << ": " << second.err;
    EXPECT_EQ(command_output("exiftool -b -ICC_Profile '" + out + "'"), profile) << middle;
    EXPECT_EQ(tag(out, "Orientation"), "6") << middle;
  }
}

TEST_F(Files, PngTextAndResolutionSurviveAPngRun) {
  std::string input = make_photo("in.png", "-density 300 -units PixelsPerInch");
  ASSERT_EQ(
      system(("exiftool -q -overwrite_original -PNG:Title='Spots' -PNG:Author=Ann '" + input + "'")
                 .c_str()),
      0);
  std::string out = scratch_.path("out.png");
  ASSERT_EQ(run({ input, out }).exit_code, 0);
  for (const char *name : { "Title", "Author", "PixelsPerUnitX" })
    EXPECT_EQ(tag(out, name), tag(input, name)) << name;
  EXPECT_EQ(tag(out, "PixelsPerUnitX"), "11811");
}

TEST_F(Files, JpegKeepsItsQualityUnlessOneIsGiven) {
  const struct {
    const char *options;
    std::vector<std::string> args;
    const char *quality_and_sampling;
  } cases[] = {
    { "-quality 75", {}, "75 2x2,1x1,1x1" },
    { "-quality 90 -sampling-factor 1x1", {}, "90 1x1,1x1,1x1" },
    { "-quality 100", {}, "100 2x2,1x1,1x1" },
    { "-quality 75", { "--quality", "60" }, "60 2x2,1x1,1x1" },
  };
  for (const auto &c : cases) {
    std::string input = make_photo("in.jpg", c.options);
    std::string out = scratch_.path("out.jpg");
    std::vector<std::string> args = c.args;
    args.push_back(input);
    args.push_back(out);
    ASSERT_EQ(run(args).exit_code, 0);
    EXPECT_EQ(command_output("identify -format '%Q %[jpeg:sampling-factor]' '" + out + "'"),
              c.quality_and_sampling)
        << c.options;
  }
  /* From a PNG: quality 92, no chroma subsampling; brackets say exactly. */
  std::string png = make_photo("in.png");
  ASSERT_EQ(run({ png, scratch_.path("a.jpg") }).exit_code, 0);
  ASSERT_EQ(run({ png, scratch_.path("b.jpg[Q=40]") }).exit_code, 0);
  EXPECT_EQ(command_output("identify -format '%Q %[jpeg:sampling-factor] ' '" +
                           scratch_.path("a.jpg") + "' '" + scratch_.path("b.jpg") + "'"),
            "92 1x1,1x1,1x1 40 1x1,1x1,1x1 ");
}

TEST_F(Files, StandardInputAndOutput) {
  std::string input = make_photo("in.jpg");
  std::string file_out = scratch_.path("file.jpg");
  ASSERT_EQ(run({ input, file_out }).exit_code, 0);
  std::string piped = command_output("TONEJOLT_SEED=99 " TONEJOLT_EXE " --quiet --store '" +
                                     scratch_.path("store") + "' - - < '" + input + "'");
  EXPECT_EQ(piped, read_file(file_out)) << "the input's format, the same bytes";
  std::string png = command_output(TONEJOLT_EXE " --quiet --store '" + scratch_.path("store") +
                                   "' --format png - - < '" + input + "'");
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(Files, RgbOptionConvertsGreyAndCmyk) {
  std::string grey = scratch_.path("grey.png");
  save_test_image(grey, IMAGE_GRAY, 16, 8);
  std::string cmyk = make_photo("cmyk.jpg", "-colorspace CMYK");
  std::string out = scratch_.path("out.png");

  /* Read, and refused for what the procedure takes: its failure, not the file's. */
  RunResult refused = run({ cmyk, out });
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("CMYK"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--rgb"), std::string::npos) << refused.err;
  EXPECT_FALSE(file_exists(out));

  for (const std::string &input : { grey, cmyk }) {
    RunResult result = run({ "--rgb", input, out });
    ASSERT_EQ(result.exit_code, 0) << result.err;
    HostImage got = load_image(out);
    EXPECT_EQ(got.type, IMAGE_RGB) << input;
    image_free(&got);
  }
  /* The CMYK profile does not describe the RGB pixels. */
  EXPECT_EQ(tag(out, "ColorSpaceData"), "");
}

TEST_F(Files, NonRgbIsRefusedWithItsCauseInEveryScriptedMode) {
  std::string grey = scratch_.path("grey.png");
  save_test_image(grey, IMAGE_GRAYA, 16, 8);
  std::string out = scratch_.path("out.png");
  for (const char *mode : { "noninteractive", "last-values" }) {
    RunResult result = run({ "--mode", mode, grey, out });
    EXPECT_EQ(result.exit_code, 1) << mode;
    EXPECT_EQ(result.err, "tonejolt: " + grey +
                              " is a grey image; plug_in_tonejolt works on RGB images "
                              "(use --rgb)\n");
    EXPECT_FALSE(file_exists(out));
  }
}

TEST_F(Files, DamagedFileIsRefusedUnlessAccepted) {
  /* Half a JPEG with its end marker: libjpeg alone would fill in grey. */
  std::string jpeg = read_file(make_photo("whole.jpg"));
  std::string cut = scratch_.path("cut.jpg");
  write_file(cut, jpeg.substr(0, jpeg.size() / 2) + "\xff\xd9");
  std::string out = scratch_.path("out.png");

  RunResult refused = run({ cut, out });
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("cut.jpg is damaged"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--accept-damaged"), std::string::npos) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_FALSE(file_exists(out));

  /* A PNM header that promises far more samples than follow: refused at
   * once, not read for minutes. */
  std::string pgm = scratch_.path("cut.pgm");
  write_file(pgm, "P2\n33211 2734\n255\n1 2 3\n");
  RunResult short_pgm = run({ pgm, out });
  EXPECT_EQ(short_pgm.exit_code, 2);
  EXPECT_NE(short_pgm.err.find("cut.pgm is damaged"), std::string::npos) << short_pgm.err;

  RunResult accepted = run({ "--accept-damaged", cut, out });
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_TRUE(file_exists(out));
}

} // namespace
