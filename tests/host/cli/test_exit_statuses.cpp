/* The command line's promises on exit statuses, ranges, standard output,
 * the trace and the registration: each case a shell command, the status it
 * must end with, its message and what it must leave on disk. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "support/support.h"

namespace {

std::string quoted(const std::string &text) {
  return "'" + text + "'";
}

/* The lines of text, carriage returns (a terminal's) taken away. */
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (!line.empty())
      lines.push_back(line);
  }
  return lines;
}

struct Promise {
  std::string command; /* run by bash in the scratch folder */
  int status;
  size_t lines;          /* of messages: on stderr, or on the terminal for script(1) */
  const char *says = ""; /* the last line, as a regular expression; "" for any */
  /* In the scratch folder afterwards. */
  std::vector<std::string> absent = {}, present = {};
};

class Promises : public ::testing::Test {
protected:
  void SetUp() override {
    /* Readable by the ordinary user the permission cases run as. */
    chmod(scratch_.path("").c_str(), 0755);
    save_test_image(scratch_.path("in.png"), IMAGE_RGB, 40, 30);
    save_test_image(scratch_.path("big.png"), IMAGE_RGB, 600, 600);
    save_test_image(scratch_.path("grey.png"), IMAGE_GRAY, 8, 8);
    write_file(scratch_.path("bad.png"), "not a picture\n");
    mkdir(scratch_.path("closed").c_str(), 0555);
    mkdir(scratch_.path("open").c_str(), 0777);
    chmod(scratch_.path("open").c_str(), 0777);
    /* A folder the user may write, holding one OUTPUT the user may not. */
    mkdir(scratch_.path("mixed").c_str(), 0777);
    chmod(scratch_.path("mixed").c_str(), 0777);
    write_file(scratch_.path("mixed/in.png"), "kept\n");
    chmod(scratch_.path("mixed/in.png").c_str(), 0444);
  }
  /* Runs each case; on the terminal ones, the messages are on stdout. */
  void check(const std::vector<Promise> &promises) {
    for (const Promise &p : promises) {
      std::string command = "cd " + quoted(scratch_.path("")) + " && " + p.command;
      RunResult result = run_command(command);
      bool on_terminal = p.command.rfind("script ", 0) == 0;
      std::vector<std::string> said = lines_of(on_terminal ? result.out : result.err);
      EXPECT_EQ(result.exit_code, p.status) << p.command << "\n" << result.err << result.out;
      EXPECT_EQ(said.size(), p.lines) << p.command << "\n" << result.err;
      if (*p.says && !said.empty()) {
        EXPECT_TRUE(std::regex_search(said.back(), std::regex(p.says)))
            << p.command << "\n"
            << said.back() << "\nwanted: " << p.says;
      }
      for (const std::string &name : p.absent)
        EXPECT_FALSE(file_exists(scratch_.path(name))) << p.command << ": " << name << " left";
      for (const std::string &name : p.present)
        EXPECT_TRUE(file_exists(scratch_.path(name))) << p.command << ": no " << name;
    }
  }
  RunResult run_command(const std::string &command) {
    const gchar *argv[] = { "bash", "-c", command.c_str(), NULL };
    RunResult result = { -1, "", "" };
    gchar *out = NULL, *err = NULL;
    gint status = 0;
    if (g_spawn_sync(NULL, (gchar **)argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &out, &err,
                     &status, NULL)) {
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      result.out = out;
      result.err = err;
    }
    g_free(out);
    g_free(err);
    return result;
  }
  ScratchDir scratch_;
  /* The host, with a store of the test's own in a folder anyone may write. */
  const std::string tonejolt = quoted(TONEJOLT_EXE) + " --quiet --store open/store";
  const std::string as_user = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
};

TEST_F(Promises, OptionsAreCheckedAgainstTheirRangesUpFront) {
  const std::string &t = tonejolt;
  check({
      { t + " --quality 0 in.png out.jpg",
        2,
        1,
        "^tonejolt: --quality is 1 to 100, not 0$",
        { "out.jpg" } },
      { t + " --quality 101 in.png out.jpg",
        2,
        1,
        "--quality is 1 to 100, not 101$",
        { "out.jpg" } },
      { t + " --quality 1 in.png out.jpg", 0, 0, "", {}, { "out.jpg" } },
      { t + " -j 0 -o many in.png", 2, 1, "^tonejolt: -j is 1 or more, not 0$", { "many" } },
      { t + " --timeout 0 in.png out.png",
        2,
        1,
        "--timeout is 1 or more seconds, not 0$",
        { "out.png" } },
      { t + " --timeout -1 in.png out.png",
        2,
        1,
        "--timeout is 1 or more seconds, not -1$",
        { "out.png" } },
      { t + " --query extra", 2, 1, "^tonejolt: --query takes no INPUT or OUTPUT, not \"extra\"$" },
      { t + " --version extra", 2, 1, "--version takes no INPUT or OUTPUT" },
      { t + " --format xyz -o many in.png grey.png",
        2,
        1,
        "^tonejolt: unknown format \"xyz\"; the formats written are png, jpg, ",
        { "many" } },
      { t + " --plug-in ./none in.png out.png",
        2,
        1,
        "cannot start the plug-in ./none",
        { "out.png" } },
  });
}

