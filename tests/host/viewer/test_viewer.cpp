/* The --view window as a person uses it: the real executable on a private X
 * server, driven by real pointer and key events from xdotool, its files
 * compared pixel for pixel with command-line runs under the same seed. */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/viewer/history.h"
#include "host/viewer/viewer.h"
#include "support/support.h"

namespace {

struct Spot {
  int x, y;
};
/* Filters → Colors → Tonejolt... in the window, at Debian's GTK 2 default
 * theme and fonts; the parameter dialog's OK (a drawable or selection of
 * 128 pixels or more each way). */
const Spot filters_menu = { 263, 13 }, colors_item = { 290, 88 }, tonejolt_item = { 580, 88 };
const Spot dialog_ok = { 152, 408 };

const char seed[] = "TONEJOLT_SEED=5";
const std::vector<gint32> chosen = { 4, 20, 30, 40 };

std::string shell_quoted(const std::string &text) {
  gchar *quoted = g_shell_quote(text.c_str());
  std::string out = quoted;
  g_free(quoted);
  return out;
}

class Viewer : public DisplayTest {
protected:
  void SetUp() override {
    input_ = scratch_.path("in.png");
    save_test_image(input_, IMAGE_RGB, 240, 200);
    write_store(store(), chosen);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, NULL, 0);
    }
  }

  void start(const std::string &image, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = { TONEJOLT_EXE, "--view", "--store", store() };
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(image);
    std::vector<gchar *> argv;
    for (auto &a : args)
      argv.push_back((gchar *)a.c_str());
    argv.push_back(NULL);
    gchar **envp = g_environ_setenv(g_get_environ(), "TONEJOLT_SEED", seed + 14, TRUE);
    GError *error = NULL;
    ASSERT_TRUE(g_spawn_async(NULL, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid_,
                              &error));
    g_strfreev(envp);
    gchar *base = g_path_get_basename(image.c_str());
    window_ = wait_window(title(base));
    g_free(base);
    ASSERT_FALSE(window_.empty()) << "no window appeared";
    xdotool("windowfocus --sync " + window_);
  }

  static std::string title(const std::string &file, bool dirty = false) {
    std::string pattern = dirty ? "^\\*" : "^";
    for (char c : file)
      pattern += c == '.' ? std::string("\\.") : std::string(1, c);
    return pattern + " - Tonejolt$";
  }

  std::string xdotool(const std::string &args) {
    std::string out = command_output("xdotool " + args + " 2>/dev/null");
    while (!out.empty() && isspace((unsigned char)out.back()))
      out.pop_back();
    size_t newline = out.rfind('\n');
    return newline == std::string::npos ? out : out.substr(newline + 1);
  }
  /* The newest visible window whose title matches, once there is one. */
  std::string wait_window(const std::string &pattern, int tries = 500) {
    for (int i = 0; i < tries; i++) {
      std::string found = xdotool("search --onlyvisible --name " + shell_quoted(pattern));
      if (!found.empty())
        return found;
      g_usleep(20000);
    }
    return "";
  }
  bool window_gone(const std::string &id) {
    for (int i = 0; i < 500; i++) {
      if (xdotool("getwindowname " + id).empty())
        return true;
      g_usleep(20000);
    }
    return false;
  }

  void key(const std::string &combo) {
    xdotool("key --window " + window_ + " " + combo);
  }
  /* A key that closes the window it goes to: pressed and released apart,
   * so that the release does not land on a window that is gone. */
  void closing_key(const std::string &window, const std::string &combo) {
    xdotool("windowfocus --sync " + window);
    xdotool("keydown " + combo);
    g_usleep(100000);
    xdotool("keyup " + combo);
  }
  /* Closes window with a key, again while it stays: a window just mapped
   * may not take its first key yet when the machine is busy. */
  bool closed_by(const std::string &window, const std::string &combo) {
    for (int attempt = 0; attempt < 5; attempt++) {
      /* Focus follows the pointer where no window manager gives it. */
      xdotool("mousemove --window " + window + " 5 5");
      closing_key(window, combo);
      for (int i = 0; i < 100; i++) {
        if (xdotool("getwindowname " + window).empty())
          return true;
        g_usleep(20000);
      }
    }
    return false;
  }
  void click(const std::string &window, Spot spot) {
    xdotool("mousemove --window " + window + " " + std::to_string(spot.x) + " " +
            std::to_string(spot.y) + " click --delay 0 1");
  }
  void menu_entry() {
    click(window_, filters_menu);
    g_usleep(200000);
    xdotool("mousemove --window " + window_ + " " + std::to_string(colors_item.x) + " " +
            std::to_string(colors_item.y));
    g_usleep(400000);
    click(window_, tonejolt_item);
  }

  /* The window's pixels. */
  HostImage screenshot() {
    std::string shot = scratch_.path("shot.png");
    command_output("timeout 10 import -window " + window_ + " " + shell_quoted(shot));
    return load_image(shot);
  }
  /* Where the image's pixel 0,0 is in the window: the canvas shows it at
   * 1:1, so its corners are found by their exact colours. */
  Spot image_origin(const HostImage &image) {
    HostImage shot = screenshot();
    auto at = [](const HostImage &i, int x, int y) { return i.pixels + (y * i.width + x) * i.bpp; };
    Spot found = { -1, -1 };
    for (int y = 0; y + image.height <= shot.height && found.x < 0; y++)
      for (int x = 0; x + image.width <= shot.width && found.x < 0; x++) {
        bool same = true;
        for (Spot corner : { Spot{ 0, 0 }, Spot{ 1, 0 }, Spot{ 0, 1 },
                             Spot{ image.width - 1, image.height - 1 } })
          same = same && memcmp(at(shot, x + corner.x, y + corner.y), at(image, corner.x, corner.y),
                                3) == 0;
        if (same)
          found = { x, y };
      }
    image_free(&shot);
    return found;
  }
  void drag(Spot from, Spot to) {
    xdotool("mousemove --window " + window_ + " " + std::to_string(from.x) + " " +
            std::to_string(from.y) + " mousedown 1 mousemove --window " + window_ + " " +
            std::to_string(to.x) + " " + std::to_string(to.y) + " mouseup 1");
  }
  /* Runs the procedure from its menu entry and presses OK in its dialog. */
  void run_with_ok() {
    menu_entry();
    std::string dialog = wait_window("^plug_in_tonejolt$");
    ASSERT_FALSE(dialog.empty()) << "the dialog did not appear";
    click(dialog, dialog_ok);
    ASSERT_TRUE(window_gone(dialog));
  }
  void save_as(const std::string &path) {
    key("shift+ctrl+s");
    std::string chooser = wait_window("^Save Image$");
    ASSERT_FALSE(chooser.empty()) << "no Save As dialog";
    xdotool("windowfocus --sync " + chooser);
    xdotool("key --window " + chooser + " ctrl+a BackSpace");
    xdotool("type --window " + chooser + " --delay 0 " + shell_quoted(path));
    ASSERT_TRUE(closed_by(chooser, "Return"));
  }
  /* Waits for the window's title to match. */
  void expect_title(const std::string &pattern) {
    EXPECT_FALSE(wait_window(pattern).empty()) << "the title never matched " << pattern
                                               << "; it is " << xdotool("getwindowname " + window_);
  }
  int finish() {
    for (int tries = 0; tries < 1000; tries++) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      g_usleep(10000);
    }
    ADD_FAILURE() << "the viewer did not end";
    return -1;
  }
  bool running() {
    return pid_ > 0 && waitpid(pid_, NULL, WNOHANG) == 0;
  }

  /* The command line's run of input with the chosen values, in an ellipse. */
  std::string command_line(const std::string &input, const std::string &ellipse) {
    std::string out = scratch_.path("cli-" + std::to_string(++cli_runs_) + ".png");
    RunResult run = run_tonejolt({ "--quiet", "--store", scratch_.path("cli-store"), "--holdness",
                                   std::to_string(chosen[0]), "--hue", std::to_string(chosen[1]),
                                   "--saturation", std::to_string(chosen[2]), "--value",
                                   std::to_string(chosen[3]), "--ellipse", ellipse, input, out },
                                 { seed });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return out;
  }
  static bool same_files(const std::string &a, const std::string &b) {
    HostImage ia = load_image(a), ib = load_image(b);
    bool same = same_pixels(ia, ib);
    image_free(&ia);
    image_free(&ib);
    return same;
  }

  std::string store() const {
    return scratch_.path("store");
  }

  ScratchDir scratch_;
  std::string input_, window_;
  GPid pid_ = 0;
  int cli_runs_ = 0;
};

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

