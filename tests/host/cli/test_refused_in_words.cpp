/* The command line in its own words: numbers it cannot take, an unclosed
 * bracket, a limit from the environment, a --flatten word that is no
 * colour, and values that make the call do nothing or take long. */
#include <gtest/gtest.h>

#include "batch_fixture.h"

namespace {

// Both tests work from tables of command lines and compare the whole error output with the
// expected text, so a reworded message must be changed here too. The first test expects exit
// status 2 and no output file from arguments that must be refused, then success from forms of
// --flatten that must still be accepted. The second expects success throughout, checks which
// values bring a message, and compares pixels where the colours must be kept.
TEST_F(Batch, UsageRefusedInTheHostsWords) {
  std::string in = input("a.png");
  std::string rgba = scratch_.path("in/rgba.png");
  save_test_image(rgba, IMAGE_RGBA, 8, 8);
  std::string out = scratch_.path("out.png"), jpg = scratch_.path("out.jpg");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string said; /* the whole message after "tonejolt: " */
  } cases[] = {
    { { "--hue", "2.5", in, out }, {}, "--hue takes a whole number, not \"2.5\"" },
    { { "--hue", "99999999999999999999", in, out },
      {},
      "--hue is a 32-bit integer, -2147483648 to 2147483647, not 99999999999999999999" },
    { { "--timeout", "1.5", in, out },
      {},
      "--timeout takes a whole number of seconds, not \"1.5\"" },
    { { "--timeout", "99999999999999999999", in, out },
      {},
      "--timeout is 1 or more seconds, not 99999999999999999999" },
    { { "-j", "x", "-o", scratch_.path("d"), in }, {}, "-j takes a whole number, not \"x\"" },
    { { in, scratch_.path("e.jpg[Q=95") },
      {},
      scratch_.path("e.jpg[Q=95") + ": [Q=95 has no closing ]" },
    { { in, out },
      { "TONEJOLT_MAX_PIXELS=100" },
      in + " is 48 x 32 pixels (1536 pixels, 9 KiB for the image and its shadow); the limit is "
           "100 pixels (TONEJOLT_MAX_PIXELS)" },
    { { "--max-pixels", "100", in, out },
      { "TONEJOLT_MAX_PIXELS=1000000" },
      in + " is 48 x 32 pixels (1536 pixels, 9 KiB for the image and its shadow); the limit is "
           "100 pixels (--max-pixels)" },
    { { "--flatten", "red", rgba, jpg }, {}, "red is not a colour (#rrggbb, white or black)" },
  };
  for (const Case &c : cases) {
    // The 9 KiB in the pixel limit messages is 1536 pixels x 3 bytes x 2, for image and shadow:
    // 9216 bytes. With both limits set, --max-pixels 100 wins over the environment's 1000000, and
    // the message names whichever one applied.
    RunResult result = run(c.args, c.env);
    EXPECT_EQ(result.exit_code, 2) << c.said;
    EXPECT_EQ(result.err, "tonejolt: " + c.said + "\n");
    EXPECT_FALSE(file_exists(out) || file_exists(jpg)) << c.said;
  }
  /* A colour, or none before OUTPUT, is taken as before. */
  for (std::vector<std::string> args :
       { std::vector<std::string>{ "--flatten", "black", rgba, jpg },
         { rgba, "--flatten", jpg },
         { "--flatten", rgba, jpg } }) {
    // In the last two runs a path follows --flatten, and must be taken as OUTPUT or INPUT, not
    // refused as a colour.
    RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 0) << args[0] << " " << args[1] << ": " << result.err;
    EXPECT_TRUE(file_exists(jpg));
    // Removed so that the next run has to write the file itself to pass the check above.
    unlink(jpg.c_str());
  }
}

/* A negative distance keeps every pixel; a holdness far above the dialog's
 * is said with its time, once for each file. */
TEST_F(Batch, ValuesThatDoNothingOrTakeLongAreSaid) {
  std::string in = input("a.png");
  std::string out = scratch_.path("out.png");
  const std::string keeps = ", what plug_in_tonejolt registers; passed on as given, so every "
                            "pixel will keep its colour\n";
  // Stops short of the axis count, which each case adds: a distance of 0 takes its axis out, so
  // hue and saturation at 0 leave "1 axis", and all three at 0 leave no message.
  const std::string draws = "tonejolt: a.png: --holdness 300 is far above the dialog's 1 to 8: "
                            "each pixel takes 300 draws per axis, on ";
  struct Case {
    std::vector<std::string> options;
    // Empty means that nothing at all may be printed, as for holdness 255, which is above 8 yet
    // brings no message.
    std::string said;
    bool kept; /* every pixel as it was */
  } cases[] = {
    { { "--hue", "-1", "--saturation", "-1", "--value", "-1" },
      "tonejolt: --hue -1 is outside 0 to 255" + keeps +
          "tonejolt: --saturation -1 is outside 0 to 255" + keeps +
          "tonejolt: --value -1 is outside 0 to 255" + keeps,
      true },
    { { "--value", "-7" }, "tonejolt: --value -7 is outside 0 to 255" + keeps, true },
    { { "--holdness", "300" },
      draws + "3 axes; expect under a second for its 1536 pixels\n",
      false },
    { { "--holdness", "300", "--hue", "0", "--saturation", "0" },
      draws + "1 axis; expect under a second for its 1536 pixels\n",
      false },
    { { "--holdness", "255" }, "", false },
    { { "--holdness", "300", "--hue", "0", "--saturation", "0", "--value", "0" }, "", false },
  };
  HostImage before = load_image(in);
  for (const Case &c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), { in, out });
    RunResult result = run(args, {}, false);
    EXPECT_EQ(result.exit_code, 0) << c.said << result.err;
    // Equality also fixes the order: hue, saturation, value, one line each.
    EXPECT_EQ(result.err, c.said);
    HostImage after = load_image(out);
    // A false kept claims nothing about the pixels.
    if (c.kept)
      EXPECT_TRUE(same_pixels(before, after)) << c.said;
    image_free(&after);
  }
  image_free(&before);
}

} // namespace
