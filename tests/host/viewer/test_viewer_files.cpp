/* Naming a file to the --view window as common applications take one: the
 * chooser in the image's folder (else the working one) showing images
 * only, File → Open Recent across runs, a file dropped from another
 * application, and a JPEG saved at a quality asked once. */
#include <set>

#include "viewer_window.h"

namespace {

class ViewerFiles : public Viewer {
protected:
  /* A folder holding the image c.png, the image b.png and, first by name,
   * a file that is none. */
  std::string photos() {
    std::string folder = scratch_.path("photos");
    EXPECT_EQ(g_mkdir_with_parents(folder.c_str(), 0755), 0);
    save_test_image(folder + "/c.png", IMAGE_RGB, 200, 160);
    save_test_image(folder + "/b.png", IMAGE_RGB, 160, 120);
    write_file(folder + "/a-notes.txt", "not an image\n");
    return folder;
  }
  /* Clicks spots one after another, a menu's item after the menu. */
  void menu_walk(const std::vector<Spot> &spots) {
    for (size_t i = 0; i < spots.size(); i++) {
      if (i + 1 < spots.size()) {
        xdotool("mousemove --window " + window_ + " " + std::to_string(spots[i].x) + " " +
                std::to_string(spots[i].y) + (i == 0 ? " click 1" : ""));
        g_usleep(400000);
      } else {
        click(window_, spots[i]);
      }
    }
  }
};

TEST_F(ViewerFiles, OpenStartsInTheImagesFolderAndListsOnlyImages) {
  std::string folder = photos();
  /* The image's folder, then the working one where there is no image:
   * Return takes the first file listed, which is b.png only where the
   * chooser shows that folder with the images alone. */
  struct Case {
    std::string image, cwd;
  } cases[] = { { folder + "/c.png", "" }, { "", folder } };
  for (const Case &c : cases) {
    cwd_ = c.cwd;
    start(c.image);
    std::string chooser;
    for (int tries = 0; tries < 5 && chooser.empty(); tries++) {
      key("ctrl+o");
      chooser = wait_window("^Open Image$", 100);
    }
    ASSERT_FALSE(chooser.empty()) << "no Open dialog";
    ASSERT_TRUE(closed_by(chooser, "Return"));
    expect_title(title("b.png"));
    kill(pid_, SIGKILL);
    waitpid(pid_, NULL, 0);
    pid_ = 0;
  }
}

TEST_F(ViewerFiles, OpenRecentListsTheLastFileSavedAndOpensIt) {
  std::string folder = photos(), out = folder + "/saved.png";
  std::vector<std::string> env = { "XDG_DATA_HOME=" + scratch_.path("data") };
  start(folder + "/b.png", {}, env);
  save_as(out);
  expect_title(title("saved.png"));
  closing_key(window_, "ctrl+q");
  ASSERT_EQ(finish(), 0);

  start("", {}, env);
  /* File, its Open Recent, each of the recent files: the two of the
   * first run, the one opened and the one saved. Both came in the same
   * second, which is all the order GTK keeps, so either may be first. */
  std::set<std::string> opened;
  for (int item : { 0, 1 }) {
    std::string named;
    for (int tries = 0; tries < 3 && named.empty(); tries++) {
      std::string before = xdotool("getwindowname " + window_);
      menu_walk({ { 20, 13 }, { 60, 59 }, { 360, 59 + 22 * item } });
      for (int i = 0; i < 100 && named.empty(); i++, g_usleep(20000)) {
        std::string now = xdotool("getwindowname " + window_);
        if (now != before)
          named = now;
      }
      if (named.empty())
        xdotool("key Escape Escape");
    }
    opened.insert(named);
  }
  EXPECT_EQ(opened, (std::set<std::string>{ "b.png - Tonejolt", "saved.png - Tonejolt" }));
}

TEST_F(ViewerFiles, JpegSaveAsksTheQualityOnceAndWritesIt) {
  std::string jpeg = scratch_.path("in.jpg");
  command_output("convert " + shell_quoted(input_) + " -quality 70 " + shell_quoted(jpeg));
  auto quality = [&]() { return command_output("identify -format %Q " + shell_quoted(jpeg)); };
  ASSERT_EQ(quality(), "70");
  start(jpeg);
  std::string ask;
  for (int tries = 0; tries < 5 && ask.empty(); tries++) {
    key("ctrl+s");
    ask = wait_window("^JPEG Quality$", 100);
  }
  ASSERT_FALSE(ask.empty()) << "no question about the quality";
  xdotool("windowfocus --sync " + ask);
  xdotool("key --window " + ask + " ctrl+a BackSpace");
  xdotool("type --window " + ask + " --delay 0 55");
  ASSERT_TRUE(closed_by(ask, "Return"));
  EXPECT_TRUE(status_says("Saved in.jpg"));
  EXPECT_EQ(quality(), "55");

  /* Asked once a document: the next save writes at once, at 55. */
  key("ctrl+a");
  run_with_ok();
  expect_title(title("in.jpg", true));
  key("ctrl+s");
  expect_title(title("in.jpg"));
  EXPECT_TRUE(wait_window("^JPEG Quality$", 25).empty()) << "the quality was asked again";
  EXPECT_EQ(quality(), "55");
  kill(pid_, SIGKILL);
  waitpid(pid_, NULL, 0);
  pid_ = 0;

  /* A new document offers its file's own quality: taken, the file keeps it. */
  start(jpeg);
  ask = "";
  for (int tries = 0; tries < 5 && ask.empty(); tries++) {
    key("ctrl+s");
    ask = wait_window("^JPEG Quality$", 100);
  }
  ASSERT_FALSE(ask.empty());
  ASSERT_TRUE(closed_by(ask, "Return"));
  EXPECT_TRUE(status_says("Saved in.jpg"));
  EXPECT_EQ(quality(), "55");
}

/* A file dragged from another application's window and dropped on the
 * viewer's opens there: in an empty window (whose hint asks for it) and in
 * place of an image. */
TEST_F(ViewerFiles, AFileDroppedOnTheWindowOpens) {
  std::string folder = photos();
  std::string dropped = folder + "/b.png";
  for (const std::string &image : { std::string(), folder + "/c.png" }) {
    start(image);
    /* Beside the viewer's window, which stands at the screen's top left. */
    GPid source = 0;
    const gchar *argv[] = { TEST_DRAG_SOURCE, "1000", "100", dropped.c_str(), NULL };
    ASSERT_TRUE(g_spawn_async(NULL, (gchar **)argv, NULL, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL,
                              &source, NULL));
    ASSERT_FALSE(wait_window("^Drag Source$").empty()) << "the drag's source did not appear";
    bool opened = false;
    /* Again where a busy machine lost the drag's start. */
    for (int attempt = 0; attempt < 3 && !opened; attempt++) {
      xdotool("mousemove 1080 140 mousedown 1");
      for (int x : { 1060, 1000, 900, 700, 500, 450 }) {
        xdotool("mousemove " + std::to_string(x) + " 300");
        g_usleep(100000);
      }
      xdotool("mouseup 1");
      opened = !wait_window(title("b.png"), 150).empty();
    }
    EXPECT_TRUE(opened) << "the dropped file did not open; the title is "
                        << xdotool("getwindowname " + window_);
    kill(source, SIGKILL);
    waitpid(source, NULL, 0);
    kill(pid_, SIGKILL);
    waitpid(pid_, NULL, 0);
    pid_ = 0;
  }
}

} // namespace
