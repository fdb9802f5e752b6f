/* OUTPUT's temporary file made before the call and its pieces written to it
 * while the call runs: over an old OUTPUT, the streamed run writes the
 * staged run's bytes (TONEJOLT_STREAM=0), a strip written again included;
 * a call that crashes, fails, times out or is interrupted leaves the old
 * OUTPUT as it was and nothing beside it; and the replace in steps that
 * holds the file leaves nothing when abandoned, named or not. */
#include <signal.h>
#include <algorithm>
#include <string.h>
#include <sys/wait.h>

#include <glib/gstdio.h>

#include <gtest/gtest.h>

#include "host/io/io.h"
#include "support/support.h"

namespace {

static const char old_output[] = "the old file";

/* Everything in folder but the input and the store. */
static std::vector<std::string> others_in(const std::string &folder) {
  std::vector<std::string> names;
  GDir *dir = g_dir_open(folder.c_str(), 0, NULL);
  while (const gchar *name = g_dir_read_name(dir))
    if (!g_str_has_prefix(name, "in.") && strcmp(name, "store") != 0)
      names.push_back(name);
  g_dir_close(dir);
  std::sort(names.begin(), names.end());
  return names;
}

/* A run over an old OUTPUT: what it said, OUTPUT after it, and what else
 * it left in the folder. */
struct OverOld {
  RunResult result;
  std::string written;
  std::vector<std::string> left;
};

class StreamFile : public ::testing::Test {
protected:
  void SetUp() override {
    input_ = scratch_.path("in.png");
    save_test_image(input_, IMAGE_RGB, 700, 1300);
  }
  /* The folder, without the slash scratch_.path("") ends in. */
  std::string folder() const {
    std::string path = scratch_.path("");
    return path.substr(0, path.find_last_not_of('/') + 1);
  }
  /* One run over an old out.EXTENSION, which is taken away after. */
  OverOld run(const std::string &extension, const char *stream, std::vector<std::string> args,
              const std::string &does) {
    std::string name = "out." + extension, output = scratch_.path(name);
    write_file(output, old_output);
    args.insert(args.begin(), { "--quiet", "--store", scratch_.path("store") });
    if (!does.empty())
      args.insert(args.begin(), { "--plug-in", TONEJOLT_FAULT_PLUG_IN });
    args.insert(args.end(), { input_, output });
    OverOld outcome;
    outcome.result = run_tonejolt(args, { std::string("TONEJOLT_STREAM=") + stream,
                                          "TONEJOLT_SEED=41", "FAULT_PLUG_IN_DOES=" + does });
    outcome.written = read_file(output);
    for (const std::string &other : others_in(folder()))
      if (other != name)
        outcome.left.push_back(other);
    g_unlink(output.c_str());
    return outcome;
  }
  ScratchDir scratch_;
  std::string input_;
};

TEST_F(StreamFile, WritesTheStagedRunsBytesOverAnOldOutput) {
  const struct {
    const char *output;
    std::vector<std::string> args;
    const char *does; /* "": the real plug-in */
  } cases[] = {
    { "png", {}, "" },
    { "jpg", {}, "" },
    { "png", { "--select", "50,300,400,600" }, "" },
    { "jpg", { "--select", "50,300,400,600" }, "" },
    { "jpg", { "--quality", "70", "--ellipse", "0,0,700,1300" }, "" },
    { "png", { "--strip" }, "" },
    /* A strip written again after its piece may be in the file. */
    { "png", {}, "rewrite" },
    { "jpg", {}, "rewrite" },
    { "png", { "--select", "0,600,700,100" }, "rewrite" },
  };
  for (const auto &c : cases) {
    std::string what =
        std::string(c.output) + " " + c.does + " " + (c.args.empty() ? "" : c.args[0]);
    OverOld streamed = run(c.output, "1", c.args, c.does);
    OverOld staged = run(c.output, "0", c.args, c.does);
    EXPECT_EQ(streamed.result.exit_code, 0) << what << ": " << streamed.result.err;
    EXPECT_EQ(streamed.left, std::vector<std::string>()) << what;
    EXPECT_NE(streamed.written, old_output) << what;
    EXPECT_EQ(streamed.written.size(), staged.written.size()) << what;
    EXPECT_TRUE(streamed.written == staged.written) << what << ": the bytes differ";
  }
}

/* Nothing of the temporary file is left however the call ends, and the
 * old OUTPUT is as it was; the same line as the staged run. */
TEST_F(StreamFile, ACallThatDoesNotSucceedLeavesTheOldOutput) {
  const struct {
    const char *output;
    const char *does;
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
    { "png", "read-crash", {}, 1 },
    { "jpg", "read-crash", {}, 1 },
    { "png", "shadow-crash", {}, 1 },
    { "jpg", "exit", {}, 1 },
    { "png", "hang", { "--timeout", "1" }, 1 },
    { "jpg", "hang", { "--timeout", "1" }, 1 },
  };
  for (const auto &c : cases) {
    std::string what = std::string(c.output) + " " + c.does;
    OverOld streamed = run(c.output, "1", c.args, c.does);
    OverOld staged = run(c.output, "0", c.args, c.does);
    EXPECT_EQ(streamed.result.exit_code, c.exit_code) << what << ": " << streamed.result.err;
    EXPECT_EQ(streamed.result.err, staged.result.err) << what;
    EXPECT_EQ(streamed.written, old_output) << what;
    EXPECT_EQ(streamed.left, std::vector<std::string>()) << what;
  }
}

/* Interrupted while the plug-in runs, once the temporary file is open:
 * the old OUTPUT stays, nothing is left beside it. */
TEST_F(StreamFile, AnInterruptedCallLeavesTheOldOutput) {
  for (int signal_number : { SIGINT, SIGTERM }) {
    std::string output = scratch_.path("out.png");
    write_file(output, old_output);
    g_setenv("FAULT_PLUG_IN_DOES", "hang", TRUE);
    Running run({ "--quiet", "--plug-in", TONEJOLT_FAULT_PLUG_IN, "--store", scratch_.path("store"),
                  input_, output });
    g_unsetenv("FAULT_PLUG_IN_DOES");
    /* Ended whatever the look found: a hanging run is no test's to leave. */
    EXPECT_TRUE(write_begins_in(folder())) << run.said();
    int status = run.end_with(signal_number);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(read_file(output), old_output) << signal_number;
    EXPECT_EQ(others_in(folder()), std::vector<std::string>{ "out.png" }) << signal_number;
  }
}

/* The replace in steps, unnamed and named: abandoned, nothing is left and
 * the old file stays; committed, the content is in place alone. The named
 * file has its name while it is held. */
TEST(ReplaceSteps, AbandonLeavesNothingAndCommitPutsTheFileInPlace) {
  const struct {
    gboolean named;
    gboolean commit;
  } cases[] = { { FALSE, FALSE }, { FALSE, TRUE }, { TRUE, FALSE }, { TRUE, TRUE } };
  for (const auto &c : cases) {
    ScratchDir scratch;
    std::string target = scratch.path("target"), error;
    write_file(target, "old");
    atomic_replace_named_only(c.named);
    ReplaceFile *file = NULL;
    ASSERT_TRUE(replace_begin(target.c_str(), &file, &error)) << error;
    atomic_replace_named_only(FALSE);
    std::string names = command_output("ls -A '" + scratch.path("") + "' | wc -l");
    EXPECT_EQ(names, c.named ? "2\n" : "1\n") << c.named;
    ASSERT_TRUE(write_all(replace_fd(file), "new", 3));
    if (c.commit)
      EXPECT_TRUE(replace_commit(file, 0600, &error)) << error;
    else
      replace_abandon(file);
    EXPECT_EQ(command_output("ls -A '" + scratch.path("") + "'"), "target\n") << c.named;
    EXPECT_EQ(read_file(target), c.commit ? "new" : "old") << c.named << c.commit;
  }
}

/* A held named file is still removed by a signal after another replace
 * (the store's, during the call) has come and gone. */
TEST(ReplaceSteps, AHeldNamedFileGoesWithASignalAfterAnotherReplace) {
  for (int signal_number : { SIGINT, SIGTERM }) {
    ScratchDir scratch;
    std::string target = scratch.path("target"), other = scratch.path("other");
    write_file(target, "old");
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
      atomic_replace_named_only(TRUE);
      atomic_replace_interrupts_install();
      std::string error, text = "store";
      ReplaceFile *file = NULL;
      if (replace_begin(target.c_str(), &file, &error) &&
          atomic_replace(other.c_str(), 0600, text_write, &text, &error))
        raise(signal_number);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(command_output("ls -A '" + scratch.path("") + "'"), "other\ntarget\n");
    EXPECT_EQ(read_file(target), "old");
  }
}

} // namespace
