/* --select and --ellipse name pixels of the picture as shown: on a photo
 * stored sideways (or mirrored) the pixels that change are those inside
 * the rectangle the user sees, wherever the drawable holds them. Inputs
 * made here: a JPEG whose EXIF orientation exiftool sets. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

struct Box {
  int changed, x0, y0, x1, y1; /* x1, y1 past the last */
};

/* Where a and b, the same size, differ by more than a JPEG's rounding. */
Box changed_box(const HostImage &a, const HostImage &b) {
  Box box = { 0, a.width, a.height, 0, 0 };
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++) {
      const guchar *p = a.pixels + ((size_t)y * a.width + x) * a.bpp;
      const guchar *q = b.pixels + ((size_t)y * b.width + x) * b.bpp;
      if (abs(p[0] - q[0]) <= 8 && abs(p[1] - q[1]) <= 8 && abs(p[2] - q[2]) <= 8)
        continue;
      box.changed++;
      box.x0 = MIN(box.x0, x);
      box.y0 = MIN(box.y0, y);
      box.x1 = MAX(box.x1, x + 1);
      box.y1 = MAX(box.y1, y + 1);
    }
  return box;
}

TEST(SelectionShown, TheRectangleIsThatOfThePictureAsShown) {
  ScratchDir scratch;
  /* Not square, so that a turn that swaps the sides shows. */
  std::string plain = scratch.path("plain.png");
  save_test_image(plain, IMAGE_RGB, 48, 30);
  const int shown[4] = { 3, 5, 12, 7 };
  std::string select = std::to_string(shown[0]) + "," + std::to_string(shown[1]) + "," +
                       std::to_string(shown[2]) + "," + std::to_string(shown[3]);
  for (int orientation : { 1, 2, 3, 5, 6, 7, 8 }) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    std::string input = scratch.path("in" + std::to_string(orientation) + ".jpg");
    std::string output = scratch.path("out" + std::to_string(orientation) + ".png");
    command_output("vips copy " + plain + " '" + input + "[Q=100]' && exiftool -q " +
                   "-overwrite_original -n -Orientation#=" + std::to_string(orientation) + " " +
                   input);
    RunResult run = run_tonejolt({ "--quiet", "--store", scratch.path("store"), "--holdness", "1",
                                   "--hue", "255", "--saturation", "255", "--value", "255",
                                   "--select", select, input, output },
                                 { "TONEJOLT_SEED=3" });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    /* Both as shown: turned upright as their orientation says. */
    std::string before = scratch.path("before.png"), after = scratch.path("after.png");
    command_output("vips autorot " + input + " " + before + " && vips autorot " + output + " " +
                   after);
    HostImage a = load_image(before), b = load_image(after);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    Box box = changed_box(a, b);
    EXPECT_EQ(box.x0, shown[0]);
    EXPECT_EQ(box.y0, shown[1]);
    EXPECT_EQ(box.x1, shown[0] + shown[2]);
    EXPECT_EQ(box.y1, shown[1] + shown[3]);
    EXPECT_GT(box.changed, shown[2] * shown[3] * 9 / 10);
    image_free(&a);
    image_free(&b);
  }
}

} // namespace
