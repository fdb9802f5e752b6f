/* The batch's other forms: --in-place FILE..., each FILE replaced by its
 * own result, and a --format that carries save options in brackets. */
#include <gtest/gtest.h>
#include <unistd.h>

#include "batch_fixture.h"

namespace {

/* Two files, each replaced by what a batch into a folder writes of it: not
 * the first's result over the second, and each under its own seed. */
TEST_F(Batch, InPlaceReplacesEachFileByItsOwnResult) {
  std::string a = input("a.png", 48, 32), b = input("b.png", 20, 50);
  mkdir(scratch_.path("copy").c_str(), 0777);
  std::string a_copy = scratch_.path("copy/a.png"), b_copy = scratch_.path("copy/b.png");
  write_file(a_copy, read_file(a));
  write_file(b_copy, read_file(b));
  std::vector<std::string> seed = { "TONEJOLT_SEED=9" };

  RunResult batch = run({ "-o", scratch_.path("out"), a_copy, b_copy }, seed);
  ASSERT_EQ(batch.exit_code, 0) << batch.err;
  RunResult in_place = run({ "--in-place", "-j", "2", a, b }, seed, false);
  ASSERT_EQ(in_place.exit_code, 0) << in_place.err;
  EXPECT_NE(in_place.err.find("2 of 2 replaced"), std::string::npos) << in_place.err;
  EXPECT_EQ(read_file(a), read_file(scratch_.path("out/a.png")));
  EXPECT_EQ(read_file(b), read_file(scratch_.path("out/b.png")));
  EXPECT_NE(read_file(a), read_file(b));
  HostImage replaced = load_image(b);
  EXPECT_EQ(replaced.width, 20);
  image_free(&replaced);

  /* One FILE is a batch of one; nothing else is left in its folder. */
  std::string lone = input("lone.png");
  std::string before = read_file(lone);
  RunResult one = run({ "--in-place", lone });
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_NE(read_file(lone), before);
  EXPECT_EQ(names_in(scratch_.path("in")),
            (std::vector<std::string>{ "a.png", "b.png", "lone.png" }));

  /* A FILE that fails does not stop the others, and is said. */
  std::string text = scratch_.path("in/text.png");
  write_file(text, "not an image\n");
  RunResult failed = run({ "--in-place", lone, text });
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_NE(failed.err.find("1 of 2 replaced; failed: " + text + " (exit 2)"), std::string::npos)
      << failed.err;
  EXPECT_EQ(read_file(text), "not an image\n");
}

TEST_F(Batch, InPlaceRefusedBeforeAnythingRuns) {
  std::string a = input("a.png");
  std::string link = scratch_.path("in/link.png");
  ASSERT_EQ(symlink("a.png", link.c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
    { { "--in-place", a, a }, "a.png is given twice (--in-place replaces each FILE once)" },
    { { "--in-place", a, link },
      "link.png are one file (--in-place replaces each FILE once); nothing was written" },
    { { "--in-place" }, "--in-place needs at least one FILE" },
    /* The two-word form of old: OUTPUT is not made, INPUT not replaced. */
    { { "--in-place", a, scratch_.path("in/new.png") },
      "new.png: No such file or directory (--in-place replaces each FILE; it makes none); "
      "nothing was written" },
    { { "--in-place", "-" }, "not standard input" },
    { { "--in-place", "--format", "jpg", a }, "--format names the outputs of -o DIR" },
    { { "--in-place", "--trace", scratch_.path("trace"), a }, "not for a batch (--in-place" },
  };
  std::string before = read_file(a);
  for (const Case &c : cases) {
    RunResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.said;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_EQ(read_file(a), before);
  EXPECT_EQ(names_in(scratch_.path("in")), (std::vector<std::string>{ "a.png", "link.png" }));
}

/* Brackets after --format's extension reach every file's OUTPUT, as they
 * would after a single OUTPUT's name. */
TEST_F(Batch, FormatTakesSaveOptionsInBrackets) {
  std::string a = input("a.png"), b = input("b.png");
  std::vector<std::string> seed = { "TONEJOLT_SEED=5" };
  /* Each as a batch without brackets writes it: the same bytes, or for a
   * lossless WebP the same pixels as a PNG. */
  struct Case {
    std::string format;
    std::vector<std::string> same; /* the options of a batch that writes the same */
    std::string extension, same_extension;
  } cases[] = {
    { "webp[lossless]", { "--format", "png" }, ".webp", ".png" },
    { "jpg[Q=85]", { "--format", "jpg", "--quality", "85" }, ".jpg", ".jpg" },
    { ".jpg[Q=40,strip]", { "--format", "jpg", "--quality", "40", "--strip" }, ".jpg", ".jpg" },
  };
  int number = 0;
  for (const Case &c : cases) {
    std::string dir = scratch_.path("out" + std::to_string(++number));
    std::string same_dir = scratch_.path("same" + std::to_string(number));
    RunResult batch = run({ "--format", c.format, "-o", dir, a, b }, seed);
    ASSERT_EQ(batch.exit_code, 0) << c.format << ": " << batch.err;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{ "a" + c.extension, "b" + c.extension }))
        << c.format;
    std::vector<std::string> args = c.same;
    args.insert(args.end(), { "-o", same_dir, a, b });
    RunResult same = run(args, seed);
    ASSERT_EQ(same.exit_code, 0) << same.err;
    for (const char *name : { "/a", "/b" }) {
      std::string written = dir + name + c.extension, expected = same_dir + name + c.same_extension;
      if (c.extension == c.same_extension) {
        EXPECT_EQ(read_file(written), read_file(expected)) << c.format;
        continue;
      }
      HostImage got = load_image(written), want = load_image(expected);
      EXPECT_TRUE(same_pixels(got, want)) << c.format;
      image_free(&got);
      image_free(&want);
    }
  }
  struct Refusal {
    std::string format, said;
  } refusals[] = {
    { "webp[lossless", "--format webp[lossless: [lossless has no closing ]" },
    { "webp[bogus=1]", "webp has no save option bogus" },
    { "bogus[Q=3]", "unknown format \"bogus\"" },
  };
  for (const Refusal &r : refusals) {
    RunResult result = run({ "--format", r.format, "-o", scratch_.path("refused"), a });
    EXPECT_EQ(result.exit_code, 2) << r.format;
    EXPECT_NE(result.err.find(r.said), std::string::npos) << result.err;
    EXPECT_FALSE(file_exists(scratch_.path("refused"))) << r.format;
  }
}

} // namespace
