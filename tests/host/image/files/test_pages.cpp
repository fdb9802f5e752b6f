/* Files of several pages or frames through the command line: every page
 * called and written back in order with its delays and loop count, each
 * page's pixels those of a run on that page alone, --page, the refusals,
 * and pictures turned upright where OUTPUT keeps no orientation. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

const char *const photo = "/usr/share/backgrounds/mate/nature/LadyBird.jpg";

class Pages : public ::testing::Test {
protected:
  /* Quiet unless the warnings are what is checked. */
  RunResult run(std::vector<std::string> args, bool quiet = true) {
    args.insert(args.begin(), { "--store", scratch_.path("store") });
    if (quiet)
      args.insert(args.begin(), "--quiet");
    return run_tonejolt(args, { "TONEJOLT_SEED=99" });
  }
  /* An ImageMagick picture of these frames ("-size 40x30 gradient:red-blue
   * ..."), 8 bits a channel. */
  std::string make(const std::string &name, const std::string &frames) {
    std::string path = scratch_.path(name);
    std::string command = "convert " + frames + " -depth 8 '" + path + "'";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return path;
  }
  /* A 3-frame GIF: delays of 100, 200 and 300 ms, looped five times. */
  std::string gif(void) {
    return make("in.gif", "-size 40x30 -delay 10 gradient:red-blue -delay 20 gradient:green-yellow "
                          "-delay 30 radial-gradient:white-purple -loop 5");
  }
  /* A 3-page TIFF whose second page is of another size. */
  std::string tiff(void) {
    return make("in.tif", "-size 40x30 gradient:red-blue -size 20x50 gradient:green-yellow "
                          "-size 40x30 radial-gradient:white-purple -type TrueColor");
  }
  /* A field of page (from 0) as vipsheader prints it. */
  std::string field(const std::string &path, const std::string &name, int page = 0) {
    std::string which = page > 0 ? "[page=" + std::to_string(page) + "]" : "";
    std::string value =
        command_output("vipsheader -f " + name + " '" + path + which + "' 2>/dev/null");
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
      value.pop_back();
    return value;
  }
  /* Page (from 0) of a file of several, as an image. */
  HostImage page_of(const std::string &path, int page) {
    std::string png = scratch_.path("page" + std::to_string(page) + ".png");
    std::string command = "vips copy '" + path + "[page=" + std::to_string(page) + "]' " + png;
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return load_image(png);
  }
  /* Each page of the written file holds the pixels a run of --page on
   * that page alone writes, under one seed. */
  void expect_pages_are_single_runs(const std::string &input, const std::string &written) {
    for (int page = 0; page < 3; page++) {
      std::string alone = scratch_.path("alone" + std::to_string(page) + ".png");
      RunResult result = run({ "--page", std::to_string(page + 1), input, alone });
      ASSERT_EQ(result.exit_code, 0) << result.err;
      HostImage expected = load_image(alone), got = page_of(written, page);
      EXPECT_TRUE(same_pixels(expected, got)) << input << " page " << page + 1;
      image_free(&expected);
      image_free(&got);
    }
  }
  ScratchDir scratch_;
};

TEST_F(Pages, EveryFrameOfAGifComesOutWithItsDelaysAndLoopCount) {
  std::string input = gif();
  for (const char *name : { "out.gif", "out.webp", "out.tif" }) {
    std::string out = scratch_.path(name);
    RunResult result = run({ input, out });
    ASSERT_EQ(result.exit_code, 0) << name << ": " << result.err;
    EXPECT_EQ(field(out, "n-pages"), "3") << name;
    if (std::string(name) != "out.tif") {
      EXPECT_EQ(field(out, "delay"), "100 200 300") << name;
      EXPECT_EQ(field(out, "loop"), "5") << name;
    }
  }
  expect_pages_are_single_runs(input, scratch_.path("out.tif"));
}

TEST_F(Pages, TiffPagesOfTwoSizesKeepTheirSizes) {
  std::string input = tiff();
  std::string out = scratch_.path("out.tif");
  RunResult result = run({ input, out });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const int sizes[3][2] = { { 40, 30 }, { 20, 50 }, { 40, 30 } };
  for (int page = 0; page < 3; page++) {
    EXPECT_EQ(field(out, "width", page), std::to_string(sizes[page][0])) << page;
    EXPECT_EQ(field(out, "height", page), std::to_string(sizes[page][1])) << page;
  }
  expect_pages_are_single_runs(input, out);
}

TEST_F(Pages, OneCallAPageInTheTrace) {
  std::string trace = scratch_.path("trace.jsonl");
  ASSERT_EQ(run({ "--trace", trace, tiff(), scratch_.path("out.tif") }).exit_code, 0);
  std::vector<nlohmann::json> lines = read_trace(trace);
  std::vector<nlohmann::json> gets = calls_named(lines, "gimp_drawable_get");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[1]["result"]["width"], 20);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const nlohmann::json &line) { return line.contains("return"); }),
            3);
}