TEST(ViewerCommandLine, RefusesWhatItCannotShow) {
  std::string missing = "/nonexistent/in.png";
  struct Case {
    std::vector<std::string> args, env;
    std::string says;
  } cases[] = {
    { { "--view", "a.png", "b.png" }, {}, "at most one IMAGE" },
    { { "--view" }, { "DISPLAY=" }, "needs a display" },
  };
  for (const Case &c : cases) {
    RunResult run = run_tonejolt(c.args, c.env);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST(ViewerRegistration, ImageTypesAndMenuPath) {
  struct Case {
    const char *types;
    ImageType type;
    gboolean takes;
  } types[] = {
    { "RGB*", IMAGE_RGB, TRUE },   { "RGB*", IMAGE_RGBA, TRUE },
    { "RGB*", IMAGE_GRAY, FALSE }, { "RGB*", IMAGE_INDEXED, FALSE },
    { "RGB", IMAGE_RGBA, FALSE },  { "RGB*, GRAY*", IMAGE_GRAYA, TRUE },
    { "", IMAGE_RGB, FALSE },
  };
  for (const Case &c : types)
    EXPECT_EQ(viewer_types_match(c.types, c.type), c.takes) << c.types << " " << c.type;
  EXPECT_EQ(viewer_menu_path("<Image>/Filters/Colors/Tonejolt"),
            (std::vector<std::string>{ "Filters", "Colors", "Tonejolt" }));
  EXPECT_TRUE(viewer_menu_path("<Toolbox>/Xtns/Tonejolt").empty());
}

TEST(ViewerHistory, UndoAndRedoGiveBackTheExactPixels) {
  HostImage first = make_test_image(IMAGE_RGB, 9, 7);
  HostImage kept = make_test_image(IMAGE_RGB, 9, 7);
  history_reset(&first);
  guint64 opened = history_state();
  HostImage second = make_image(IMAGE_RGB, 9, 7, [](int x, int, int) { return (guchar)x; });
  std::string error;
  ASSERT_TRUE(history_apply(&second, "Tonejolt", TRUE, &error));
  EXPECT_STREQ(history_undo_label(), "Tonejolt");
  EXPECT_EQ(history_redo_label(), nullptr);
  EXPECT_TRUE(same_pixels(*history_current(), second));
  guint64 applied = history_state();
  EXPECT_NE(applied, opened);

  ASSERT_TRUE(history_undo());
  EXPECT_TRUE(same_pixels(*history_current(), kept));
  EXPECT_EQ(history_state(), opened);
  EXPECT_FALSE(history_undo());
  ASSERT_TRUE(history_redo());
  EXPECT_TRUE(same_pixels(*history_current(), second));
  EXPECT_EQ(history_state(), applied);

  /* A new step after an undo ends the redo list; one without undo ends both. */
  ASSERT_TRUE(history_undo());
  ASSERT_TRUE(history_apply(&second, "Tonejolt", TRUE, &error));
  EXPECT_EQ(history_redo_label(), nullptr);
  ASSERT_TRUE(history_apply(&kept, "Tonejolt", FALSE, &error));
  EXPECT_EQ(history_undo_label(), nullptr);
  EXPECT_TRUE(same_pixels(*history_current(), kept));
  history_reset(NULL);
  EXPECT_EQ(history_current(), nullptr);
  image_free(&second);
  image_free(&kept);
}

} // namespace
