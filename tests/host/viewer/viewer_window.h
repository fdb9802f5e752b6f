/* The viewer's tests' window: the real executable on the suite's private
 * X server, found by its title and driven by real pointer and key events
 * from xdotool, its pixels read from screenshots, its status line compared
 * with the same words drawn by GTK in the test's own window. */
#ifndef TONEJOLT_TESTS_HOST_VIEWER_VIEWER_WINDOW_H
#define TONEJOLT_TESTS_HOST_VIEWER_VIEWER_WINDOW_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "support/support.h"

struct Spot {
  int x, y;
};
/* Filters → Colors → Tonejolt... in the window, at Debian's GTK 2 default
 * theme and fonts; the parameter dialog's OK (a drawable or selection of
 * 128 pixels or more each way). */
inline const Spot filters_menu = { 263, 13 }, colors_item = { 290, 88 },
                  tonejolt_item = { 580, 88 };
inline const Spot dialog_ok = { 152, 408 };

inline const char seed[] = "TONEJOLT_SEED=5";
inline const std::vector<gint32> chosen = { 4, 20, 30, 40 };

inline std::string shell_quoted(const std::string &text) {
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

  /* Starts the viewer on image ("" for none) with extra options and the
   * environment's entries "NAME=value" added, without waiting. */
  void spawn(const std::string &image, const std::vector<std::string> &extra = {},
             const std::vector<std::string> &env = {}) {
    std::vector<std::string> args = { TONEJOLT_EXE, "--view", "--store", store() };
    args.insert(args.end(), extra.begin(), extra.end());
    if (!image.empty())
      args.push_back(image);
    std::vector<gchar *> argv;
    for (auto &a : args)
      argv.push_back((gchar *)a.c_str());
    argv.push_back(NULL);
    gchar **envp = g_environ_setenv(g_get_environ(), "TONEJOLT_SEED", seed + 14, TRUE);
    for (const std::string &entry : env) {
      size_t equals = entry.find('=');
      envp = g_environ_setenv(envp, entry.substr(0, equals).c_str(),
                              entry.substr(equals + 1).c_str(), TRUE);
    }
    GError *error = NULL;
    ASSERT_TRUE(g_spawn_async(cwd_.empty() ? NULL : cwd_.c_str(), argv.data(), envp,
                              G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid_, &error));
    g_strfreev(envp);
  }
  /* spawn, then waits for the window with image's name in its title. */
  void start(const std::string &image, const std::vector<std::string> &extra = {},
             const std::vector<std::string> &env = {}) {
    spawn(image, extra, env);
    gchar *base = g_path_get_basename(image.c_str());
    window_ = wait_window(image.empty() ? "^Tonejolt$" : title(base));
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
  /* Where the image's pixel 0,0 is in the window, shown at a whole zoom
   * (screen pixels an image pixel): found by its corners' exact colours. */
  Spot image_origin(const HostImage &image, int zoom = 1) {
    HostImage shot = screenshot();
    auto at = [](const HostImage &i, int x, int y) { return i.pixels + (y * i.width + x) * i.bpp; };
    Spot found = { -1, -1 };
    for (int y = 0; y + image.height * zoom <= shot.height && found.x < 0; y++)
      for (int x = 0; x + image.width * zoom <= shot.width && found.x < 0; x++) {
        bool same = true;
        for (Spot corner : { Spot{ 0, 0 }, Spot{ 1, 0 }, Spot{ 0, 1 },
                             Spot{ image.width - 1, image.height - 1 } })
          for (int d = 0; d < zoom && same; d++)
            same = memcmp(at(shot, x + corner.x * zoom + d, y + corner.y * zoom + d),
                          at(image, corner.x, corner.y), 3) == 0;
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
    /* The name's completion settles before Return, on a busy machine too. */
    g_usleep(300000);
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

  /* The window's size, from X. */
  Spot window_size(const std::string &window) {
    std::string shape = command_output("xwininfo -id " + window + " 2>/dev/null");
    Spot size = { -1, -1 };
    size_t w = shape.find("Width: "), h = shape.find("Height: ");
    if (w != std::string::npos && h != std::string::npos)
      size = { atoi(shape.c_str() + w + 7), atoi(shape.c_str() + h + 8) };
    return size;
  }

  /* GTK in the test's own process, on the suite's X server. */
  static void gtk_here() {
    static bool started = gtk_init_check(NULL, NULL);
    ASSERT_TRUE(started);
    GdkDisplay *shown = gdk_display_get_default();
    if (strcmp(gdk_display_get_name(shown), g_getenv("DISPLAY")) != 0) {
      GdkDisplay *ours = gdk_display_open(g_getenv("DISPLAY"));
      ASSERT_NE(ours, nullptr);
      gdk_display_manager_set_default_display(gdk_display_manager_get(), ours);
    }
  }
  static void pump() {
    while (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
  }
  /* The pixels of a screenshot of the X window id, cut to where they
   * differ from its first pixel (the theme's background): text as GTK
   * draws it. */
  HostImage inked(const std::string &id) {
    std::string shot = scratch_.path("words.png");
    command_output("timeout 10 import -window " + id + " " + shell_quoted(shot));
    HostImage all = load_image(shot);
    int left = all.width, top = all.height, right = -1, bottom = -1;
    for (int y = 0; y < all.height; y++)
      for (int x = 0; x < all.width; x++)
        if (memcmp(all.pixels + ((size_t)y * all.width + x) * 3, all.pixels, 3) != 0) {
          left = MIN(left, x), right = MAX(right, x);
          top = MIN(top, y), bottom = MAX(bottom, y);
        }
    HostImage ink = make_image(
        IMAGE_RGB, MAX(right - left + 1, 1), MAX(bottom - top + 1, 1), [&](int x, int y, int c) {
          return all.pixels[((size_t)(y + top) * all.width + x + left) * 3 + c];
        });
    image_free(&all);
    return ink;
  }
  /* The words as a label of the window's status line draws them. */
  HostImage words(const std::string &text) {
    gtk_here();
    GtkWidget *popup = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_container_add(GTK_CONTAINER(popup), gtk_label_new(text.c_str()));
    gtk_container_set_border_width(GTK_CONTAINER(popup), 4);
    gtk_window_move(GTK_WINDOW(popup), 920, 900);
    gtk_widget_show_all(popup);
    for (int i = 0; i < 100 && !gtk_widget_get_mapped(popup); i++) {
      pump();
      g_usleep(10000);
    }
    gdk_window_process_all_updates();
    gdk_display_sync(gdk_display_get_default());
    HostImage ink = inked(std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(popup))));
    gtk_widget_destroy(popup);
    pump();
    return ink;
  }
  /* Whether the window's bottom rows hold ink exactly. */
  bool shown(const HostImage &ink) {
    HostImage shot = screenshot();
    bool found = false;
    for (int y = MAX(0, shot.height - 40); y + ink.height <= shot.height && !found; y++)
      for (int x = 0; x + ink.width <= shot.width && !found; x++) {
        bool same = true;
        for (int row = 0; row < ink.height && same; row++)
          same = memcmp(shot.pixels + ((size_t)(y + row) * shot.width + x) * 3,
                        ink.pixels + (size_t)row * ink.width * 3, (size_t)ink.width * 3) == 0;
        found = same;
      }
    image_free(&shot);
    return found;
  }
  /* Whether the status line comes to say text (its start, where the rest
   * cannot be known), within ten seconds. */
  bool status_says(const std::string &text) {
    HostImage ink = words(text);
    bool found = false;
    for (int tries = 0; tries < 100 && !found; tries++) {
      found = shown(ink);
      if (!found)
        g_usleep(100000);
    }
    image_free(&ink);
    return found;
  }

  ScratchDir scratch_;
  std::string cwd_; /* the viewer's working folder; "" the test's */
  std::string input_, window_;
  GPid pid_ = 0;
  int cli_runs_ = 0;
};

#endif