TEST_F(Pages, WhatCannotBeWrittenIsRefusedBeforeTheCall) {
  std::string frames = gif(), pages = tiff();
  const struct {
    std::vector<std::string> args;
    int status;
    const char *said; /* in the message; "" for none */
  } cases[] = {
    { { frames, "out.png" }, 2, "has 3 pages; png holds one (give --page N" },
    { { frames, "out.jpg" }, 2, "has 3 pages; jpg holds one" },
    { { pages, "out.gif" }, 2, "of different sizes or kinds; gif holds pages of one size" },
    { { pages, "out.tif[compression=lzw]" }, 2, "its options [compression=lzw] are not taken" },
    { { "--page", "4", frames, "out.png" }, 2, "has 3 pages; there is no page 4" },
    { { "--page", "2", photo, "out.png" }, 2, "has 1 page; there is no page 2" },
    { { "--page", "0", frames, "out.png" }, 2, "--page is 1 or more, not 0" },
    { { "--page", "2", frames, "out.png" }, 0, "" },
    { { "--page", "1", photo, "out.png" }, 0, "" },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    std::string out = scratch_.path("out" + std::to_string(&c - cases));
    args.back() = out + args.back().substr(3);
    RunResult result = run(args);
    EXPECT_EQ(result.exit_code, c.status) << args.back() << ": " << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(file_exists(out + c.args.back().substr(3)), c.status == 0) << result.err;
  }
  /* --page takes the page itself, at its own size. */
  std::string second = scratch_.path("second.png");
  ASSERT_EQ(run({ "--page", "2", pages, second }).exit_code, 0);
  EXPECT_EQ(field(second, "width"), "20");
}

TEST_F(Pages, AGreyPageFailsTheFileAsAGreyFileDoes) {
  std::string input = make("mixed.tif", "-size 40x30 gradient:red-blue gradient:white-black");
  std::string out = scratch_.path("out.tif");
  RunResult result = run({ input, out });
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("page 2 of 2 in " + input +
                            " is a grey image; plug_in_tonejolt works on RGB images (use --rgb)"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(file_exists(out));
  EXPECT_EQ(run({ "--rgb", input, out }).exit_code, 0);
}

/* A grey TIFF of two pages made byte by byte, the first 16x16 with its
 * strip far past the file's end (its rows cannot be read, its header can),
 * the second 8x8 and whole. */
std::string tiff_first_rows_missing(void) {
  auto put16 = [](std::string *out, unsigned v) {
    out->push_back((char)(v & 0xff));
    out->push_back((char)(v >> 8));
  };
  auto put32 = [&put16](std::string *out, unsigned v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
  };
  /* Nine entries, every value in its entry: 2 + 9 * 12 + 4 bytes each. */
  auto directory = [&](std::string *out, unsigned size, unsigned strip, unsigned next) {
    const unsigned entries[][2] = { { 256, size }, { 257, size }, { 258, 8 },
                                    { 259, 1 },    { 262, 1 },    { 273, strip },
                                    { 277, 1 },    { 278, size }, { 279, size * size } };
    put16(out, 9);
    for (const auto &entry : entries) {
      gboolean wide = entry[0] == 273 || entry[0] == 279;
      put16(out, entry[0]);
      put16(out, wide ? 4 : 3);
      put32(out, 1);
      put32(out, entry[1]);
    }
    put32(out, next);
  };
  std::string file("II*\0", 4);
  put32(&file, 8);
  directory(&file, 16, 100000, 122);
  directory(&file, 8, 236, 0);
  for (int i = 0; i < 64; i++)
    file.push_back((char)(i * 4));
  return file;
}

TEST_F(Pages, APageIsReadWithoutTheRowsOfThePagesBeforeIt) {
  std::string input = scratch_.path("first_rows_missing.tif");
  write_file(input, tiff_first_rows_missing());
  std::string second = scratch_.path("second.png"), all = scratch_.path("all.tif");
  RunResult result = run({ "--rgb", "--page", "2", input, second });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(field(second, "width"), "8");
  /* The first page's rows, read for every page, still refuse the file. */
  result = run({ "--rgb", input, all });
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find(input + " is damaged"), std::string::npos) << result.err;
  EXPECT_FALSE(file_exists(all));
}

TEST_F(Pages, APictureStoredSidewaysIsTurnedWhereOutputKeepsNoOrientation) {
  std::string input = scratch_.path("in.jpg");
  std::string command = std::string("convert ") + photo + " -resize 64x40 '" + input +
                        "' && exiftool -q -overwrite_original -Orientation=6 -n '" + input + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  /* PNG keeps the orientation: the pixels as stored, turned here by vips. */
  std::string kept = scratch_.path("kept.png"), turned = scratch_.path("turned.png");
  ASSERT_EQ(run({ input, kept }).exit_code, 0);
  ASSERT_EQ(system(("vips rot " + kept + " " + turned + " d90").c_str()), 0);
  HostImage expected = load_image(turned);

  const struct {
    std::vector<std::string> args;
    const char *said;
  } cases[] = {
    { { input, "out.ppm" }, "rotated upright: ppm has no place for the orientation" },
    { { input, "out.gif" }, "rotated upright: gif has no place for the orientation" },
    { { "--strip", input, "out.png" }, "rotated upright: --strip drops the orientation" },
    { { "--strip", input, "out.tif" }, "rotated upright: --strip drops the orientation" },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.back() = scratch_.path(args.back());
    RunResult result = run(args, false);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(field(args.back(), "width"), "40") << args.back();
    if (args.back().find(".gif") != std::string::npos)
      continue; /* a palette: not the same pixels */
    HostImage got = load_image(args.back());
    EXPECT_TRUE(same_pixels(expected, got)) << args.back();
    image_free(&got);
  }
  image_free(&expected);
}

} // namespace
