/* Interactive runs end to end, as a user makes them: the real executable
 * on a private X server, driven by real input from xdotool, and closed the
 * way a window manager closes a window. */
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/support.h"

/* Last: Xlib's macros (None, Status, ...) clash with GoogleTest's names. */
#include <X11/Xlib.h>

namespace {

/* Where the dialog's controls sit, in its window, at its natural size with
 * Debian's GTK 2 default theme and fonts (a drawable of 128 pixels or more
 * each way, so the preview is 256 x 128). */
struct Spot {
  int x, y;
};
const Spot holdness_entry = { 245, 63 }, hue_entry = { 245, 102 }, saturation_entry = { 245, 141 },
           value_entry = { 245, 180 };
const Spot saturation_knob = { 138, 150 }, past_saturation_end = { 270, 150 };
const Spot ok_button = { 152, 408 }, cancel_button = { 236, 408 };

class Interactive : public DisplayTest {
protected:
  void SetUp() override {
    input_ = scratch_.path("in.png");
    save_test_image(input_, IMAGE_RGB, 160, 140);
  }

  /* Starts an interactive run and waits for a visible window of ours. */
  void start(const std::string &input = "") {
    std::vector<std::string> args = { TONEJOLT_EXE, "--mode",     "interactive",
                                      "--quiet",    "--store",    store(),
                                      "--trace",    trace_path(), input.empty() ? input_ : input,
                                      output() };
    std::vector<gchar *> argv;
    for (auto &a : args)
      argv.push_back((gchar *)a.c_str());
    argv.push_back(NULL);
    gchar **envp = g_environ_setenv(g_get_environ(), "TONEJOLT_SEED", "99", TRUE);
    GError *error = NULL;
    ASSERT_TRUE(g_spawn_async(NULL, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid_,
                              &error));
    g_strfreev(envp);
    for (int tries = 0; tries < 500 && window_.empty(); tries++) {
      window_ = xdotool("search --onlyvisible --name '^plug_in_tonejolt$'");
      if (window_.empty())
        g_usleep(20000);
    }
    ASSERT_FALSE(window_.empty()) << "no window appeared";
    xdotool("windowfocus --sync " + window_);
  }

  std::string xdotool(const std::string &args) {
    std::string out = command_output("xdotool " + args + " 2>/dev/null");
    while (!out.empty() && isspace((unsigned char)out.back()))
      out.pop_back();
    size_t newline = out.rfind('\n'); /* the newest window, if several */
    return newline == std::string::npos ? out : out.substr(newline + 1);
  }

  void click(Spot spot) {
    xdotool("mousemove --window " + window_ + " " + std::to_string(spot.x) + " " +
            std::to_string(spot.y) + " click --delay 0 1");
  }
  /* Empties the entry at spot, then types text one key at a time. */
  void retype(Spot spot, const std::string &text) {
    click(spot);
    xdotool("key --window " + window_ + " ctrl+a BackSpace");
    if (!text.empty())
      xdotool("type --window " + window_ + " --delay 0 " + text);
  }
  void drag(Spot from, Spot to) {
    xdotool("mousemove --window " + window_ + " " + std::to_string(from.x) + " " +
            std::to_string(from.y) + " mousedown 1 mousemove --window " + window_ + " " +
            std::to_string(to.x) + " " + std::to_string(to.y) + " mouseup 1");
  }
  /* The close a window manager sends: WM_DELETE_WINDOW. */
  void close_window() {
    Display *x = XOpenDisplay(NULL);
    Window target = std::stoul(window_);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = XInternAtom(x, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, target, False, NoEventMask, &event);
    XCloseDisplay(x);
  }

  /* Waits for the run to end; its exit status. */
  int finish() {
    for (int tries = 0; tries < 1000; tries++) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        window_.clear();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      g_usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, NULL, 0);
    window_.clear();
    ADD_FAILURE() << "the run did not end";
    return -1;
  }

  std::vector<nlohmann::json> trace() {
    return read_trace(trace_path());
  }
  size_t redraws() {
    return calls_named(trace(), "gimp_pixel_rgn_get_rect").size();
  }
  /* xdotool returns once its events are sent, not once the run has handled
   * them (much later under the sanitizers): the count once it stops moving. */
  size_t settled_redraws() {
    size_t count = redraws();
    for (int quiet = 0, tries = 0; quiet < 25 && tries < 500; tries++) {
      g_usleep(20000);
      size_t now = redraws();
      quiet = now == count ? quiet + 1 : 0;
      count = now;
    }
    return count;
  }

  std::string stored() {
    return stored_hex(store());
  }
  /* A non-interactive run with the same seed, for comparison. */
  std::string scattered_with(const std::vector<gint32> &values) {
    return ::scattered_with(input_, values, "TONEJOLT_SEED=99");
  }

