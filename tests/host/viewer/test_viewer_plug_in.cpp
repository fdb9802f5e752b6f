/* The plug-in's windows beside the --view window: its dialog kept with the
 * image window, which zooms while the dialog is open, and a long run that
 * Cancel or Escape ends with the image as it was and a close asked again
 * at the run's end. */
#include "viewer_window.h"

namespace {

/* The fault plug-in's entry, straight under Filters. */
const Spot fault_item = { 290, 88 };

TEST_F(Viewer, DialogIsTransientForTheWindowWhichStillZooms) {
  HostImage original = load_image(input_);
  start(input_);
  ASSERT_GE(image_origin(original).x, 0) << "the image is not on the canvas at 1:1";
  menu_entry();
  std::string dialog = wait_window("^plug_in_tonejolt$");
  ASSERT_FALSE(dialog.empty()) << "the dialog did not appear";
  std::string hint = command_output("xprop -id " + dialog + " WM_TRANSIENT_FOR");
  char named[32];
  g_snprintf(named, sizeof(named), "0x%lx", strtoul(window_.c_str(), NULL, 10));
  EXPECT_NE(hint.find(std::string("# ") + named), std::string::npos)
      << "the dialog is not transient for the image window " << named << ": " << hint;

  /* 150%, then 200%: a whole zoom, found by its pixels. */
  key("plus");
  key("plus");
  bool zoomed = false;
  for (int tries = 0; tries < 50 && !zoomed; tries++)
    zoomed = image_origin(original, 2).x >= 0;
  EXPECT_TRUE(zoomed) << "the image window did not zoom while the dialog was open";
  click(dialog, dialog_ok);
  ASSERT_TRUE(window_gone(dialog));
  expect_title(title("in.png", true));
  image_free(&original);
}

class ViewerLongRun : public Viewer {
protected:
  void SetUp() override {
    Viewer::SetUp();
    original_ = load_image(input_);
    inverted_ = load_image(input_);
    for (size_t i = 0; i < (size_t)inverted_.width * inverted_.height * inverted_.bpp; i++)
      inverted_.pixels[i] = (guchar)~inverted_.pixels[i];
    start(input_, { "--plug-in", TONEJOLT_FAULT_PLUG_IN }, { "FAULT_PLUG_IN_DOES=merge-hang" });
  }
  void TearDown() override {
    image_free(&original_);
    image_free(&inverted_);
    Viewer::TearDown();
  }
  /* Starts the run, and waits for the canvas to show its merged pixels. */
  void run_shown() {
    click(window_, filters_menu);
    g_usleep(200000);
    click(window_, fault_item);
    bool shown = false;
    for (int tries = 0; tries < 100 && !shown; tries++)
      shown = image_origin(inverted_).x >= 0;
    ASSERT_TRUE(shown) << "the run's pixels never showed";
  }
  void cancel_button() {
    Spot size = window_size(window_);
    click(window_, { size.x - 40, size.y - 14 });
  }
  HostImage original_, inverted_;
};

TEST_F(ViewerLongRun, CancelAndEscapeLeaveTheWindowAsItWas) {
  HostImage before = screenshot();
  for (const char *how : { "Cancel", "Escape" }) {
    run_shown();
    if (strcmp(how, "Cancel") == 0)
      cancel_button();
    else
      key("Escape");
    bool back = false;
    for (int tries = 0; tries < 100 && !back; tries++) {
      HostImage now = screenshot();
      back = same_pixels(now, before);
      image_free(&now);
    }
    /* The same pixels everywhere: the canvas, the title's window, the
     * toolbar's Undo still greyed (no step), the bar idle. */
    EXPECT_TRUE(back) << how << " did not bring back the window as it was";
    expect_title(title("in.png"));
  }
  image_free(&before);
}

TEST_F(ViewerLongRun, CloseDuringARunIsAskedAtItsEnd) {
  run_shown();
  closing_key(window_, "ctrl+q");
  g_usleep(300000);
  EXPECT_TRUE(running()) << "the window closed in the middle of the run";
  cancel_button();
  /* Nothing changed: the close asked for goes through once the run ends. */
  EXPECT_EQ(finish(), 0);
}

} // namespace
