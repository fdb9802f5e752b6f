/* The executable as a user runs it: what it writes, its exit status and its
 * one-line errors. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

class CommandLine : public ::testing::Test {
protected:
  void SetUp() override {
    input_ = scratch_.path("in.png");
    save_test_image(input_, IMAGE_RGB, 40, 30);
  }
  // The options go in front of the test's own arguments. The store lies in the scratch folder, so
  // no test sees blocks that another has kept.
  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), { "--store", scratch_.path("store"), "--quiet" });
    return run_tonejolt(args, env);
  }
  ScratchDir scratch_;
  std::string input_;
};

TEST_F(CommandLine, ScattersInputIntoOutput) {
  std::string before = read_file(input_);
  RunResult result = run({ input_, scratch_.path("out.png") });
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  HostImage in = load_image(input_), out = load_image(scratch_.path("out.png"));
  EXPECT_EQ(out.type, IMAGE_RGB);
  EXPECT_FALSE(same_pixels(in, out));
  // The input is compared byte by byte, since loading it again would not show a file that had been
  // rewritten with equal pixels.
  EXPECT_EQ(read_file(input_), before);
  image_free(&in);
  image_free(&out);

  // The longer ending .jpeg is accepted as well. JPEG loses detail, so the width is checked and
  // not the pixels.
  RunResult jpeg = run({ input_, scratch_.path("out.jpeg") });
  EXPECT_EQ(jpeg.exit_code, 0) << jpeg.err;
  HostImage back = load_image(scratch_.path("out.jpeg"));
  EXPECT_EQ(back.width, 40);
  image_free(&back);
}

TEST_F(CommandLine, SameSeedGivesTheSameBytes) {
  std::vector<std::string> seed = { "TONEJOLT_SEED=1234" };
  EXPECT_EQ(run({ input_, scratch_.path("a.png") }, seed).exit_code, 0);
  EXPECT_EQ(run({ input_, scratch_.path("b.png") }, seed).exit_code, 0);
  // A seed one higher is enough to give other bytes, which shows that the match of a.png and b.png
  // comes from the seed.
  EXPECT_EQ(run({ input_, scratch_.path("c.png") }, { "TONEJOLT_SEED=1235" }).exit_code, 0);
  EXPECT_EQ(read_file(scratch_.path("a.png")), read_file(scratch_.path("b.png")));
  EXPECT_NE(read_file(scratch_.path("a.png")), read_file(scratch_.path("c.png")));
}

TEST_F(CommandLine, BadInputIsOneLineAndNothingWritten) {
  write_file(scratch_.path("text.png"), "hello, not an image\n");
  std::string png = read_file(input_);
  // Half a PNG still has its signature, so it is recognised and then found damaged, unlike
  // text.png, which is not recognised at all.
  write_file(scratch_.path("cut.png"), png.substr(0, png.size() / 2));
  // One pixel wider than the limit of 262144 that the message names; a single grey row keeps the
  // file small.
  HostImage wide = make_image(IMAGE_GRAY, 262145, 1, [](int, int, int) { return 0; });
  save_image(scratch_.path("wide.png"), wide);
  image_free(&wide);
  save_test_image(scratch_.path("rgba.png"), IMAGE_RGBA, 4, 4);
  std::string jpeg_path = scratch_.path("photo.jpg");
  save_test_image(jpeg_path, IMAGE_RGB, 64, 64);
  std::string jpeg = read_file(jpeg_path);
  write_file(scratch_.path("cut.jpg"), jpeg.substr(0, jpeg.size() / 2));

  std::string out = scratch_.path("out.png");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *says;
  } cases[] = {
    { { scratch_.path("missing.png"), out }, {}, "No such file" },
    { { scratch_.path("text.png"), out }, {}, "not an image in a format" },
    { { scratch_.path("cut.png"), out }, {}, "cut.png is damaged" },
    { { scratch_.path("cut.jpg"), out }, {}, "cut.jpg is damaged" },
    { { scratch_.path("wide.png"), out }, {}, "262144" },
    { { input_, scratch_.path("no/such/folder/out.png") }, {}, "folder" },
    { { input_, scratch_.path("out.xyz") }, {}, "OUTPUT must end in one of .png, .jpg" },
    { { scratch_.path("rgba.png"), scratch_.path("out.jpg") }, {}, "no alpha channel" },
    { { "--bogus", input_, out }, {}, "Unknown option" },
    { { "--hue", "abc", input_, out }, {}, "abc" },
    { { "--hue", "99999999999", input_, out }, {}, "99999999999" },
    { { "--mode", "sometimes", input_, out }, {}, "sometimes" },
    { { "--select", "1,2,3", input_, out }, {}, "X,Y,W,H" },
    { { "--select", "1,2,-3,4", input_, out }, {}, "X,Y,W,H" },
    { { input_ }, {}, "INPUT and OUTPUT" },
    { { input_, out }, { "TONEJOLT_SEED=soon" }, "TONEJOLT_SEED" },
    { { "--mode", "interactive", input_, out }, { "DISPLAY=" }, "display" },
  };
  // All cases use the same output names and none may write, so a file left by one case would also
  // fail those after it.
  for (const Case &c : cases) {
    RunResult result = run(c.args, c.env);
    EXPECT_EQ(result.exit_code, 2) << c.says;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    // Exactly one newline: the message may not be followed by a usage text or a second error.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(file_exists(out)) << c.says;
    EXPECT_FALSE(file_exists(scratch_.path("out.jpg"))) << c.says;
  }
  // None of the refused runs got as far as keeping values, so the store file was never made.
  EXPECT_FALSE(file_exists(scratch_.path("store")));
}

TEST_F(CommandLine, FailedCallWritesNothing) {
  save_test_image(scratch_.path("grey.png"), IMAGE_GRAY, 8, 8);
  // The picture itself is readable, so the status is 1 and not the 2 of the bad inputs above.
  RunResult result = run({ scratch_.path("grey.png"), scratch_.path("out.png") });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "tonejolt: " + scratch_.path("grey.png") +
                            " is a grey image; plug_in_tonejolt works on RGB images (use --rgb)\n");
  EXPECT_FALSE(file_exists(scratch_.path("out.png")));
}

TEST_F(CommandLine, SelectionsLimitTheChange) {
  /* Every pixel moves somewhere with large distances; only the selection
   * may show it. */
  std::vector<std::string> wide = { "--holdness",   "1",   "--hue",   "60",
                                    "--saturation", "120", "--value", "120" };
  // Each case pairs an option with a test for the pixels it should cover, worked out here
  // separately from the program. A rectangle is X,Y,W,H with its far edges left out: 5,4,20,10
  // covers columns 5 to 24 and rows 4 to 13, which is 200 pixels. 30,20,50,50 is cut off by the
  // 40x30 image to 10 by 10.
  struct Case {
    const char *option;
    const char *rect;
    std::function<bool(int x, int y)> inside;
  } cases[] = {
    { "--select", "5,4,20,10", [](int x, int y) { return x >= 5 && x < 25 && y >= 4 && y < 14; } },
    { "--select", "30,20,50,50", [](int x, int y) { return x >= 30 && y >= 20; } },
    { "--ellipse", "0,0,40,30",
      [](int x, int y) {
        // The box 0,0,40,30 gives the centre 20,15 and the radii 20 and 15, and 0.5 moves the test
        // to the middle of a pixel. The corner pixel 0,0 gives about 0.95 + 0.93, more than 1, so
        // it lies outside.
        double dx = (x + 0.5 - 20) / 20, dy = (y + 0.5 - 15) / 15;
        return dx * dx + dy * dy <= 1.0;
      } },
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = wide;
    args.insert(args.end(), { c.option, c.rect, input_, scratch_.path("out.png") });
    RunResult result = run(args, { "TONEJOLT_SEED=5" });
    // Stops the test here, because without an output there is nothing to load and compare.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    HostImage in = load_image(input_), out = load_image(scratch_.path("out.png"));
    int outside_changed = 0, inside_changed = 0, inside = 0;
    for (int y = 0; y < 30; y++)
      for (int x = 0; x < 40; x++) {
        // Three bytes a pixel and 40 pixels a row: pixel 5,4 starts at byte (4 * 40 + 5) * 3 =
        // 495. One differing channel counts as a change.
        bool changed = memcmp(in.pixels + (y * 40 + x) * 3, out.pixels + (y * 40 + x) * 3, 3);
        if (c.inside(x, y)) {
          inside++;
          inside_changed += changed;
        } else {
          outside_changed += changed;
        }
      }
    // Not one pixel outside may differ, even though the distances are large.
    EXPECT_EQ(outside_changed, 0) << c.option << " " << c.rect;
    // A pixel inside may by chance keep its colour, so only more than a third must change: at
    // least 67 of the 200 in the first case.
    EXPECT_GT(inside_changed, inside / 3) << c.option << " " << c.rect;
    image_free(&in);
    image_free(&out);
  }
}

