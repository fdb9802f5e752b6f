/* The notices and the progress line as the person at the terminal sees
 * them: warnings that --quiet silences, and the line on a real terminal (a
 * pty) from its first percentage to 100, dumb, narrow or interrupted. */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "support/support.h"

namespace {

/* What a run on a terminal of its own wrote there, and how it ended. */
struct PtyResult {
  std::string screen; /* every byte, as the terminal got them */
  int status;         /* as waitpid answers it */
};

/* One of pid's threads other than its first, waited for a little while
 * none has started; 0 when none came. */
pid_t other_thread(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int tries = 0; tries < 2000; tries++) {
    if (GDir *dir = g_dir_open(tasks.c_str(), 0, NULL)) {
      pid_t found = 0;
      while (const char *name = g_dir_read_name(dir))
        if (atoi(name) != pid)
          found = atoi(name);
      g_dir_close(dir);
      if (found)
        return found;
    }
    usleep(1000);
  }
  return 0;
}

/* Runs tonejolt with args on a pty of columns, TERM set to term; once the
 * terminal shows signal_after (when not empty), sends the host signal: to
 * the process, or to one of its threads other than the first, as the
 * kernel may choose. The terminal is read to its end: every process that
 * holds it, the plug-in's included, has ended. */
PtyResult pty_run(const std::vector<std::string> &args, const std::string &term, int columns,
                  const std::string &signal_after = "", int signal_number = 0,
                  bool to_other_thread = false) {
  std::vector<std::string> argv_text = { TONEJOLT_EXE };
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &arg : argv_text)
    argv.push_back(&arg[0]);
  argv.push_back(NULL);
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = (unsigned short)columns;
  int master = -1;
  pid_t pid = forkpty(&master, NULL, NULL, &size);
  if (pid == 0) {
    setenv("TERM", term.c_str(), 1);
    unsetenv("TONEJOLT_TIMING");
    unsetenv("TONEJOLT_SEED");
    execv(argv[0], argv.data());
    _exit(127);
  }
  PtyResult result = { "", -1 };
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << g_strerror(errno);
    return result;
  }
  gboolean sent = signal_after.empty();
  char buffer[4096];
  for (;;) {
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    /* EIO once the last holder of the terminal has closed it. */
    if (got <= 0)
      break;
    result.screen.append(buffer, got);
    if (!sent && result.screen.find(signal_after) != std::string::npos) {
      pid_t thread = to_other_thread ? other_thread(pid) : 0;
      if (to_other_thread && !thread)
        ADD_FAILURE() << "no thread but the first to send the signal to";
      if (thread)
        syscall(SYS_tgkill, pid, thread, signal_number);
      else
        kill(pid, signal_number);
      sent = TRUE;
    }
  }
  close(master);
  waitpid(pid, &result.status, 0);
  /* In the sanitizer build, a plug-in killed with its host while its
   * exit-time leak check runs has that check's tracer say so here, in a
   * line of its own: the runtime's words, not the plug-in's. */
  result.screen = std::regex_replace(
      result.screen,
      std::regex("==([^=\r\n]+==)?[0-9]+==Unable to get registers from thread [0-9]+\\.\r?\n"), "");
  return result;
}

/* The lines the terminal was drawn with: each stretch between carriage
 * returns and newlines, its escape sequences taken out, blank ones left out. */
