/* The command line's promises about writing: save options refused before
 * anything is read, --format agreeing with OUTPUT, --quality said once and
 * meant the same either way, an alpha a format cannot hold, the libraries'
 * failures in the tool's words, and the size limit as documented. */
#include <sys/mount.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

/* A file not written: exit 2 today; 3 where the exit statuses part OUTPUT
 * not written from a usage error. */
const int not_written = exit_write_failed;

/* What a failure's one line must not carry: the libraries' own names and
 * quotes. */
const std::regex library_voice(
    "[a-z_]+save(_target|_buffer)?: |source: |target: |Vips[A-Za-z]+: |unix error|heif: |[`\"]");

// gtest builds a new fixture object for each test, so scratch_ and the store inside it start fresh
// for each TEST_F, while the runs within one test share them.
class Promises : public ::testing::Test {
protected:
  // Puts --store and its path ahead of the caller's arguments, so a case's options, INPUT and
  // OUTPUT keep their order behind them. Both vectors are taken by value: the insertions never
  // reach the case tables.
  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    /* No --quiet: the warnings must be seen. */
    args.insert(args.begin(), { "--store", scratch_.path("store") });
    // The seed is the same for each run, so two outputs compared byte for byte cannot differ
    // because of it.
    env.push_back("TONEJOLT_SEED=7");
    return run_tonejolt(args, env);
  }
  /* One line, "tonejolt: " and then what says; the library's voice nowhere. */
  void expect_one_line(const RunResult &result, const std::string &says, const std::string &what) {
    // Counts newlines, not text: a message without its final newline counts 0 and fails just as
    // two lines do.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << what << result.err;
    // rfind with position 0 can match at the start only, which makes it a prefix test; elsewhere
    // it gives npos.
    EXPECT_EQ(result.err.rfind("tonejolt: ", 0), 0u) << what << result.err;
    EXPECT_NE(result.err.find(says), std::string::npos) << what << ": " << result.err;
    // Searches the whole line, paths included, so one backtick or double quote anywhere fails it.
    // A message that quotes its argument, such as the batch test's unknown format "xyz", has to be
    // compared without this helper.
    EXPECT_FALSE(std::regex_search(result.err, library_voice)) << what << ": " << result.err;
  }
  // A file shorter than four bytes gives what it has, even "", since substr at position 0 does not
  // throw; the comparison then fails instead of the test crashing.
  std::string magic(const std::string &path) {
    return read_file(path).substr(0, 4);
  }
  ScratchDir scratch_;
};

TEST_F(Promises, SaveOptionsAreRefusedBeforeTheRead) {
  /* INPUT does not exist: a refusal of the options is said before it
   * would be found missing. */
  std::string missing = scratch_.path("missing.png"), out = scratch_.path("o.jpg");
  // says may be any part of the line. Where it starts with the output name it also shows that the
  // brackets are repeated in the message as they were typed.
  const struct {
    std::vector<std::string> args;
    const char *output, *says;
  } cases[] = {
    { {}, "o.jpg[Q=abc]", "o.jpg[Q=abc]: Q must be an integer, not abc" },
    { {}, "o.jpg[Q=200]", "o.jpg[Q=200]: Q must be 1 to 100, not 200" },
    { {}, "o.jpg[Q=9.5]", "Q must be an integer, not 9.5" },
    { {}, "o.jpg[foo=1]", "o.jpg[foo=1]: jpg has no save option foo" },
    { {}, "o.jpg[Q]", "o.jpg[Q]: Q needs a value" },
    { {}, "o.jpg[interlace=maybe]", "interlace must be true or false, not maybe" },
    { {}, "o.jpg[subsample_mode=xx]", "subsample_mode must be one of auto, on, off, not xx" },
    { {}, "o.tif[compression=zzz]", "compression must be one of none, jpeg" },
    { {}, "o.png[compression=12]", "o.png[compression=12]: compression must be 0 to 9, not 12" },
    { { "--quality", "50" }, "o.jpg[Q=50]", "as --quality or as [Q=], not both" },
    { { "--format", "png" }, "o.jpg", "o.jpg: --format png names another format than its " },
    { { "--format", "tif" },
      "o.webp",
      "--format tif names another format than its extension .webp" },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    // The options come first, then INPUT, then OUTPUT with its brackets still on.
    args.insert(args.end(), { missing, scratch_.path(c.output) });
    RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 2) << c.output;
    expect_one_line(result, c.says, c.output);
    // The names looked for are those without brackets, since the brackets are options and not part
    // of the name of a file written.
    EXPECT_FALSE(file_exists(out)) << c.output;
    EXPECT_FALSE(file_exists(scratch_.path("o.tif"))) << c.output;
    EXPECT_FALSE(file_exists(scratch_.path("o.png"))) << c.output;
  }
}

