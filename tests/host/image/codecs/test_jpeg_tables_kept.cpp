/* A JPEG from a JPEG keeps the input's quantisation tables and chroma
 * sampling unless a quality is given; inputs made here with cjpeg, tables
 * compared as the DQT segments hold them, sampling as ImageMagick reads it. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

/* Every DQT segment's payload, in order: precision and slot, then values. */
std::string dqt_payloads(const std::string &jpeg) {
  std::string tables;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && (guchar)jpeg[at] == 0xff) {
    guchar marker = (guchar)jpeg[at + 1];
    size_t length = (size_t)(guchar)jpeg[at + 2] << 8 | (guchar)jpeg[at + 3];
    if (marker == 0xda)
      break;
    if (marker == 0xdb)
      tables += jpeg.substr(at + 4, length - 2);
    at += 2 + length;
  }
  return tables;
}

/* cjpeg's table file: luma's, then count - 1 chroma ones, natural order. */
std::string tables_text(int luma_step, int chroma_base, int count = 2) {
  std::string text;
  for (int t = 0; t < count; t++)
    for (int i = 0; i < 64; i++)
      text += std::to_string(t == 0 ? 2 + (i * luma_step) % 97 : chroma_base + t + i) +
              (i % 8 == 7 ? "\n" : " ");
  return text;
}

class JpegKeep : public ::testing::Test {
protected:
  /* A 61 x 37 colour picture (sizes that are no multiple of an MCU) as a
   * PPM, with some structure and some noise. */
  void SetUp() override {
    std::string ppm = "P6\n61 37\n255\n";
    guint32 state = 7;
    for (int y = 0; y < 37; y++)
      for (int x = 0; x < 61 * 3; x++) {
        state = state * 1103515245u + 12345u;
        ppm += (char)((x * 4 + y * 5) % 200 + (state >> 26));
      }
    ppm_ = scratch_.path("in.ppm");
    write_file(ppm_, ppm);
    write_file(scratch_.path("custom.txt"), tables_text(7, 20));
    write_file(scratch_.path("wide.txt"), tables_text(3, 200));
    write_file(scratch_.path("three.txt"), tables_text(5, 30, 3));
  }

  /* cjpeg's file of the picture with options; options' {dir} is the
   * scratch folder. */
  std::string cjpeg(const std::string &name, std::string options) {
    size_t dir = options.find("{dir}");
    if (dir != std::string::npos)
      options.replace(dir, 5, scratch_.path(""));
    std::string path = scratch_.path(name);
    int status = -1;
    command_output("cjpeg " + options + " -outfile '" + path + "' '" + ppm_ + "'", &status);
    EXPECT_EQ(status, 0) << options;
    return path;
  }

  static std::string sampling(const std::string &path) {
    return command_output("identify -format '%[jpeg:sampling-factor]' '" + path + "'");
  }

  ScratchDir scratch_;
  std::string ppm_;
};