  std::string store() const {
    return scratch_.path("store");
  }
  std::string output() const {
    return scratch_.path("out.png");
  }
  std::string trace_path() const {
    return scratch_.path("trace");
  }

  ScratchDir scratch_;
  std::string input_, window_;
  GPid pid_ = 0;
};

TEST_F(Interactive, FirstRunOpensOnTheDefaultsAndOkStoresThem) {
  start();
  click(ok_button);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(stored(), block_hex({ 2, 3, 10, 10 }));
  EXPECT_EQ(read_file(output()), scattered_with({ 2, 3, 10, 10 }));
  /* Displays flushed first, then the one store of the 16 bytes. */
  std::vector<std::string> names = call_names(trace());
  auto flush = std::find(names.begin(), names.end(), "gimp_displays_flush");
  auto store_call = std::find(names.begin(), names.end(), "gimp_set_data");
  EXPECT_LT(flush, store_call);
  EXPECT_EQ(calls_named(trace(), "gimp_set_data").size(), 1u);
  EXPECT_EQ(calls_named(trace(), "gimp_set_data")[0]["args"][2], 16);
  EXPECT_EQ(trace().back(), nlohmann::json::parse(R"({"return":[{"type":21,"status":3}]})"));
}

TEST_F(Interactive, TypedAndSlidValuesAreUsedAndKept) {
  start();
  retype(holdness_entry, "5");
  drag(saturation_knob, past_saturation_end);
  retype(value_entry, "77");
  click(ok_button);
  EXPECT_EQ(finish(), 0);
  std::vector<gint32> chosen = { 5, 3, 255, 77 };
  EXPECT_EQ(stored(), block_hex(chosen));
  EXPECT_EQ(read_file(output()), scattered_with(chosen));

  /* The next interactive run opens on them: OK alone keeps them. */
  start();
  click(ok_button);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(stored(), block_hex(chosen));

  RunResult last = run_tonejolt(
      { "--quiet", "--mode", "last-values", "--store", store(), input_, scratch_.path("last.png") },
      { "TONEJOLT_SEED=99" });
  EXPECT_EQ(last.exit_code, 0);
  EXPECT_EQ(read_file(scratch_.path("last.png")), read_file(output()));
}

TEST_F(Interactive, CancelAndCloseKeepEverythingAsItWas) {
  write_store(store(), { 4, 20, 30, 40 });
  std::string before = read_file(store());
  for (bool by_close : { false, true }) {
    start();
    retype(hue_entry, "99");
    if (by_close)
      close_window();
    else
      click(cancel_button);
    EXPECT_EQ(finish(), 1) << (by_close ? "close" : "cancel");
    EXPECT_FALSE(file_exists(output()));
    EXPECT_EQ(read_file(store()), before);
    EXPECT_TRUE(calls_named(trace(), "gimp_drawable_merge_shadow").empty());
    EXPECT_TRUE(calls_named(trace(), "gimp_displays_flush").empty());
  }
  start();
  click(ok_button);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(stored(), block_hex({ 4, 20, 30, 40 }));
}

TEST_F(Interactive, NonRgbDrawableIsRefusedWithAMessage) {
  for (ImageType type : { IMAGE_GRAY, IMAGE_GRAYA }) {
    std::string input = scratch_.path(std::string(image_type_name(type)) + ".png");
    save_test_image(input, type, 160, 140);
    start(input);
    EXPECT_EQ(xdotool("getwindowname " + window_), "plug_in_tonejolt");
    std::string shot = scratch_.path("message.png");
    EXPECT_EQ(system(("import -window " + window_ + " " + shot).c_str()), 0);
    HostImage picture = load_image(shot);
    EXPECT_LT(picture.height, 200) << "the message, not the parameter dialog";
    image_free(&picture);
    xdotool("key --window " + window_ + " Return");
    EXPECT_EQ(finish(), 1) << image_type_name(type);
    EXPECT_FALSE(file_exists(output()));
    EXPECT_FALSE(file_exists(store()));
    /* The parameter dialog and its preview never started. */
    EXPECT_TRUE(calls_named(trace(), "gimp_color_cube").empty());
    EXPECT_EQ(calls_named(trace(), "gimp_drawable_color")[0]["result"], 0);
    EXPECT_EQ(trace().back(), nlohmann::json::parse(R"({"return":[{"type":21,"status":0}]})"));
  }
}

TEST_F(Interactive, EntriesTakeOnlyWhatTheirRowsAllow) {
  start();
  retype(hue_entry, "300");    /* 3 and 30 taken, 300 refused */
  retype(holdness_entry, "9"); /* empty (0) and 9 refused */
  click(value_entry);
  size_t before = settled_redraws();
  xdotool("key --window " + window_ + " End");
  xdotool("type --window " + window_ + " --delay 0 x"); /* still 10 */
  EXPECT_EQ(settled_redraws(), before);
  click(ok_button);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(stored(), block_hex({ 2, 30, 10, 10 }));
}

} // namespace
