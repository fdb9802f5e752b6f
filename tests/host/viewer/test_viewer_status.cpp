/* The --view window's status line as a person reads it: the pixel under
 * the pointer and its colour, a selection's size while it is drawn, and
 * the time a run took; read by the words' pixels, drawn by GTK alike in
 * the test's own window. */
#include "viewer_window.h"

namespace {

TEST_F(Viewer, StatusLineSaysThePixelTheSelectionAndTheRun) {
  HostImage original = load_image(input_);
  start(input_);
  Spot origin = image_origin(original);
  ASSERT_GE(origin.x, 0) << "the image is not on the canvas at 1:1";
  const Spot points[] = { { 30, 20 }, { 200, 150 }, { 0, 0 } };
  for (Spot at : points) {
    const guchar *p = original.pixels + ((size_t)at.y * original.width + at.x) * 3;
    xdotool("mousemove --window " + window_ + " " + std::to_string(origin.x + at.x) + " " +
            std::to_string(origin.y + at.y));
    char said[64];
    g_snprintf(said, sizeof(said), "x %d, y %d  RGB %d %d %d", at.x, at.y, p[0], p[1], p[2]);
    EXPECT_TRUE(status_says(said)) << "the status line never said " << said;
  }

  /* Said while the button is still down, the selection growing. */
  xdotool("mousemove --window " + window_ + " " + std::to_string(origin.x + 30) + " " +
          std::to_string(origin.y + 20) + " mousedown 1 mousemove --window " + window_ + " " +
          std::to_string(origin.x + 200) + " " + std::to_string(origin.y + 180));
  EXPECT_TRUE(status_says("Selection 170 × 160"));
  xdotool("mouseup 1");

  xdotool("mousemove --window " + window_ + " 5 5");
  run_with_ok();
  expect_title(title("in.png", true));
  EXPECT_TRUE(status_says("Tonejolt applied in ")) << "the run's time was not said";
  image_free(&original);
}

} // namespace