std::vector<std::string> drawn_lines(const std::string &screen) {
  std::string plain = std::regex_replace(screen, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
  std::vector<std::string> lines;
  std::string line;
  for (char c : plain + "\n") {
    if (c != '\r' && c != '\n') {
      line += c;
    } else if (!line.empty()) {
      lines.push_back(line);
      line.clear();
    }
  }
  return lines;
}

/* The percentages drawn, in order. */
std::vector<int> percentages(const std::string &screen) {
  std::vector<int> found;
  std::regex percent("([0-9]+)%");
  for (const std::string &line : drawn_lines(screen))
    for (std::sregex_iterator at(line.begin(), line.end(), percent), end; at != end; ++at)
      found.push_back(std::stoi((*at)[1]));
  return found;
}

class Promises : public ::testing::Test {
protected:
  /* A run long enough that a signal sent at the first sight of the line
   * lands before it ends. */
  static std::string big() {
    return big_test_png(3000);
  }

  /* A small JPEG with a comment (which WebP has no place for), and a
   * 16-bit PNG, made by ImageMagick. */
  std::string commented() {
    return made("c.jpg", "convert -size 48x32 gradient:red-blue -set comment 'a note' ");
  }
  std::string sixteen_bit() {
    return made("d16.png", "convert -size 48x32 gradient:red-blue -depth 16 ");
  }
  std::string made(const std::string &name, const std::string &command) {
    std::string path = scratch_.path(name);
    if (!file_exists(path)) {
      EXPECT_EQ(system((command + "'" + path + "'").c_str()), 0) << command;
    }
    return path;
  }
  ScratchDir scratch_;
};

/* ---- Notices: warnings that --quiet silences ---- */

TEST_F(Promises, NoticesAreWarningsThatQuietSilences) {
  std::string out = scratch_.path("out"), missing = scratch_.path("missing.png");
  struct Case {
    std::string name;
    std::vector<std::string> args; /* after --store */
    int exit_code;
    std::string said;              /* a pattern for the whole of stderr */
    std::vector<std::string> left; /* files that must be there afterwards */
  } cases[] = {
    { "single",
      { commented(), out + ".webp" },
      0,
      "tonejolt: " + out + ".webp written without text comments \\(webp has no place for it\\)\n",
      { out + ".webp" } },
    { "single, quiet", { "--quiet", commented(), out + "q.webp" }, 0, "", { out + "q.webp" } },
    { "16 bits",
      { sixteen_bit(), out + "16.png" },
      0,
      "tonejolt: " + sixteen_bit() + ": 16-bit image reduced to 8 bits per channel\n",
      { out + "16.png" } },
    { "quiet 16", { "--quiet", sixteen_bit(), out + "q16.png" }, 0, "", { out + "q16.png" } },
    { "batch",
      { "--format", "webp", "-o", out + "b", commented(), sixteen_bit() },
      0,
      "(tonejolt: [^\n]*(written without text comments|16-bit image reduced)[^\n]*\n){2}"
      "tonejolt: 2 of 2 written to " +
          out + "b\n",
      { out + "b/c.webp", out + "b/d16.webp" } },
    { "batch, quiet",
      { "--quiet", "--format", "webp", "-o", out + "bq", commented(), sixteen_bit() },
      0,
      "",
      { out + "bq/c.webp", out + "bq/d16.webp" } },
    { "batch, quiet, one failing",
      { "--quiet", "-o", out + "bf", commented(), missing },
      2,
      "tonejolt: [^\n]*missing\\.png[^\n]*\ntonejolt: 1 of 2 written to " + out +
          "bf; failed: " + missing + " \\(exit 2\\)\n",
      { out + "bf/c.jpg" } },
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = { "--store", scratch_.path("store") };
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = run_tonejolt(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.said))) << c.name << ": " << result.err;
    for (const std::string &path : c.left)
      EXPECT_TRUE(file_exists(path)) << c.name << ": " << path;
  }
}

/* ---- The progress line on a terminal ---- */

TEST_F(Promises, TheProgressLineOnATerminal) {
  std::string photo = scratch_.path("a_photo_with_a_long_name.png");
  ASSERT_EQ(link(big().c_str(), photo.c_str()), 0);
  struct Case {
    std::string name, term;
    int columns;
  } cases[] = {
    { "wide", "xterm", 100 },
    { "narrow", "xterm", 30 },
    { "dumb", "dumb", 100 },
  };
  for (const Case &c : cases) {
    std::string out = scratch_.path(c.name + ".png");
    PtyResult run = pty_run({ "--store", scratch_.path("store"), photo, out }, c.term, c.columns);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.name << run.screen;
    EXPECT_TRUE(file_exists(out)) << c.name;
    std::vector<std::string> lines = drawn_lines(run.screen);
    ASSERT_FALSE(lines.empty()) << c.name;
    if (c.term == "dumb") {
      /* A plain line a stage, nothing drawn over. */
      EXPECT_EQ(run.screen.find('\x1b'), std::string::npos) << run.screen;
      EXPECT_EQ(lines,
                (std::vector<std::string>{ "a_photo_with_a_long_name.png: reading",
                                           "a_photo_with_a_long_name.png: calling the plug-in",
                                           "a_photo_with_a_long_name.png: scattering...",
                                           "a_photo_with_a_long_name.png: writing" }))
          << run.screen;
      continue;
    }
    /* From nothing to the end, never back, and gone at the end. */
    std::vector<int> seen = percentages(run.screen);
    ASSERT_FALSE(seen.empty()) << run.screen;
    EXPECT_EQ(seen.front(), 0) << run.screen;
    EXPECT_EQ(seen.back(), 100) << run.screen;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << run.screen;
    EXPECT_EQ(run.screen.substr(run.screen.size() - 4), "\r\x1b[K") << run.screen;
    for (const std::string &line : lines) {
      /* The plug-in's words without its own name before them. */
      EXPECT_EQ(line.find("tonejolt: "), std::string::npos) << line;
      EXPECT_LT(g_utf8_strlen(line.c_str(), -1), c.columns) << line;
      /* Cut, the name keeps its start and its end, and the percentage stays. */
      EXPECT_EQ(line.rfind("a_photo", 0), 0u) << line;
      EXPECT_NE(line.find("name.png: "), std::string::npos) << line;
      EXPECT_TRUE(std::regex_search(line, std::regex("[0-9]+%$"))) << line;
    }
  }
}