TEST_F(CommandLine, QueryPrintsTheRegistration) {
  RunResult result = run({ "--query" });
  // Checked before parsing, since nlohmann's parse throws on text that is not JSON.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  nlohmann::json registration = nlohmann::json::parse(result.out);
  EXPECT_EQ(registration["name"], "plug_in_tonejolt");
  EXPECT_EQ(registration["menu_path"], "<Image>/Filters/Colors/Tonejolt");
  EXPECT_EQ(registration["image_types"], "RGB*");
  EXPECT_EQ(registration["type"], 1);
  EXPECT_EQ(registration["return_vals"].size(), 0u);
  std::vector<std::pair<int, std::string>> params;
  for (const auto &p : registration["params"])
    params.push_back({ p["type"], p["name"] });
  // The order counts as well as the types and names, since a caller passes these arguments by
  // position.
  EXPECT_EQ(params, (std::vector<std::pair<int, std::string>>{ { 0, "run_mode" },
                                                               { 13, "image" },
                                                               { 16, "drawable" },
                                                               { 0, "holdness" },
                                                               { 0, "hue_distance" },
                                                               { 0, "saturation_distance" },
                                                               { 0, "value_distance" } }));
  // Counted from 0, entry 4 is hue_distance.
  EXPECT_EQ(registration["params"][4]["description"], "distribution distance on hue axis [0,255]");
}

TEST_F(CommandLine, ProgressShowsOnATerminalOnly) {
  std::string out = scratch_.path("out.png");
  // Run without --quiet, so the empty stderr is due to its not being a terminal and not to an
  // option.
  EXPECT_EQ(run_tonejolt({ "--store", scratch_.path("store"), input_, out }).err, "");
  /* script(1) gives the program a terminal. */
  std::string command = "script -qec '" + std::string(TONEJOLT_EXE) + " --store " +
                        scratch_.path("store") + " " + input_ + " " + out + "' /dev/null";
  int status = -1;
  // Everything the program prints to script's terminal, messages included, comes back on script's
  // standard output. Its -e option passes on the program's exit status, which is checked next.
  std::string seen = command_output(command, &status);
  EXPECT_EQ(status, 0);
  /* The file named through reading, the pass and writing; then gone. */
  for (const char *stage : { "in.png: reading [", "in.png: scattering... [", "in.png: writing [" })
    EXPECT_NE(seen.find(stage), std::string::npos) << stage << "\n" << seen;
  // The last four bytes are a carriage return and the three of the escape that erases to the end
  // of the line, so no progress text stays behind.
  EXPECT_EQ(seen.substr(seen.size() - 4), "\r\033[K") << seen;
}

} // namespace
