/* The plug-in in its own process, against a plug-in that misbehaves: every
 * fault ends the call with one line and exit status 1, nothing written, the
 * store as it was; one slow to end after its answer still ended by the
 * host's end; and the argument vector that starts a plug-in. */
#include <signal.h>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

class PlugInFaults : public ::testing::Test {
protected:
  void SetUp() override {
    input_ = scratch_.path("in.png");
    save_test_image(input_, IMAGE_RGB, 40, 30);
    write_store(store(), { 1, 2, 3, 4 });
  }
  RunResult run(const std::string &does, std::vector<std::string> args = {}) {
    args.insert(args.begin(),
                { "--plug-in", TONEJOLT_FAULT_PLUG_IN, "--store", store(), "--quiet" });
    args.insert(args.end(), { input_, output() });
    return run_tonejolt(
        args, { "FAULT_PLUG_IN_DOES=" + does, "FAULT_PLUG_IN_ARGV=" + scratch_.path("argv") });
  }
  std::string store() const {
    return scratch_.path("store");
  }
  std::string output() const {
    return scratch_.path("out.png");
  }
  /* The scratch folder's names, but for the input, the store and argv. */
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names;
    GDir *dir = g_dir_open(scratch_.path("").c_str(), 0, NULL);
    while (const gchar *name = g_dir_read_name(dir))
      if (strcmp(name, "in.png") != 0 && strcmp(name, "store") != 0 && strcmp(name, "argv") != 0)
        names.push_back(name);
    g_dir_close(dir);
    return names;
  }
  ScratchDir scratch_;
  std::string input_;
};

TEST_F(PlugInFaults, EachEndsTheCallWithOneLineAndNothingKept) {
  const struct {
    const char *does;
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
    { "shadow-crash", {}, "plug_in_fault crashed (SIGSEGV)" },
    { "exit", {}, "plug_in_fault exited without answering (exit status 3)" },
    { "short", {}, "plug_in_fault broke the protocol (a message cut short)" },
    { "unknown", {}, "plug_in_fault broke the protocol (unknown message type 999)" },
    { "outside", {}, "plug_in_fault broke the protocol (an update of 50 x 1 at 0,0, outside" },
    { "hang", { "--timeout", "1" }, "plug_in_fault did not answer within 1 seconds" },
  };
  std::string stored = read_file(store());
  for (const auto &c : cases) {
    RunResult result = run(c.does, c.args);
    EXPECT_EQ(result.exit_code, 1) << c.does << ": " << result.err;
    EXPECT_EQ(result.err.rfind(std::string("tonejolt: ") + c.says, 0), 0u) << result.err;
    EXPECT_NE(result.err.find("; " + output() + " not written\n"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(left_behind(), std::vector<std::string>()) << c.does;
    EXPECT_EQ(read_file(store()), stored) << c.does << ": the store is as it was";
  }
}

TEST_F(PlugInFaults, AWellBehavedPlugInStillRuns) {
  RunResult result = run("ok");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  HostImage in = load_image(input_), out = load_image(output());
  EXPECT_TRUE(same_pixels(in, out)) << "the plug-in changed nothing";
  image_free(&in);
  image_free(&out);
}

TEST_F(PlugInFaults, AnAnsweredPlugInIsNotLeftRunning) {
  /* Its end is waited for apart from the output, but before the host's. */
  RunResult result = run("linger");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  HostImage out = load_image(output());
  EXPECT_GT(out.width, 0) << "no output";
  image_free(&out);
  gint64 pid = g_ascii_strtoll(read_file(scratch_.path("argv")).c_str(), NULL, 10);
  ASSERT_GT(pid, 0);
  EXPECT_NE(kill((pid_t)pid, 0), 0) << "the plug-in still runs after the host ended";
}

TEST_F(PlugInFaults, APlugInIsStartedWithTheChannelAndTheRequest) {
  ASSERT_EQ(run("argv").exit_code, 0);
  EXPECT_EQ(read_file(scratch_.path("argv")),
            std::string(TONEJOLT_FAULT_PLUG_IN) + "\n-gimp\n3\n-run\n");
}

TEST_F(PlugInFaults, APlugInStartedByHandSaysWhatItIs) {
  int status = 0;
  std::string out = command_output(std::string(TONEJOLT_PLUG_IN) + " photo.png 2>&1", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("is a plug-in of tonejolt and is started by it"), std::string::npos) << out;
}

} // namespace
