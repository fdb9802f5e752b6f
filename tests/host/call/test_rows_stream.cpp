/* A one-page input's rows decoded while the call runs, against the same
 * run one stage after another (TONEJOLT_STREAM=0): the same bytes written
 * on every reader path, with and without a selection; a plug-in that reads
 * the drawable out of order or twice still sees its pixels; a row written
 * twice is written as the second time; a plug-in that crashes, and a file
 * damaged late in its rows, leave nothing behind. */
#include <string.h>

#include <algorithm>

#include <glib/gstdio.h>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

/* What a run said and wrote, the output's bytes read back, and what else
 * it left in the folder. */
struct Outcome {
  RunResult result;
  std::string written; /* "" when OUTPUT is not there */
  std::vector<std::string> left;
};

class Stream : public ::testing::Test {
protected:
  /* One run to out.EXTENSION, taken away after: the next run's messages
   * name the same OUTPUT. */
  Outcome run(const std::string &input, const std::string &extension, const char *stream,
              std::vector<std::string> args, const std::string &does) {
    std::string output = scratch_.path("out." + extension);
    args.insert(args.begin(), { "--quiet", "--store", scratch_.path("store") });
    if (!does.empty())
      args.insert(args.begin(), { "--plug-in", TONEJOLT_FAULT_PLUG_IN });
    args.insert(args.end(), { input, output });
    Outcome outcome;
    outcome.result = run_tonejolt(args, { std::string("TONEJOLT_STREAM=") + stream,
                                          "TONEJOLT_SEED=41", "FAULT_PLUG_IN_DOES=" + does });
    if (file_exists(output))
      outcome.written = read_file(output);
    GDir *dir = g_dir_open(scratch_.path("").c_str(), 0, NULL);
    while (const gchar *name = g_dir_read_name(dir))
      if (!g_str_has_prefix(name, "in.") && strcmp(name, "store") != 0)
        outcome.left.push_back(name);
    g_dir_close(dir);
    g_unlink(output.c_str());
    return outcome;
  }
  /* The streamed run and the staged one. */
  void both(const std::string &input, const std::string &extension,
            const std::vector<std::string> &args, const std::string &does, Outcome *streamed,
            Outcome *staged) {
    *streamed = run(input, extension, "1", args, does);
    *staged = run(input, extension, "0", args, does);
  }
  ScratchDir scratch_;
};

/* Tall enough for many strips of the decoders and tile rows of the pass. */
enum { test_width = 700, test_height = 1300 };

struct WriteCase {
  const char *what;
  const char *input; /* its extension: which reader */
  ImageType type;
  const char *output;
  std::vector<std::string> args;
  int exit_code;
};

TEST_F(Stream, WritesWhatTheStagedRunWrites) {
  const WriteCase cases[] = {
    { "PNG by our reader to PNG", "png", IMAGE_RGB, "png", {}, 0 },
    { "RGBA PNG, a selection", "png", IMAGE_RGBA, "png", { "--select", "50,300,400,600" }, 0 },
    { "PNG to TIFF, an ellipse", "png", IMAGE_RGB, "tif", { "--ellipse", "10,20,650,1200" }, 0 },
    { "JPEG by libvips to JPEG", "jpg", IMAGE_RGB, "jpg", {}, 0 },
    /* Our writers' strips encoded during the call. */
    { "PNG to JPEG, a selection", "png", IMAGE_RGB, "jpg", { "--select", "50,300,400,600" }, 0 },
    { "JPEG to JPEG, an ellipse", "jpg", IMAGE_RGB, "jpg", { "--ellipse", "10,20,650,1200" }, 0 },
    { "PNG to PNG, an ellipse past the edge",
      "png",
      IMAGE_RGB,
      "png",
      { "--ellipse", "-100,500,900,300" },
      0 },
    { "JPEG to PNG, an ellipse", "jpg", IMAGE_RGB, "png", { "--ellipse", "0,0,700,1300" }, 0 },
    { "TIFF by libvips to PNG", "tif", IMAGE_RGB, "png", { "--select", "0,640,700,64" }, 0 },
    { "WebP by libvips to PNG", "webp", IMAGE_RGBA, "png", {}, 0 },
    { "grey PNG made RGB by libvips", "png", IMAGE_GRAY, "png", { "--rgb" }, 0 },
    /* The check of a dropped alpha reads the pixels: it waits for them. */
    { "transparent PNG to JPEG, refused", "png", IMAGE_RGBA, "jpg", {}, 2 },
  };
  for (const WriteCase &c : cases) {
    std::string input = scratch_.path(std::string("in.") + c.input);
    save_test_image(input, c.type, test_width, test_height);
    Outcome streamed, staged;
    both(input, c.output, c.args, "", &streamed, &staged);
    EXPECT_EQ(streamed.result.exit_code, c.exit_code) << c.what << ": " << streamed.result.err;
    EXPECT_EQ(staged.result.exit_code, c.exit_code) << c.what << ": " << staged.result.err;
    EXPECT_EQ(streamed.result.err, staged.result.err) << c.what;
    EXPECT_EQ(streamed.written.size(), staged.written.size()) << c.what;
    EXPECT_TRUE(streamed.written == staged.written) << c.what << ": the bytes differ";
    EXPECT_EQ(c.exit_code == 0, !streamed.written.empty()) << c.what;
  }
}

