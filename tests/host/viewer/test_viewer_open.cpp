/* Opening files in the --view window as a person does: a path typed into
 * Open, a CMYK image converted after a question, a damaged file read after
 * a warning, and the command line's --rgb and --accept-damaged applied to
 * the window's files. */
#include <sys/stat.h>

#include "viewer_window.h"

namespace {

class ViewerOpen : public Viewer {
protected:
  /* Ctrl+O, path typed into the chooser, Return; answers the chooser. */
  std::string open_typed(const std::string &path) {
    key("ctrl+o");
    std::string chooser = wait_window("^Open Image$");
    EXPECT_FALSE(chooser.empty()) << "no Open dialog";
    xdotool("windowfocus --sync " + chooser);
    /* The location entry opened first and given time to take the keys: a
     * first typed key opens it too, and on a busy machine the keys after
     * it came before it was there and were lost. */
    xdotool("key --window " + chooser + " ctrl+l");
    g_usleep(300000);
    xdotool("type --window " + chooser + " --delay 0 " + shell_quoted(path));
    g_usleep(300000);
    closing_key(chooser, "Return");
    return chooser;
  }
  /* A PNG of the test picture cut short in its pixels. */
  std::string damaged_png() {
    std::string whole = read_file(input_), damaged = scratch_.path("damaged.png");
    write_file(damaged, whole.substr(0, whole.size() * 3 / 5));
    return damaged;
  }
  /* A message box or question: a window titled Tonejolt that is not the
   * window itself, once there is one. */
  std::string box() {
    for (int i = 0; i < 500; i++) {
      gchar **ids = g_strsplit(
          command_output("xdotool search --onlyvisible --name '^Tonejolt$' 2>/dev/null").c_str(),
          "\n", -1);
      std::string found;
      for (gchar **id = ids; *id; id++)
        if (**id && window_ != *id)
          found = *id;
      g_strfreev(ids);
      if (!found.empty())
        return found;
      g_usleep(20000);
    }
    return "";
  }
  std::string cmyk_jpeg() {
    std::string cmyk = scratch_.path("cmyk.jpg");
    command_output("convert " + shell_quoted(input_) + " -colorspace CMYK " + shell_quoted(cmyk));
    return cmyk;
  }
  /* Pixels of text: dark ones right of a message box's icon, above its
   * button row. */
  int text_pixels(const std::string &box) {
    std::string shot = scratch_.path("box.png");
    command_output("timeout 10 import -window " + box + " " + shell_quoted(shot));
    HostImage image = load_image(shot);
    int dark = 0;
    for (int y = 8; y < image.height - 50; y++)
      for (int x = 64; x < image.width - 8; x++) {
        const guchar *p = image.pixels + ((size_t)y * image.width + x) * image.bpp;
        dark += p[0] < 96 && p[1] < 96 && p[2] < 96;
      }
    image_free(&image);
    return dark;
  }
};

TEST_F(ViewerOpen, TypedPathOpensAndAFailureSaysWhy) {
  std::string home = scratch_.path("home");
  ASSERT_EQ(g_mkdir_with_parents((home + "/Pictures").c_str(), 0755), 0);
  save_test_image(home + "/Pictures/typed.png", IMAGE_RGB, 200, 150);
  start("", {}, { "HOME=" + home });
  /* The chooser once started in Recently Used, where a typed path named no
   * file and the box that said so was empty. */
  open_typed("~/Pictures/typed.png");
  expect_title(title("typed.png"));

  std::string chooser = open_typed("~/Pictures/missing.png");
  std::string message = box();
  ASSERT_FALSE(message.empty()) << "no message about the missing file";
  EXPECT_GT(window_size(message).x, 200) << "the message box is as narrow as an empty one";
  EXPECT_GT(text_pixels(message), 100) << "the message box holds no text";
  ASSERT_TRUE(closed_by(message, "Return"));
  ASSERT_TRUE(closed_by(chooser, "Escape"));
  expect_title(title("typed.png"));
}

TEST_F(ViewerOpen, CmykIsConvertedAfterAQuestionAndTheFilterRuns) {
  std::string cmyk = cmyk_jpeg();
  start("");
  open_typed(cmyk);
  std::string question = box();
  ASSERT_FALSE(question.empty()) << "no question about the CMYK image";
  ASSERT_TRUE(closed_by(question, "Return"));
  expect_title(title("cmyk.jpg"));
  key("ctrl+a");
  run_with_ok();
  expect_title(title("cmyk.jpg", true));
}

TEST_F(ViewerOpen, DamagedFileOpensOnlyAfterAWarning) {
  std::string damaged = damaged_png();
  spawn(damaged);
  std::string warning = box();
  ASSERT_FALSE(warning.empty()) << "no warning about the damaged file";
  ASSERT_TRUE(closed_by(warning, "Escape"));
  /* Declined: the window opens empty. */
  ASSERT_TRUE(window_gone(warning));
  window_ = wait_window("^Tonejolt$");
  ASSERT_FALSE(window_.empty());
  xdotool("windowfocus --sync " + window_);
  open_typed(damaged);
  warning = box();
  ASSERT_FALSE(warning.empty());
  ASSERT_TRUE(closed_by(warning, "Return"));
  expect_title(title("damaged.png"));
}

TEST_F(ViewerOpen, CommandLineOptionsApplyToTheWindowsFiles) {
  struct Case {
    std::string option, file;
  } cases[] = { { "--rgb", cmyk_jpeg() }, { "--accept-damaged", damaged_png() } };
  for (const Case &c : cases) {
    start(c.file, { c.option });
    EXPECT_TRUE(wait_window("^Tonejolt$", 25).empty()) << c.option << " still asked";
    key("ctrl+a");
    run_with_ok();
    gchar *base = g_path_get_basename(c.file.c_str());
    expect_title(title(base, true));
    g_free(base);
    kill(pid_, SIGKILL);
    waitpid(pid_, NULL, 0);
    pid_ = 0;
  }
}

} // namespace
