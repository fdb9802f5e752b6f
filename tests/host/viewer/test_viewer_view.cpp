/* The --view window's view as an editor's user works it: Ctrl+wheel zooms
 * about the pointer, Fit fits even a 16001-pixel-wide image and fits again
 * as the window's size changes. Marks of pure colour on white are found on
 * screenshots at any zoom by where their pixels are. */
#include "viewer_window.h"

namespace {

struct Mark {
  double x, y;
  int count; /* 0: not on the screen */
};

class ViewerView : public Viewer {
protected:
  /* White, with red and blue squares of side at red and blue. */
  std::string marked(const char *name, int width, int height, Spot red, Spot blue, int side) {
    HostImage image = make_image(IMAGE_RGB, width, height, [&](int x, int y, int c) {
      bool in_red = x >= red.x && x < red.x + side && y >= red.y && y < red.y + side;
      bool in_blue = x >= blue.x && x < blue.x + side && y >= blue.y && y < blue.y + side;
      return (guchar)(in_red ? (c == 0 ? 255 : 0) : in_blue ? (c == 2 ? 255 : 0) : 255);
    });
    std::string path = scratch_.path(name);
    save_image(path, image);
    image_free(&image);
    return path;
  }
  /* Where the pixels of one mark's colour (channel strong, the others
   * weak) are on the window, on average. */
  Mark find(int channel) {
    HostImage shot = screenshot();
    Mark mark = { 0, 0, 0 };
    for (int y = 0; y < shot.height; y++)
      for (int x = 0; x < shot.width; x++) {
        const guchar *p = shot.pixels + ((size_t)y * shot.width + x) * shot.bpp;
        bool strong = p[channel] > 200;
        for (int c = 0; c < 3; c++)
          strong = strong && (c == channel || p[c] < 90);
        if (strong) {
          mark.x += x;
          mark.y += y;
          mark.count++;
        }
      }
    image_free(&shot);
    if (mark.count) {
      mark.x /= mark.count;
      mark.y /= mark.count;
    }
    return mark;
  }
  /* The mark once the window has drawn anew: no longer the one before
   * (a count of -1: any), then found alike three times a tenth of a second
   * apart, so that a busy machine's late redraw is waited for. */
  Mark settled(int channel, int before = -1) {
    Mark last = find(channel);
    for (int tries = 0; tries < 50 && last.count == before; tries++) {
      g_usleep(100000);
      last = find(channel);
    }
    int alike = 0;
    for (int tries = 0; tries < 50 && alike < 2; tries++) {
      g_usleep(100000);
      Mark now = find(channel);
      alike = now.count == last.count && now.x == last.x && now.y == last.y ? alike + 1 : 0;
      last = now;
    }
    return last;
  }
  /* The mark once it is count pixels, held still (as long as ten seconds
   * for it to come); else as it settled last. */
  Mark sized(int channel, int count) {
    Mark now = settled(channel);
    for (int tries = 0; tries < 20 && now.count != count; tries++) {
      g_usleep(250000);
      now = settled(channel);
    }
    return now;
  }
  /* The marks image at 1:1, where its red mark (24 pixels a side) shows:
   * its size waited for, so that a busy machine's late redraw is never
   * taken for it; the key again where the window, just mapped, did not
   * take it. The red mark as found. */
  Mark at_one_to_one() {
    Mark red = {};
    for (int attempt = 0; attempt < 4 && red.count != 24 * 24; attempt++) {
      key("1");
      red = sized(0, 24 * 24);
    }
    return red;
  }
};

TEST_F(ViewerView, WheelZoomKeepsThePointUnderThePointer) {
  start(marked("marks.png", 1600, 1200, { 1000, 700 }, { 300, 300 }, 24));
  /* At 1:1 the image is larger than the view both ways: no centring
   * moves it as the scrollbars come and go. Each zoom is waited for by the
   * mark's size at it. */
  Mark red = at_one_to_one();
  ASSERT_EQ(red.count, 24 * 24) << "the red mark is not in the view at 1:1";
  /* In to 150% and 200%, then out to 150%. */
  const struct { int notch, side; } zooms[] = { { 4, 36 }, { 4, 48 }, { 5, 36 } };
  for (const auto &z : zooms) {
    xdotool("mousemove --window " + window_ + " " + std::to_string((int)red.x) + " " +
            std::to_string((int)red.y));
    xdotool("keydown ctrl click " + std::to_string(z.notch) + " keyup ctrl");
    Mark now = sized(0, z.side * z.side);
    EXPECT_EQ(now.count, z.side * z.side) << "Ctrl+wheel did not zoom, button " << z.notch;
    EXPECT_NEAR(now.x, (int)red.x, 2) << "the point left the pointer, button " << z.notch;
    EXPECT_NEAR(now.y, (int)red.y, 2) << "the point left the pointer, button " << z.notch;
    red = now;
  }
}

/* Keys sent faster than the window can redraw: each zoom starts from what
 * the one before it will show, not from the view as it still stands. */
TEST_F(ViewerView, ZoomsFasterThanTheRedrawLandAsOneByOne) {
  start(marked("marks.png", 1600, 1200, { 1000, 700 }, { 300, 300 }, 24));
  Mark red = at_one_to_one();
  ASSERT_EQ(red.count, 24 * 24) << "the red mark is not in the view at 1:1";
  const char *bursts[] = { "plus minus", "minus plus", "plus plus minus minus" };
  for (const char *burst : bursts) {
    xdotool("key --delay 0 --window " + window_ + " " + burst);
    Mark now = sized(0, 24 * 24);
    EXPECT_EQ(now.count, 24 * 24) << burst;
    EXPECT_NEAR(now.x, red.x, 2) << burst << " moved the view";
    EXPECT_NEAR(now.y, red.y, 2) << burst << " moved the view";
  }
}

TEST_F(ViewerView, FitShowsAWideImageWholeAndFitsAgainOnResize) {
  /* Its ends marked: both on the screen, the whole width is. */
  start(marked("wide.png", 16001, 300, { 0, 100 }, { 15901, 100 }, 100));
  Mark red = settled(0, 0), blue = settled(2, 0);
  EXPECT_GT(red.count, 0) << "the left end is not shown";
  EXPECT_GT(blue.count, 0) << "the right end is not shown";
  key("plus");
  EXPECT_EQ(settled(2, blue.count).count, 0)
      << "zoomed in, the right end should have left the view";
  key("shift+ctrl+j");
  EXPECT_GT(settled(2, 0).count, 0) << "Zoom to Fit did not bring the right end back";
  xdotool("windowsize --sync " + window_ + " 600 500");
  red = settled(0, 0);
  blue = settled(2, blue.count);
  EXPECT_GT(red.count, 0) << "after a resize, the left end is not shown";
  EXPECT_GT(blue.count, 0) << "after a resize, the right end is not shown";
  EXPECT_LT(blue.x, 600) << "the fit is not the new window's";
}

} // namespace
