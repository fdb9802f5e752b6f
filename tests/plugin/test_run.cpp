/* The run procedure by run mode, one process per call as under the real
 * host, seen through the trace, the store and the pixels. */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugin/ui/ui.h"
#include "support/support.h"

namespace {

// Given both to the plug-in process in call() and to scattered_with, so both sides draw the same
// noise and their output files can be compared byte for byte.
const char *seed = "TONEJOLT_SEED=77";

class RunModes : public ::testing::Test {
protected:
  void SetUp() override {
    input_ = scratch_.path("in.png");
    save_test_image(input_, IMAGE_RGB, 48, 40);
  }

  /* One call; answers its exit status and leaves trace_ and out.png. */
  int call(const std::vector<std::string> &options) {
    // The order matters: the fixed flags come first, then the case's own options, and the input
    // and output paths go last as positional arguments.
    std::vector<std::string> args = { "--quiet", "--store", store(), "--trace",
                                      scratch_.path("trace") };
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), { input_, scratch_.path("out.png") });
    RunResult result = run_tonejolt(args, { seed });
    trace_ = read_trace(scratch_.path("trace"));
    return result.exit_code;
  }

  std::string store() const {
    return scratch_.path("store");
  }
  std::string output() const {
    return read_file(scratch_.path("out.png"));
  }

  ScratchDir scratch_;
  std::string input_;
  std::vector<nlohmann::json> trace_;
};

TEST_F(RunModes, EachModeTakesItsValuesFromItsPlace) {
  struct Case {
    const char *note;
    // A stored block is usable only at exactly four values; the third case stores five, so the run
    // must fall back to 2, 3, 10, 10 and not take the first four.
    std::vector<gint32> stored; /* empty: nothing stored */
    std::vector<std::string> options;
    std::vector<gint32> used; /* holdness, hue, saturation, value */
    bool flushes;
  } cases[] = {
    { "last values, nothing stored: the defaults",
      {},
      { "--mode", "last-values" },
      { 2, 3, 10, 10 },
      true },
    { "last values from the store",
      { 3, 20, 40, 60 },
      { "--mode", "last-values" },
      { 3, 20, 40, 60 },
      true },
    { "a block of another length is not used",
      { 3, 20, 40, 60, 99 },
      { "--mode", "last-values" },
      { 2, 3, 10, 10 },
      true },
    { "non-interactive: the call's values, not the store's",
      { 3, 20, 40, 60 },
      { "--holdness", "1", "--hue", "9", "--saturation", "0", "--value", "33" },
      { 1, 9, 0, 33 },
      false },
    { "mode 3: the defaults", { 3, 20, 40, 60 }, { "--mode", "3" }, { 2, 3, 10, 10 }, true },
    { "mode -1: the defaults", {}, { "--mode", "-1" }, { 2, 3, 10, 10 }, true },
  };
  for (const Case &c : cases) {
    std::string expected = scattered_with(input_, c.used, seed);
    // The scratch directory is shared by the whole loop, so a store from the case before would
    // otherwise survive into one that needs none. Where no file exists the unlink fails and
    // nothing changes.
    unlink(store().c_str());
    if (!c.stored.empty())
      write_store(store(), c.stored);
    // Taken before the call, to show afterwards that the run left the store as it was, whatever
    // values it used.
    std::string stored_before = read_file(store());

    EXPECT_EQ(call(c.options), 0) << c.note;
    EXPECT_EQ(output(), expected) << c.note;
    EXPECT_EQ(calls_named(trace_, "gimp_displays_flush").size(), c.flushes ? 1u : 0u) << c.note;
    EXPECT_TRUE(calls_named(trace_, "gimp_set_data").empty()) << c.note;
    EXPECT_EQ(read_file(store()), stored_before) << c.note;
    // The return is the trace's last record and holds a single element. Status 3 goes with exit
    // status 0 here; the failed pass further down gives status 0 and exit status 1.
    EXPECT_EQ(trace_.back(), nlohmann::json::parse(R"({"return":[{"type":21,"status":3}]})"))
        << c.note;
  }
}

TEST_F(RunModes, NonInteractiveRunReadsNoStore) {
  write_store(store(), { 3, 20, 40, 60 });
  EXPECT_EQ(call({}), 0);
  EXPECT_TRUE(calls_named(trace_, "gimp_get_data").empty());
  EXPECT_TRUE(calls_named(trace_, "gimp_get_data_size").empty());
}

TEST_F(RunModes, FailedPassReturnsOneStatusElement) {
  // Replaces the RGB input from SetUp with a type the pass refuses, so each mode gets as far as
  // the pass and fails there.
  save_test_image(input_, IMAGE_GRAYA, 8, 8);
  for (const char *mode : { "noninteractive", "last-values", "7" }) {
    EXPECT_EQ(call({ "--mode", mode }), 1) << mode;
    EXPECT_EQ(trace_.back(), nlohmann::json::parse(R"({"return":[{"type":21,"status":0}]})"))
        << mode;
    // Holds across the loop because no iteration may write the file: one left by an earlier mode
    // would fail the later ones too.
    EXPECT_FALSE(file_exists(scratch_.path("out.png")));
  }
}

/* A call with fewer parameters than registered, made in a child process
 * as the host would make it; answers the child's status and count. */
std::pair<gint32, gint> short_call(gint nparams, gint32 mode) {
  int pipe_ends[2];
  EXPECT_EQ(pipe(pipe_ends), 0);
  pid_t child = fork();
  if (child == 0) {
    GParam params[7] = {};
    params[0].type = PARAM_INT32;
    params[0].data.d_int32 = mode;
    params[2].data.d_drawable = host_drawable_id;
    /* Only nparams elements exist: give the child exactly that many. */
    GParam *call_params = (GParam *)g_memdup2(params, sizeof(GParam) * MAX(nparams, 1));
    gint nreturn = 0;
    GParam *returned = NULL;
    PLUG_IN_INFO.run_proc((gchar *)"plug_in_tonejolt", nparams, call_params, &nreturn, &returned);
    // With no return values the status becomes -1, which no expected pair contains.
    gint32 answer[2] = { returned ? returned[0].data.d_status : -1, nreturn };
    if (write(pipe_ends[1], answer, sizeof(answer)) != sizeof(answer))
      _exit(2);
    // Leaves without running exit handlers or flushing stdio buffers inherited from the test
    // process, which would repeat its output.
    _exit(0);
  }
  // Must precede the read: while the parent holds a write end, a child that died without answering
  // would leave the read blocked. With it closed the read returns 0 and the answer stays -1, -1.
  close(pipe_ends[1]);
  gint32 answer[2] = { -1, -1 };
  EXPECT_EQ(read(pipe_ends[0], answer, sizeof(answer)), (ssize_t)sizeof(answer));
  close(pipe_ends[0]);
  int status;
  waitpid(child, &status, 0);
  return { answer[0], answer[1] };
}

// Of the seven parameters, 6 drops only the last, 3 ends at the drawable, and 1 leaves the run
// mode alone. Each pair is the status, 1, and the count of returned values, also 1.
TEST(ShortCall, IsACallingErrorAndReadsNothingPastIt) {
  EXPECT_EQ(short_call(3, RUN_NONINTERACTIVE), std::make_pair(1, 1));
  EXPECT_EQ(short_call(6, RUN_NONINTERACTIVE), std::make_pair(1, 1));
  EXPECT_EQ(short_call(1, RUN_WITH_LAST_VALS), std::make_pair(1, 1));
}

} // namespace
