/* Runs of the procedure from the --view window as a person makes them: its
 * files compared pixel for pixel with command-line runs under the same
 * seed, Undo and Redo exact, a cancel, a crash and a quit. */
#include "viewer_window.h"

namespace {

TEST_F(Viewer, EllipseRunUndoRedoAndRepeatMatchTheCommandLine) {
  HostImage original = load_image(input_);
  start(input_);
  Spot origin = image_origin(original);
  ASSERT_GE(origin.x, 0) << "the image is not on the canvas at 1:1";

  key("e");
  drag({ origin.x + 30, origin.y + 20 }, { origin.x + 200, origin.y + 180 });
  run_with_ok();
  expect_title(title("in.png", true));
  std::string out = scratch_.path("out.png");
  save_as(out);
  expect_title(title("out.png"));
  std::string once = command_line(input_, "30,20,170,160");
  EXPECT_TRUE(same_files(out, once));
  /* The flush showed the merged pixels on the canvas: the ellipse's centre. */
  HostImage shot = screenshot(), result = load_image(once);
  int cx = 115, cy = 100;
  EXPECT_EQ(memcmp(shot.pixels + ((origin.y + cy) * shot.width + origin.x + cx) * shot.bpp,
                   result.pixels + (cy * result.width + cx) * 3, 3),
            0);
  image_free(&shot);
  image_free(&result);

  key("ctrl+z");
  expect_title(title("out.png", true));
  key("ctrl+s");
  expect_title(title("out.png"));
  HostImage undone = load_image(out);
  EXPECT_TRUE(same_pixels(undone, original)) << "Undo did not bring back the original pixels";
  image_free(&undone);

  key("ctrl+y");
  expect_title(title("out.png", true));
  key("ctrl+s");
  expect_title(title("out.png"));
  EXPECT_TRUE(same_files(out, once)) << "Redo did not bring back the result";

  /* Repeat: the last values, without a dialog, in the same ellipse. */
  std::string copy = scratch_.path("once.png");
  ASSERT_EQ(rename(once.c_str(), copy.c_str()), 0);
  key("ctrl+f");
  expect_title(title("out.png", true));
  key("ctrl+s");
  expect_title(title("out.png"));
  EXPECT_TRUE(same_files(out, command_line(copy, "30,20,170,160")));
  EXPECT_EQ(stored_hex(store()), block_hex(chosen));
  image_free(&original);
}

TEST_F(Viewer, CancelAddsNoUndoStepAndKeepsTheStore) {
  start(input_);
  key("ctrl+a");
  run_with_ok();
  expect_title(title("in.png", true));

  key("shift+ctrl+f");
  std::string dialog = wait_window("^plug_in_tonejolt$");
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(closed_by(dialog, "Escape"));
  EXPECT_EQ(stored_hex(store()), block_hex(chosen));

  /* One undo goes back past the run to the file's own pixels. The window
   * takes keys again only once the cancelled call has ended, which a slow
   * build may not have done yet: the key is pressed until it is taken (a
   * second undo has no step to undo). */
  for (int tries = 0; tries < 100 && wait_window(title("in.png"), 10).empty(); tries++)
    key("ctrl+z");
  expect_title(title("in.png"));
  std::string out = scratch_.path("out.png");
  save_as(out);
  expect_title(title("out.png"));
  EXPECT_TRUE(same_files(out, input_));
}

TEST_F(Viewer, GreyImageHasTheEntryInsensitive) {
  std::string grey = scratch_.path("grey.png");
  save_test_image(grey, IMAGE_GRAY, 200, 160);
  start(grey);
  menu_entry();
  key("shift+ctrl+f");
  EXPECT_TRUE(wait_window("^plug_in_tonejolt$", 50).empty()) << "the plug-in ran on a grey image";
  xdotool("key Escape Escape");
  expect_title(title("grey.png"));
}

TEST_F(Viewer, CrashedPlugInLeavesTheImageAndSaysSo) {
  /* Registers as the real plug-in does, then dies in the call. */
  std::string crashing = scratch_.path("crashing-plug-in");
  write_file(crashing, std::string("#!/bin/sh\n[ \"$3\" = -run ] && kill -SEGV $$\nexec ") +
                           shell_quoted(TONEJOLT_PLUG_IN) + " \"$@\"\n");
  chmod(crashing.c_str(), 0755);
  start(input_, { "--plug-in", crashing });
  key("ctrl+a");
  menu_entry();
  std::string box = wait_window("^Tonejolt$");
  ASSERT_FALSE(box.empty()) << "no message about the crash";
  if (!closed_by(box, "Return")) {
    /* What the screen showed, for whoever reads the failure. */
    std::string shot = "/tmp/tonejolt-viewer-crash-box-" + std::to_string(getpid()) + ".png";
    command_output("timeout 10 import -window root " + shell_quoted(shot));
    ADD_FAILURE() << "Return did not close the message box; the screen is in " << shot
                  << "; the box says: " << xdotool("getwindowname " + box);
    ASSERT_TRUE(closed_by(box, "Escape"));
  }
  key("ctrl+z");
  expect_title(title("in.png"));
  std::string out = scratch_.path("out.png");
  save_as(out);
  EXPECT_TRUE(same_files(out, input_));
}

TEST_F(Viewer, QuitAsksBeforeUnsavedChangesGo) {
  std::string before = read_file(input_);
  start(input_);
  closing_key(window_, "ctrl+q");
  EXPECT_EQ(finish(), 0) << "a window without changes closes at once";

  start(input_);
  key("ctrl+a");
  run_with_ok();
  expect_title(title("in.png", true));
  closing_key(window_, "ctrl+q");
  std::string ask = wait_window("^Unsaved Changes$");
  ASSERT_FALSE(ask.empty()) << "no question before the changes go";
  ASSERT_TRUE(closed_by(ask, "Escape"));
  g_usleep(200000);
  EXPECT_TRUE(running()) << "Cancel closed the window";

  closing_key(window_, "ctrl+q");
  ask = wait_window("^Unsaved Changes$");
  ASSERT_FALSE(ask.empty());
  closing_key(ask, "alt+w");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(read_file(input_), before);
}

} // namespace