/* A plug-in's reads, in whatever order, see the decoded pixels: its
 * output is the input inverted, byte for byte. */
TEST_F(Stream, APlugInReadingOutOfOrderSeesEveryPixel) {
  const struct {
    const char *does;
    const char *input;
    ImageType type;
  } cases[] = {
    { "bottom-up", "png", IMAGE_RGB },
    { "twice", "png", IMAGE_RGBA },
    { "bottom-up", "tif", IMAGE_RGB },
    { "twice", "jpg", IMAGE_RGB },
  };
  for (const auto &c : cases) {
    std::string input = scratch_.path(std::string("in.") + c.input);
    save_test_image(input, c.type, test_width * 2, test_height * 2);
    HostImage in = load_image(input);
    Outcome streamed, staged;
    both(input, "png", {}, c.does, &streamed, &staged);
    EXPECT_EQ(streamed.result.exit_code, 0) << c.does << " " << c.input << streamed.result.err;
    EXPECT_TRUE(streamed.written == staged.written) << c.does << " " << c.input;
    std::string written = scratch_.path("written.png");
    write_file(written, streamed.written);
    HostImage out = load_image(written);
    g_unlink(written.c_str());
    ASSERT_EQ((size_t)in.width * in.height * in.bpp, (size_t)out.width * out.height * out.bpp)
        << c.does;
    size_t wrong = 0;
    for (size_t i = 0; i < (size_t)in.width * in.height * in.bpp; i++)
      wrong += out.pixels[i] != (guchar)~in.pixels[i];
    EXPECT_EQ(wrong, 0u) << c.does << " " << c.input;
    image_free(&in);
    image_free(&out);
  }
}

/* A tile row written again after the host may have encoded its strip: the
 * output holds the second write, as the staged run's does. */
TEST_F(Stream, ARowWrittenTwiceIsWrittenAsTheSecondTime) {
  const struct {
    const char *output;
    std::vector<std::string> args;
  } cases[] = {
    { "png", {} },
    { "png", { "--select", "0,600,700,100" } },
    { "jpg", {} },
    { "jpg", { "--ellipse", "0,0,700,1300" } },
  };
  std::string input = scratch_.path("in.png");
  save_test_image(input, IMAGE_RGB, test_width, test_height);
  for (const auto &c : cases) {
    Outcome streamed, staged;
    both(input, c.output, c.args, "rewrite", &streamed, &staged);
    EXPECT_EQ(streamed.result.exit_code, 0) << c.output << ": " << streamed.result.err;
    EXPECT_FALSE(streamed.written.empty()) << c.output;
    EXPECT_TRUE(streamed.written == staged.written) << c.output << ": the bytes differ";
    if (strcmp(c.output, "png") != 0)
      continue;
    std::string written = scratch_.path("written.png");
    write_file(written, streamed.written);
    HostImage out = load_image(written);
    g_unlink(written.c_str());
    size_t row = (size_t)out.width * out.bpp, y = test_height / 2 / 64 * 64;
    EXPECT_EQ(std::count(out.pixels + y * row, out.pixels + (y + 1) * row, 0x5a), (long)row)
        << c.output << ": the second write is not in the output";
    image_free(&out);
  }
}

