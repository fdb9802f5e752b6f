/* Runs followed on their stderr: signals during a write or a batch leave
 * nothing behind and start no more, and the progress line fits a narrow
 * terminal. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "batch_fixture.h"
#include "support/support.h"

namespace {

/* ---- Interrupts: a run followed on its stderr ---- */

class Interrupts : public Batch {
protected:
  /* Large enough that its WebP takes a while to write, the temporary file
   * in sight for long. */
  static std::string big() {
    return big_test_png(4000);
  }
};

TEST_F(Interrupts, SignalsDuringTheWriteLeaveNothingBehind) {
  for (int signal_number : { SIGINT, SIGTERM, SIGHUP }) {
    std::string folder = scratch_.path(std::string("sig") + sigabbrev_np(signal_number));
    mkdir(folder.c_str(), 0777);
    /* WebP: a PNG is made during the call, and goes out too soon to be
     * caught at it. */
    std::string out = folder + "/out.webp";
    write_file(out, "the old file");
    Running run({ "--quiet", "--store", scratch_.path("store"), big(), out });
    /* The call has answered when its time is said; the write comes next. */
    ASSERT_TRUE(run.wait_for("tonejolt: call ")) << run.said();
    ASSERT_TRUE(write_begins_in(folder)) << run.said();
    int status = run.end_with(signal_number);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << sigabbrev_np(signal_number) << ": " << status << " " << run.said();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{ "out.webp" });
    EXPECT_EQ(read_file(out), "the old file");
  }
}

TEST_F(Interrupts, ABatchStopsItsFilesAndStartsNoMore) {
  std::vector<std::string> inputs;
  for (const char *name : { "b1.png", "b2.png", "b3.png", "b4.png" }) {
    inputs.push_back(scratch_.path(name));
    ASSERT_EQ(link(big().c_str(), inputs.back().c_str()), 0);
  }
  std::string small = input("small.png");
  for (int signal_number : { SIGINT, SIGTERM }) {
    std::string folder = scratch_.path(std::string("out") + sigabbrev_np(signal_number));
    /* WebP, slow enough to be caught writing. */
    std::vector<std::string> args = { "--quiet", "--store", scratch_.path("store"),
                                      "-j",      "2",       "--format",
                                      "webp",    "-o",      folder,
                                      small };
    args.insert(args.end(), inputs.begin(), inputs.end());
    Running run(args);
    ASSERT_TRUE(run.wait_for("tonejolt: call ")) << run.said();
    ASSERT_TRUE(write_begins_in(folder)) << run.said();
    int status = run.end_with(signal_number);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << run.said();
    EXPECT_NE(run.said().find("interrupted; "), std::string::npos) << run.said();
    EXPECT_NE(run.said().find("not started: "), std::string::npos) << run.said();
    std::vector<std::string> left = names_in(folder);
    EXPECT_FALSE(has_hidden(left)) << run.said();
    EXPECT_LT(left.size(), inputs.size());
    /* What was written is whole. */
    for (const std::string &name : left) {
      HostImage out = load_image(folder + "/" + name);
      EXPECT_GT(out.width, 0) << name;
      image_free(&out);
    }
  }
}

/* ---- The progress line on a terminal ---- */

TEST_F(Interrupts, ProgressFitsANarrowTerminal) {
  if (system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "tmux is not installed";
  std::string socket = scratch_.path("tmux");
  std::string tmux = "tmux -S '" + socket + "' ";
  std::string photo = scratch_.path("a_photo_with_a_long_name.png");
  ASSERT_EQ(link(big().c_str(), photo.c_str()), 0);
  std::string exe = std::string("'") + TONEJOLT_EXE + "' --store store ";
  std::string command = "cd '" + scratch_.path("") + "' && unset TONEJOLT_TIMING && " + exe +
                        photo + " out.png && " + exe + "-o batch " + photo + " " + input("a.png") +
                        " " + input("b.png") + "; echo DONE";
  ASSERT_EQ(system((tmux + "new-session -d -x 40 -y 10 \"" + command + "; sleep 60\"").c_str()), 0);
  std::vector<std::string> seen;
  std::string screen;
  for (int tries = 0; tries < 3000 && screen.find("DONE") == std::string::npos; tries++) {
    /* Joined, so that a line the terminal wrapped reads as one. */
    screen = command_output(tmux + "capture-pane -p -J -S -");
    seen.push_back(screen);
    usleep(5000);
  }
  system((tmux + "kill-server").c_str());
  ASSERT_NE(screen.find("DONE"), std::string::npos) << screen;

  bool single = false, batch = false;
  for (const std::string &shot : seen) {
    std::istringstream lines(shot);
    std::string line;
    while (std::getline(lines, line)) {
      while (!line.empty() && line.back() == ' ')
        line.pop_back();
      EXPECT_LT(g_utf8_strlen(line.c_str(), -1), 40) << "[" << line << "]";
      single = single || (line.find("name.png: ") != std::string::npos &&
                          line.find("%") != std::string::npos);
      batch = batch || line.find(" of 3 done") != std::string::npos;
    }
  }
  EXPECT_TRUE(single);
  EXPECT_TRUE(batch);
  /* At the end only the batch's summary and the echo: the line is gone. */
  std::istringstream lines(screen);
  std::string line;
  std::vector<std::string> left;
  while (std::getline(lines, line))
    if (line.find_first_not_of(' ') != std::string::npos)
      left.push_back(line);
  EXPECT_EQ(left.size(), 2u) << screen;
}

} // namespace