/* The line moves as the work does: rows still decoding while the pass
 * runs on them fill the reading's share as they come (no jump at the
 * pass's start), the pages' passes follow one another (never back to a
 * page's start), and libvips's savers say how far they have come. */
TEST_F(Promises, TheLineMovesAsTheWorkDoes) {
  std::string pages = made("pages.tif", "convert -size 1500x1000 gradient:red-blue "
                                        "gradient:blue-green gradient:green-red ");
  struct Case {
    std::string name, input, output;
    size_t writing_seen; /* percentages drawn while writing, at least */
  } cases[] = {
    { "streamed", big(), "o.png", 1 },
    { "pages", pages, "o3.tif", 2 },
    { "libvips's TIFF", big(), "o.tif", 5 },
  };
  for (const Case &c : cases) {
    PtyResult run = pty_run({ "--store", scratch_.path("store"), c.input, scratch_.path(c.output) },
                            "xterm", 120);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.name << run.screen;
    std::vector<int> seen = percentages(run.screen);
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << c.name << run.screen;
    int step = 0;
    for (size_t i = 1; i < seen.size(); i++)
      step = std::max(step, seen[i] - seen[i - 1]);
    EXPECT_LE(step, 20) << c.name << ": the line jumped" << run.screen;
    std::set<int> writing;
    for (const std::string &line : drawn_lines(run.screen))
      if (line.find(": writing") != std::string::npos)
        writing.insert(percentages(line).back());
    EXPECT_GE(writing.size(), c.writing_seen) << c.name << run.screen;
  }
  /* A batch's line names the files at work: one written is gone from it,
   * though its process has yet to end. */
  PtyResult batch = pty_run({ "--store", scratch_.path("store"), "-j", "2", "-o",
                              scratch_.path("batch"), big(), pages, commented() },
                            "xterm", 200);
  ASSERT_TRUE(WIFEXITED(batch.status) && WEXITSTATUS(batch.status) == 0) << batch.screen;
  for (const std::string &line : drawn_lines(batch.screen))
    EXPECT_EQ(line.find("100%"), std::string::npos) << line;
}

TEST_F(Promises, ASignalEndsTheLineWithInterrupted) {
  struct Case {
    int signal_number;
    std::string after; /* what the terminal shows when the signal is sent */
    bool to_other_thread;
  } cases[] = {
    { SIGINT, "reading", false },
    { SIGTERM, "scattering", false },
    { SIGHUP, "writing", false },
    /* Taken by a decoding or encoding thread, while the one that draws
     * the line goes on. */
    { SIGINT, "calling the plug-in", true },
    { SIGTERM, "writing", true },
  };
  for (const Case &c : cases) {
    std::string name = std::string(sigabbrev_np(c.signal_number)) +
                       (c.to_other_thread ? " to another thread" : "");
    std::string folder = scratch_.path(name);
    mkdir(folder.c_str(), 0777);
    /* WebP: a writer slow enough to be caught at it. */
    PtyResult run = pty_run({ "--store", scratch_.path("store"), big(), folder + "/out.webp" },
                            "xterm", 100, c.after, c.signal_number, c.to_other_thread);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.signal_number)
        << name << ": " << run.status << run.screen;
    /* The line taken away, one line said in its place, and nothing after:
     * the plug-in, ended with its host, does not speak. */
    EXPECT_TRUE(std::regex_search(
        run.screen, std::regex("\r\x1b\\[Ktonejolt: big\\.png: interrupted at [0-9]+%\r\n$")))
        << name << ": " << run.screen;
    EXPECT_EQ(run.screen.find("lost the host"), std::string::npos) << name << run.screen;
    EXPECT_FALSE(file_exists(folder + "/out.webp")) << name;
  }
}

} // namespace
