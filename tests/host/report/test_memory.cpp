/* Memory that runs out, as a user meets it under a limit on the address
 * space (ulimit -v, prlimit --as): the host says one line naming the image
 * and ends with status 2, the plug-in's process answers as a procedure
 * that failed (status 1), and neither leaves anything written or ends by a
 * signal, whatever writer the run takes. */
#include <dirent.h>
#include <sys/wait.h>

#include "support/support.h"

namespace {

/* Under the sanitizers the process reserves terabytes of shadow memory:
 * no limit on the address space leaves it room to start. */
#if defined(__SANITIZE_ADDRESS__)
const bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif
#else
const bool sanitized = false;
#endif

/* The files of folder whose names start with a dot: a replace's leftovers. */
std::vector<std::string> hidden_files(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  while (dir) {
    struct dirent *entry = readdir(dir);
    if (!entry)
      break;
    std::string name = entry->d_name;
    if (name[0] == '.' && name != "." && name != "..")
      names.push_back(name);
  }
  if (dir)
    closedir(dir);
  return names;
}

struct Ended {
  int status; /* the exit status; 128 + N for a signal */
  std::string err;
};

Ended run_limited(const std::string &limit, const std::vector<std::string> &args,
                  const std::string &folder) {
  std::string command = "cd '" + folder + "' && TONEJOLT_SEED=5 prlimit --as=" + limit + " '" +
                        TONEJOLT_EXE + "' --quiet";
  for (const std::string &arg : args)
    command += " '" + arg + "'";
  command += " 2>&1";
  int status = 0;
  std::string err = command_output(command, &status);
  return { WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err };
}

TEST(Memory, RunningOutIsOneLineAndNothingWritten) {
  if (sanitized)
    GTEST_SKIP() << "the sanitizers take more address space than any limit leaves";
  ScratchDir scratch;
  /* 24 megapixels: 72 MiB of pixels, as much again for the shadow. */
  save_test_image(scratch.path("in.png"), IMAGE_RGB, 6000, 4000);
  const char *outputs[] = { "out.png", "out.jpg", "out.tif" };
  /* Too little for the image and its shadow, about enough, and enough for
   * them but not for every writer's threads. */
  /* In bytes: util-linux 2.38's prlimit crashes on "200M". */
  const char *limits[] = { "209715200", "419430400", "734003200" };
  for (const char *limit : limits)
    for (const char *output : outputs) {
      SCOPED_TRACE(std::string(limit) + " into " + output);
      Ended ended = run_limited(limit, { "in.png", output }, scratch.path(""));
      EXPECT_LT(ended.status, 128) << ended.err;
      if (ended.status == 0) {
        EXPECT_TRUE(file_exists(scratch.path(output)));
        unlink(scratch.path(output).c_str());
        continue;
      }
      EXPECT_EQ(ended.status, 2) << ended.err;
      EXPECT_FALSE(file_exists(scratch.path(output)));
      EXPECT_TRUE(hidden_files(scratch.path("")).empty());
      /* One line, the tool's own, naming the input and the way out. */
      ASSERT_FALSE(ended.err.empty());
      EXPECT_EQ(ended.err.find('\n'), ended.err.size() - 1) << ended.err;
      EXPECT_EQ(ended.err.rfind("tonejolt: in.png", 0), 0u) << ended.err;
      EXPECT_NE(ended.err.find("--max-pixels"), std::string::npos) << ended.err;
    }
}

TEST(Memory, APlugInThatCannotMapTheDrawableFailsAsAProcedure) {
  if (sanitized)
    GTEST_SKIP() << "the sanitizers take more address space than any limit leaves";
  ScratchDir scratch;
  save_test_image(scratch.path("in.png"), IMAGE_RGB, 6000, 4000);
  /* The plug-in alone under the limit: room to start and register, none
   * for the drawable's pixels and shadow. */
  std::string wrapper = scratch.path("plug-in");
  write_file(wrapper, std::string("#!/bin/sh\nexec prlimit --as=125829120 '") + TONEJOLT_PLUG_IN +
                          "' \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  RunResult run = run_tonejolt({ "--quiet", "--store", scratch.path("store"), "--plug-in", wrapper,
                                 scratch.path("in.png"), scratch.path("out.png") });
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("plug-in: not enough memory"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("STATUS_EXECUTION_ERROR"), std::string::npos) << run.err;
  EXPECT_FALSE(file_exists(scratch.path("out.png")));
}

} // namespace