TEST_F(Promises, FormatThatAgreesOrNamesAnExtensionlessOutputIsTaken) {
  std::string input = scratch_.path("in.png");
  save_test_image(input, IMAGE_RGB, 16, 8);
  // output is what the command line gets and written the file expected from it; they differ only
  // where brackets are given, as e.jpg[strip,...] writes e.jpg.
  const struct {
    std::vector<std::string> args;
    const char *output, *written, *magic;
  } cases[] = {
    { { "--format", "jpeg" }, "a.jpg", "a.jpg", "\xff\xd8\xff" },
    { { "--format", "tiff" }, "b.tif", "b.tif", "II*" },
    { { "--format", "png" }, "c", "c", "\x89PNG" },
    { { "--format", "png" }, "d.out", "d.out", "\x89PNG" },
    { {}, "e.jpg[strip,Q=50,interlace=true]", "e.jpg", "\xff\xd8\xff" },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), { input, scratch_.path(c.output) });
    RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 0) << c.output << ": " << result.err;
    EXPECT_EQ(result.err, "") << c.output;
    // The signatures have different lengths, three bytes for JPEG and TIFF and four for PNG, so
    // the four bytes read are cut to the expected length. strlen can measure them because none
    // holds a NUL; TIFF's fourth byte would be one, so "II*" stops before it.
    EXPECT_EQ(magic(scratch_.path(c.written)).substr(0, strlen(c.magic)), c.magic) << c.output;
  }
}

TEST_F(Promises, QualityWhereItHasNoEffectIsWarnedOf) {
  std::string input = scratch_.path("in.png");
  save_test_image(input, IMAGE_RGB, 16, 8);
  // The two TIFF rows differ by compression alone: with compression=jpeg the quality has something
  // to act on, so no warning is expected.
  const struct {
    const char *output, *written;
    const char *warns; /* "" for none */
  } cases[] = {
    { "q.png", "q.png", "q.png: --quality has no effect on png\n" },
    { "q.ppm", "q.ppm", "q.ppm: --quality has no effect on ppm\n" },
    { "q.gif", "q.gif", "q.gif: --quality has no effect on gif\n" },
    { "q.tif", "q.tif", "q.tif: --quality has no effect on tif\n" },
    { "r.tif[compression=jpeg]", "r.tif", "" },
    { "q.jpg", "q.jpg", "" },
    { "q.webp", "q.webp", "" },
  };
  for (const auto &c : cases) {
    RunResult result = run({ "--quality", "40", input, scratch_.path(c.output) });
    EXPECT_EQ(result.exit_code, 0) << c.output << ": " << result.err;
    // warns begins with the file's name, so scratch_.path() turns "q.png: --quality ..." into the
    // full path followed by the message. The comparison is exact: a second warning would fail it
    // too.
    EXPECT_EQ(result.err, *c.warns ? "tonejolt: " + scratch_.path(c.warns) : "") << c.output;
    EXPECT_TRUE(file_exists(scratch_.path(c.written))) << c.output;
  }
}