TEST_F(JpegKeep, TablesAndSamplingAsTheInputsUnlessAQualityIsGiven) {
  const struct {
    const char *name;
    const char *input;              /* cjpeg's options for the input */
    std::vector<std::string> given; /* tonejolt's options */
    const char *reference; /* cjpeg's options whose tables the output has; "" the input's */
    const char *sampling;  /* the output's; "" the input's */
  } cases[] = {
    { "4:2:2", "-quality 75 -sample 2x1", {}, "", "" },
    { "4:4:4", "-quality 75 -sample 1x1", {}, "", "" },
    { "4:2:0", "-quality 75 -sample 2x2", {}, "", "" },
    { "4:4:0", "-quality 75 -sample 1x2", {}, "", "" },
    { "custom tables", "-baseline -qtables {dir}custom.txt -qslots 0,1 -sample 2x1", {}, "", "" },
    { "4:2:2 at 60",
      "-quality 75 -sample 2x1",
      { "--quality", "60" },
      "-quality 60 -sample 2x1",
      "" },
    { "4:4:0 at 60",
      "-quality 90 -sample 1x2",
      { "--quality", "60" },
      "-quality 60 -sample 1x2",
      "" },
    { "custom at 60",
      "-baseline -qtables {dir}custom.txt -qslots 0,1",
      { "--quality", "60" },
      "-quality 60 -sample 1x1",
      "" },
    /* The plug-in takes grey as RGB: one table is no longer enough, and the
     * quality estimate gives both. */
    { "grey", "-quality 75 -grayscale", { "--rgb" }, "-quality 75 -sample 1x1", "1x1,1x1,1x1" },
    /* Tables of 16-bit values: written at the quality they come nearest. */
    { "16-bit tables", "-qtables {dir}wide.txt -qslots 0,1 -sample 2x1", {}, "", "" },
  };
  for (const auto &c : cases) {
    std::string input = cjpeg("in.jpg", c.input);
    std::string out = scratch_.path("out.jpg");
    std::vector<std::string> args = c.given;
    args.insert(args.end(), { "--quiet", input, out });
    ASSERT_EQ(run_tonejolt(args).exit_code, 0) << c.name;
    std::string written = dqt_payloads(read_file(out));
    if (std::string(c.name) == "16-bit tables") {
      EXPECT_EQ(dqt_payloads(read_file(input))[65], '\x11') << c.name << ": 16-bit chroma in";
      EXPECT_EQ(written[0], '\0') << c.name << ": 8-bit tables";
    } else if (*c.reference) {
      EXPECT_EQ(written, dqt_payloads(read_file(cjpeg("reference.jpg", c.reference)))) << c.name;
    } else {
      EXPECT_EQ(written, dqt_payloads(read_file(input))) << c.name;
    }
    EXPECT_EQ(sampling(out), *c.sampling ? c.sampling : sampling(input)) << c.name;
    int status = -1;
    command_output("djpeg '" + out + "' > /dev/null", &status);
    EXPECT_EQ(status, 0) << c.name;
    command_output("identify -regard-warnings '" + out + "' > /dev/null", &status);
    EXPECT_EQ(status, 0) << c.name;
  }
}

/* Chromas on tables of their own, which our writer can't give them, and a
 * sampling baseline libjpeg does not take: today's rule for each. */
TEST_F(JpegKeep, WhatTheWriterCannotKeepFallsBack) {
  std::string input = cjpeg("in.jpg", "-sample 4x1 -qtables {dir}three.txt -qslots 0,1,2");
  std::string out = scratch_.path("out.jpg");
  ASSERT_EQ(run_tonejolt({ "--quiet", input, out }).exit_code, 0);
  EXPECT_NE(dqt_payloads(read_file(out)), dqt_payloads(read_file(input)));
  EXPECT_EQ(sampling(out), "2x2,1x1,1x1");
  int status = -1;
  command_output("identify -regard-warnings '" + out + "' > /dev/null", &status);
  EXPECT_EQ(status, 0);
}

/* An alpha taken off before the save leaves pixels our writer takes (it
 * writes restart markers, libvips's JPEG none): decoded, they are those
 * libvips's JPEG writes, as [optimize_coding] still has it do. */
TEST_F(JpegKeep, AlphaTakenOffGoesThroughOurWriter) {
  const struct {
    const char *name, *alpha, *flatten;
  } cases[] = {
    { "flattened", "-fx 'i/w'", "white" },
    { "opaque", "-evaluate set 100%", "" },
  };
  for (const auto &c : cases) {
    std::string png = scratch_.path("alpha.png");
    int status = -1;
    command_output(std::string("convert '") + ppm_ + "' -alpha set -channel A " + c.alpha +
                       " +channel 'PNG32:" + png + "'",
                   &status);
    ASSERT_EQ(status, 0) << c.name;
    std::vector<std::string> flatten;
    if (*c.flatten)
      flatten = { "--flatten", c.flatten };
    std::string ours = scratch_.path("ours.jpg"), theirs = scratch_.path("theirs.jpg");
    for (const std::string &out : { ours, theirs + "[Q=92,optimize_coding]" }) {
      std::vector<std::string> args = flatten;
      args.insert(args.end(), { "--quiet", png, out });
      ASSERT_EQ(run_tonejolt(args, { "TONEJOLT_SEED=5" }).exit_code, 0) << c.name;
    }
    EXPECT_NE(read_file(ours).find("\xff\xdd", 0), std::string::npos) << c.name;
    EXPECT_EQ(read_file(theirs).find("\xff\xdd", 0), std::string::npos) << c.name;
    std::string decoded = command_output("djpeg -pnm '" + ours + "'");
    EXPECT_EQ(decoded.size(), 13u + 61 * 37 * 3) << c.name;
    EXPECT_EQ(decoded, command_output("djpeg -pnm '" + theirs + "'")) << c.name;
  }
}

} // namespace