/* A JPEG whose restart marker near its end is broken: libvips finds it
 * only when it decodes those rows. */
static void late_damage_write(const std::string &path) {
  std::string shown = path + "-whole.tif";
  save_test_image(shown, IMAGE_RGB, test_width, test_height * 2);
  int status = 0;
  command_output("vips copy '" + shown + "' '" + path + "[Q=90,restart_interval=4]'", &status);
  ASSERT_EQ(status, 0);
  g_unlink(shown.c_str());
  std::string bytes = read_file(path);
  std::vector<size_t> markers;
  for (size_t i = 0; i + 1 < bytes.size(); i++)
    if ((guchar)bytes[i] == 0xff && (guchar)bytes[i + 1] >= 0xd0 && (guchar)bytes[i + 1] <= 0xd7)
      markers.push_back(i);
  ASSERT_GT(markers.size(), 20u);
  size_t broken = markers[markers.size() * 9 / 10];
  bytes[broken] = 0x12;
  bytes[broken + 1] = 0;
  write_file(path, bytes);
}

/* Nothing written and no temporary file, whether the plug-in or the
 * input's rows fail while the call runs; the same line as the staged run. */
TEST_F(Stream, AFailureDuringTheCallLeavesNothing) {
  std::string whole = scratch_.path("in.png"), late = scratch_.path("in.jpg");
  save_test_image(whole, IMAGE_RGB, test_width * 2, test_height * 2);
  late_damage_write(late);
  const struct {
    const char *what;
    std::string input;
    const char *does; /* "": the real plug-in */
    int exit_code;
    const char *output;
  } cases[] = {
    { "a plug-in that crashes midway", whole, "read-crash", 1, "png" },
    { "a plug-in that crashes midway, to JPEG", whole, "read-crash", 1, "jpg" },
    { "a plug-in that crashes after writing the shadow", whole, "shadow-crash", 1, "png" },
    { "rows damaged late, the real plug-in", late, "", 2, "png" },
    { "rows damaged late, the real plug-in, to JPEG", late, "", 2, "jpg" },
    { "rows damaged late, a plug-in reading bottom-up", late, "bottom-up", 2, "png" },
    { "rows damaged late, a plug-in that crashes", late, "read-crash", 2, "png" },
  };
  for (const auto &c : cases) {
    Outcome streamed, staged;
    both(c.input, c.output, {}, c.does, &streamed, &staged);
    EXPECT_EQ(streamed.result.exit_code, c.exit_code) << c.what << ": " << streamed.result.err;
    EXPECT_EQ(streamed.result.err, staged.result.err) << c.what;
    EXPECT_EQ(staged.result.exit_code, c.exit_code) << c.what;
    EXPECT_TRUE(streamed.written.empty() && staged.written.empty()) << c.what;
    EXPECT_EQ(streamed.left, std::vector<std::string>()) << c.what;
  }
}

/* --timeout bounds the plug-in, not the host's own decoder: a plug-in
 * waiting for rows that are still being decoded is not late. */
TEST_F(Stream, TheTimeoutBeginsOnceTheRowsHaveCome) {
  /* Rows that take longer than the timeout to come: a progressive JPEG
   * of four photographs, on one thread (damage taken keeps the decoder
   * whole). */
  std::string input = scratch_.path("in.jpg");
  std::string photo = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg ";
  ASSERT_EQ(command_output("vips arrayjoin '" + photo + photo + photo + photo + "' '" + input +
                           "[interlace,Q=95]' --across 2 2>&1"),
            "");
  const struct {
    const char *does;
    int exit_code;
  } cases[] = {
    { "last-row", 0 }, /* waits for the last row, then answers at once */
    { "hang", 1 },     /* never answers: the timeout still ends it */
  };
  for (const auto &c : cases) {
    Outcome streamed = run(input, "png", "1", { "--accept-damaged", "--timeout", "1" }, c.does);
    EXPECT_EQ(streamed.result.exit_code, c.exit_code) << c.does << ": " << streamed.result.err;
    EXPECT_EQ(streamed.result.err.find("did not answer within 1 seconds") != std::string::npos,
              c.exit_code == 1)
        << c.does << ": " << streamed.result.err;
  }
}

} // namespace