TEST_F(Promises, QualityOptionAndBracketsWriteTheSameFile) {
  /* An explicit quality changes the quality alone: the subsampling is the
   * input's kind (4:2:2 too, now that our writer writes it), none from a
   * PNG. */
  const struct {
    // sampling is what identify prints, one pair for each component: "2x2,1x1,1x1" is 4:2:0. The
    // inputs are made at quality 75 or 90, never 70, so a 70 read back can only come from the
    // request.
    const char *input, *convert_options, *sampling;
  } cases[] = {
    { "s420.jpg", "-quality 75 -sampling-factor 2x2", "2x2,1x1,1x1" },
    { "s422.jpg", "-quality 75 -sampling-factor 2x1", "2x1,1x1,1x1" },
    { "s444.jpg", "-quality 90 -sampling-factor 1x1", "1x1,1x1,1x1" },
    { "in.png", "", "1x1,1x1,1x1" },
  };
  std::string source = scratch_.path("source.png");
  save_test_image(source, IMAGE_RGB, 48, 32);
  for (const auto &c : cases) {
    std::string input = scratch_.path(c.input);
    std::string command = "convert '" + source + "' " + c.convert_options + " '" + input + "'";
    // ASSERT, because without the input the two runs below would fail for a reason that has
    // nothing to do with quality.
    ASSERT_EQ(system(command.c_str()), 0) << command;
    std::string by_option = scratch_.path("option.jpg"),
                by_brackets = scratch_.path("brackets.jpg");
    ASSERT_EQ(run({ "--quality", "70", input, by_option }).exit_code, 0) << c.input;
    ASSERT_EQ(run({ input, by_brackets + "[Q=70]" }).exit_code, 0) << c.input;
    EXPECT_EQ(read_file(by_option), read_file(by_brackets)) << c.input;
    // Equal files alone would not show that the quality was used, as both could ignore it; this
    // reads the result back, "70 2x2,1x1,1x1" for s420.jpg.
    EXPECT_EQ(command_output("identify -format '%Q %[jpeg:sampling-factor]' '" + by_option + "'"),
              std::string("70 ") + c.sampling)
        << c.input;
  }
}

TEST_F(Promises, AlphaIntoAFormatWithoutIt) {
  /* The left half transparent (its colour is then nothing), the right
   * opaque; or every pixel opaque. */
  auto half = [](int x, int, int channel) -> guchar {
    // Channel 3 is the alpha. The colours stay within a byte: the largest, channel 2 at x = 15, is
    // 40 * 2 + 15 = 95.
    return channel == 3 ? (x < 8 ? 0 : 255) : (guchar)(40 * channel + x);
  };
  auto opaque = [](int x, int, int channel) -> guchar {
    return channel == 3 ? 255 : (guchar)(40 * channel + x);
  };
  HostImage translucent = make_image(IMAGE_RGBA, 16, 4, half);
  HostImage solid = make_image(IMAGE_RGBA, 16, 4, opaque);
  save_image(scratch_.path("half.png"), translucent);
  save_image(scratch_.path("solid.png"), solid);
  image_free(&translucent);
  image_free(&solid);
  const struct {
    std::vector<std::string> args;
    const char *input, *output;
    int status;
    const char *says; /* "" for nothing said */
    // { -1 } sets corner[0] to -1 and the other two to 0, so only corner[0] tells whether there is
    // a pixel to check. The JPEG rows have none: the coding is lossy and need not give the exact
    // colour back.
    int corner[3];    /* the top left pixel written; -1 for none */
  } cases[] = {
    { {}, "solid.png", "a.jpg", 0, "", { -1 } },
    { {}, "solid.png", "b.ppm", 0, "", { -1 } },
    { {}, "half.png", "c.jpg", 2, "c.jpg: the RGBA image has transparent pixels", { -1 } },
    { {}, "half.png", "d.ppm", 2, "give --flatten [COLOUR]", { -1 } },
    { { "--flatten" }, "half.png", "e.ppm", 0, "", { 255, 255, 255 } },
    { { "--flatten", "#102030" }, "half.png", "f.ppm", 0, "", { 16, 32, 48 } },
    { { "--flatten=black" }, "half.png", "g.ppm", 0, "", { 0, 0, 0 } },
    { { "--flatten", "black" }, "half.png", "h.jpg", 0, "", { -1 } },
    { { "--flatten=pink" }, "half.png", "i.ppm", 2, "a colour is #rrggbb, white or black", { -1 } },
    { { "--flatten" }, "half.png", "j.png", 0, "j.png: --flatten has no effect on png", { -1 } },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    // After a bare --flatten the next argument is INPUT, so e.ppm also shows that a path is not
    // taken for the colour, and that the colour is then white.
    args.insert(args.end(), { scratch_.path(c.input), scratch_.path(c.output) });
    RunResult result = run(args);
    EXPECT_EQ(result.exit_code, c.status) << c.output << ": " << result.err;
    // Tests the text and not the status, because j.png succeeds and still has a warning to give.
    if (*c.says)
      expect_one_line(result, c.says, c.output);
    else
      EXPECT_EQ(result.err, "") << c.output;
    // Holds both ways: a success must leave a file and a refusal must leave none.
    EXPECT_EQ(file_exists(scratch_.path(c.output)), c.status == 0) << c.output;
    if (c.status != 0)
      continue;
    HostImage back = load_image(scratch_.path(c.output));
    EXPECT_EQ(back.type, strcmp(c.output, "j.png") == 0 ? IMAGE_RGBA : IMAGE_RGB) << c.output;
    // The top left pixel has alpha 0, so flattening leaves the background alone there: #102030
    // gives 16, 32, 48.
    for (int i = 0; i < 3 && c.corner[0] >= 0; i++)
      EXPECT_EQ(back.pixels[i], c.corner[i]) << c.output;
    image_free(&back);
  }
}