TEST_F(Promises, EachFailureHasTheStatusTheTableGives) {
  const std::string &t = tonejolt;
  ASSERT_EQ(system(("convert " + scratch_.path("in.png") + " -colorspace CMYK " +
                    scratch_.path("cmyk.jpg"))
                       .c_str()),
            0);
  check({
      { t + " grey.png out.png", 1, 1, "grey.png is a grey image", { "out.png" } },
      { t + " cmyk.jpg out.png", 1, 1, "cmyk.jpg is a CMYK image.*--rgb", { "out.png" } },
      { t + " bad.png out.png", 2, 1, "bad.png is not an image", { "out.png" } },
      { t + " --format png in.png - > /dev/full", 3, 1,
        "^tonejolt: standard output: not written: No space left on device$" },
      { as_user + t + " in.png closed/out.png",
        3,
        1,
        "^tonejolt: closed/out.png: cannot make a file in its folder closed: Permission denied$",
        { "closed/out.png" } },
      /* A batch answers the highest of its files' statuses, and names them. */
      { as_user + t + " -o mixed in.png grey.png bad.png", 3, 4,
        "^tonejolt: 0 of 3 written to mixed; failed: in.png \\(exit 3\\), grey.png \\(exit "
        "1\\), bad.png \\(exit 2\\)$" },
      /* Not one file written: the folder made for them is not left. */
      { t + " -o new/deep bad.png missing.png",
        2,
        3,
        "0 of 2 written to new/deep; failed: bad.png \\(exit 2\\), missing.png \\(exit 2\\)$",
        { "new" } },
      { t + " -o made bad.png in.png",
        2,
        2,
        "1 of 2 written to made; failed: bad.png",
        {},
        { "made/in.png" } },
  });
}

TEST_F(Promises, ImageDataGoesToATerminalOnlyWhenForced) {
  const std::string t = quoted(TONEJOLT_EXE) + " --quiet --store open/store";
  check({
      { "script -qec \"" + t + " --format png in.png -\" /dev/null", 2, 1,
        "^tonejolt: standard output is a terminal: image data is not written to one \\(use "
        "--force\\)$" },
      /* The reader of the pipe left after 16 bytes: nothing to say, but the
       * file was not written whole. */
      { t + " --format ppm big.png - | head -c 16 > /dev/null; exit ${PIPESTATUS[0]}", 3, 0, "" },
  });
  RunResult forced = run_command("cd " + quoted(scratch_.path("")) + " && script -qec \"" + t +
                                 " --force --format png in.png -\" /dev/null");
  EXPECT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_EQ(forced.out.substr(1, 3), "PNG");
}

TEST_F(Promises, ATraceThatCannotBeWrittenFailsTheRun) {
  const std::string &t = tonejolt;
  check({
      { t + " --trace /dev/full in.png out.png",
        3,
        1,
        "^tonejolt: cannot write the trace /dev/full: No space left on device; out.png not "
        "written$",
        { "out.png" } },
      { t + " --trace /dev/full --query > /dev/null", 3, 1,
        "^tonejolt: cannot write the trace /dev/full: No space left on device$" },
      { t + " --trace trace.jsonl in.png out.png", 0, 0, "", {}, { "out.png", "trace.jsonl" } },
  });
}

TEST_F(Promises, TimeoutBoundsTheRegistrationToo) {
  /* A cache of its own: a registration kept from another test would spare
   * the query. */
  std::string hang =
      "FAULT_PLUG_IN_DOES=query-hang XDG_CACHE_HOME=" + quoted(scratch_.path("cache")) + " " +
      tonejolt + " --plug-in " + quoted(TONEJOLT_FAULT_PLUG_IN) + " --timeout 1";
  check({
      { hang + " in.png out.png",
        1,
        1,
        "test_fault_plug_in did not answer within 1 seconds while registering$",
        { "out.png" } },
      { hang + " --query", 1, 1, "did not answer within 1 seconds while registering$" },
  });
}

} // namespace