TEST_F(Promises, BatchChecksItsFormatOnceAndPassesFlatten) {
  HostImage half = make_image(IMAGE_RGBA, 8, 4, [](int x, int, int channel) -> guchar {
    return channel == 3 ? (x < 4 ? 0 : 255) : 90;
  });
  save_image(scratch_.path("half.png"), half);
  image_free(&half);
  save_test_image(scratch_.path("b.png"), IMAGE_RGB, 8, 4);
  std::string dir = scratch_.path("out");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;              /* the whole of stderr starts so */
    std::vector<std::string> left; /* in dir; none: dir not made */
  } cases[] = {
    { { "--format", "xyz" }, 2, "tonejolt: unknown format \"xyz\"", {} },
    { { "--format", "jpg" },
      2,
      "tonejolt: " + dir + "/half.jpg: the RGBA image has transparent",
      { "b.jpg" } },
    { { "--flatten", "--format", "jpg" }, 0, "tonejolt: 2 of 2 written", { "b.jpg", "half.jpg" } },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    // half.png comes before b.png, so finding b.jpg after half.png was refused shows that the
    // batch goes on past a failure.
    args.insert(args.end(), { "-o", dir, scratch_.path("half.png"), scratch_.path("b.png") });
    RunResult result = run(args);
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    EXPECT_EQ(result.err.rfind(c.says, 0), 0u) << result.err;
    std::string listed;
    for (const std::string &name : c.left)
      listed += name + "\n";
    // ls sorts by name and prints one name a line, so left must be listed in that order. A
    // directory that was not made gives "", its error being discarded.
    EXPECT_EQ(command_output("ls '" + dir + "' 2>/dev/null"), listed) << c.says;
    // Tells a directory never made from an empty one, which ls above cannot.
    EXPECT_EQ(file_exists(dir), !c.left.empty());
    // Cleared between cases, or the b.jpg of one would be found in the next.
    command_output("rm -rf '" + dir + "'");
  }
}

TEST_F(Promises, LibraryFailuresAreSaidInTheToolsWords) {
  // GIF stores its width in 16 bits, at most 65535, so 70000 cannot fit; WebP stops at 16383,
  // below the 17000 of the next image.
  save_test_image(scratch_.path("wide.png"), IMAGE_RGB, 70000, 1);
  save_test_image(scratch_.path("webp-wide.png"), IMAGE_RGB, 17000, 1);
  const struct {
    const char *input, *output, *says;
  } cases[] = {
    { "wide.png", "o.gif", "o.gif: not written: frame too large" },
    { "webp-wide.png", "o.webp", "o.webp: not written: image too large" },
  };
  for (const auto &c : cases) {
    RunResult result = run({ scratch_.path(c.input), scratch_.path(c.output) });
    EXPECT_EQ(result.exit_code, not_written) << c.output;
    // As with the quality warnings, says starts with the output name and scratch_.path() completes
    // it.
    expect_one_line(result, scratch_.path(c.says), c.output);
    EXPECT_FALSE(file_exists(scratch_.path(c.output))) << c.output;
  }

  /* A HEIC file cut short, where libheif writes HEIC. */
  std::string heic = scratch_.path("whole.heic");
  // If vips cannot write HEIC here, this part is passed over without failing the test.
  if (system(("vips copy '" + scratch_.path("webp-wide.png") + "' '" + heic + "'").c_str()) == 0) {
    std::string whole = read_file(heic);
    write_file(scratch_.path("cut.heic"), whole.substr(0, whole.size() - 2000));
    RunResult result = run({ scratch_.path("cut.heic"), scratch_.path("o.png") });
    // The fault lies in INPUT, so the status is 2 itself and not the not_written constant.
    EXPECT_EQ(result.exit_code, 2);
    expect_one_line(result, "cut.heic is not a readable image", "cut.heic");
  }
}

TEST_F(Promises, FullDiskIsOneLineAndLeavesNothing) {
  std::string disk = scratch_.path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  // Without root the mount is not even tried. GTEST_SKIP returns from the test, so nothing below
  // runs on the ordinary disk.
  if (geteuid() != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=200k") != 0)
    GTEST_SKIP() << "a small file system needs root";
  std::string input = scratch_.path("in.png");
  save_test_image(input, IMAGE_RGB, 400, 300); /* 360 kB of samples */
  for (const char *output : { "o.tif", "o.ppm", "o.png" }) {
    RunResult result = run({ input, disk + "/" + output });
    EXPECT_EQ(result.exit_code, not_written) << output;
    EXPECT_EQ(result.err,
              "tonejolt: " + disk + "/" + output + ": not written: No space left on device\n");
    // -A lists dot files as well, so a hidden temporary file left behind would be seen. Leftovers
    // would also take space from the next format's run.
    EXPECT_EQ(command_output("ls -A '" + disk + "'"), "") << output;
  }
  // The loop uses EXPECT throughout, so a failure still reaches this line; an ASSERT there would
  // return with the file system mounted.
  umount(disk.c_str());
}

// Width times height times bytes per pixel is held against 2048 MiB: 25000 x 25000 x 3 is about
// 1788 MiB and passes, 30000 x 25000 x 3 is 2146 MiB and is refused. The 46000 x 46000 grey image
// passes at 2018 MiB, but with --rgb it counts three bytes a pixel, 6054 MiB, and is refused.
TEST_F(Promises, SizeLimitCountsTheBytesThePixelsTake) {
  /* Headers alone: a size under the limit goes on to be found short. */
  const struct {
    const char *header;
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
    { "P6\n25000 25000\n255\n", {}, "is damaged" },
    { "P5\n46000 46000\n255\n", {}, "is damaged" },
    { "P6\n30000 25000\n255\n",
      {},
      "is 30000 x 25000 pixels of 3 bytes each (2146 MiB); tonejolt takes at most 262144 pixels "
      "a side and 2048 MiB of pixels" },
    { "P5\n46000 46000\n255\n", { "--rgb" }, "46000 x 46000 pixels of 3 bytes each (6054 MiB)" },
  };
  for (const auto &c : cases) {
    std::string input = scratch_.path("big.ppm");
    // A thousand bytes are far fewer than any of these headers announce, so a size that is let
    // through ends as "is damaged".
    write_file(input, std::string(c.header) + std::string(1000, '\0'));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), { input, scratch_.path("o.png") });
    RunResult result = run(args);
    // Both outcomes exit with 2; only the message tells a size refused from a file found short.
    EXPECT_EQ(result.exit_code, 2) << c.header;
    expect_one_line(result, c.says, c.header);
    EXPECT_FALSE(file_exists(scratch_.path("o.png")));
  }
}

} // namespace
