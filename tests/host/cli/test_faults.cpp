/* Runs under faults from outside: an INPUT that another process truncates
 * or rewrites while it is read, and a run killed between the link and the
 * rename of its replace. None may end by a signal of its own, write a
 * short or mixed OUTPUT, or leave a file behind for good. */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

/* The changes another program makes to a file it owns, one after another
 * at moments from a fixed seed, until stopped: in place (truncated, cut
 * short, written again) and by a file renamed over it. */
void keep_changing(const std::string &path, const std::vector<std::string> &contents,
                   const std::atomic<bool> *stop) {
  GRand *random = g_rand_new_with_seed(30);
  for (guint32 step = 0; !stop->load(); step++) {
    const std::string &content = contents[step % contents.size()];
    switch (g_rand_int_range(random, 0, 4)) {
    case 0: truncate(path.c_str(), 0); break;
    case 1: truncate(path.c_str(), (off_t)content.size() / 2); break;
    case 2: write_file(path, content); break;
    default: write_file(path + ".new", content); rename((path + ".new").c_str(), path.c_str());
    }
    g_usleep(g_rand_int_range(random, 0, 4000));
  }
  g_rand_free(random);
}

TEST(InputChanges, NeverASignalNorAShortOrMixedOutput) {
  ScratchDir scratch;
  const std::string input = scratch.path("in.png"), output = scratch.path("out.png");
  /* Two images of one size, so that a mix of them could pass for either. */
  const std::string first = scratch.path("first.png"), second = scratch.path("second.png");
  save_test_image(first, IMAGE_RGB, 1500, 1500);
  HostImage other = make_image(IMAGE_RGB, 1500, 1500,
                               [](int x, int y, int channel) { return (guchar)(x * y + channel); });
  save_image(second, other);
  image_free(&other);
  const std::vector<std::string> seed = { "TONEJOLT_SEED=7" };
  std::vector<std::string> whole;
  for (const std::string &image : { first, second }) {
    ASSERT_EQ(run_tonejolt({ "--quiet", image, output }, seed).exit_code, 0);
    whole.push_back(read_file(output));
  }

  write_file(input, read_file(first));
  std::atomic<bool> stop(false);
  std::thread changer(keep_changing, input,
                      std::vector<std::string>{ read_file(first), read_file(second) }, &stop);
  const std::regex refused("tonejolt: " + input +
                           " (changed while it was read; nothing written|is empty|is not an "
                           "image in a format tonejolt reads|is damaged \\(.*\\); "
                           "--accept-damaged takes what can be read)\n");
  for (int run = 0; run < 40; run++) {
    write_file(output, "the old file");
    RunResult result = run_tonejolt({ "--quiet", input, output }, seed);
    std::string left = read_file(output);
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 2) << run << ": " << result.err;
    if (result.exit_code == 0) {
      EXPECT_TRUE(left == whole[0] || left == whole[1]) << run << ": a short or mixed output";
    } else {
      EXPECT_TRUE(std::regex_match(result.err, refused)) << run << ": " << result.err;
      EXPECT_EQ(left, "the old file") << run;
    }
  }
  stop = true;
  changer.join();
}

/* The temporary files a replace leaves in folder: their names. */
std::vector<std::string> leftovers_in(const std::string &folder) {
  std::vector<std::string> names;
  GDir *dir = g_dir_open(folder.c_str(), 0, NULL);
  while (const char *name = dir ? g_dir_read_name(dir) : NULL)
    if (g_str_has_prefix(name, ".tonejolt-"))
      names.push_back(name);
  if (dir)
    g_dir_close(dir);
  return names;
}

TEST(KillAtTheRename, LeavesOnlyWhatTheNextRunRemovesAndANewFileNeedsNoRename) {
  const struct {
    const char *name;
    bool output_exists;
    bool cache_stale; /* the plug-in's registration asked again and written over */
    int status;       /* 137: killed at the rename */
  } cases[] = {
    { "an existing OUTPUT", true, false, 137 },
    { "a registration cache written over", false, true, 137 },
    { "a new OUTPUT, linked in without a rename", false, false, 0 },
  };
  for (const auto &c : cases) {
    ScratchDir scratch;
    std::string folder = scratch.path("out"), cache = scratch.path("cache/tonejolt");
    mkdir(folder.c_str(), 0755);
    std::string input = scratch.path("in.png"), output = folder + "/out.png";
    save_test_image(input, IMAGE_RGB, 300, 200);
    std::string env = "env XDG_CACHE_HOME=" + scratch.path("cache") +
                      " XDG_STATE_HOME=" + scratch.path("state") + " ";
    std::string run = env + TONEJOLT_EXE " --quiet " + input + " ";
    /* The registration cached first, so that only the replace asked renames. */
    ASSERT_EQ(command_output(run + folder + "/first.png; echo $?"), "0\n") << c.name;
    if (c.output_exists)
      write_file(output, "the old file");
    if (c.cache_stale)
      write_file(cache + "/plug-ins.json", "{}\n");
    int status = 0;
    /* LeakSanitizer cannot look at a process under ptrace: without its
     * check the sanitized run is killed as the plain one is. */
    command_output(
        env + "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" " +
            "strace -f -qq -o /dev/null -e trace=/^rename -e inject=/^rename:signal=KILL " +
            TONEJOLT_EXE " --quiet " + input + " " + output,
        &status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), c.status) << c.name;
    std::string leftover_folder = c.cache_stale ? cache : folder;
    std::vector<std::string> left = leftovers_in(leftover_folder);
    std::vector<std::string> elsewhere = leftovers_in(c.cache_stale ? folder : cache);
    EXPECT_TRUE(elsewhere.empty()) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(left.empty()) << c.name;
      HostImage written = load_image(output);
      EXPECT_EQ(written.width, 300) << c.name;
      image_free(&written);
      continue;
    }
    /* The killed run's own, its process gone. */
    ASSERT_EQ(left.size(), 1u) << c.name;
    std::smatch named;
    ASSERT_TRUE(std::regex_match(left[0], named, std::regex("\\.tonejolt-([0-9]+)-[A-Za-z0-9]{6}")))
        << left[0];
    EXPECT_TRUE(kill(std::stoi(named[1]), 0) != 0 && errno == ESRCH) << left[0];
    if (c.output_exists)
      EXPECT_EQ(read_file(output), "the old file") << c.name;
    else
      EXPECT_FALSE(file_exists(output)) << c.name;
    /* The next run into the folder removes it. */
    ASSERT_EQ(command_output(run + folder + "/next.png; echo $?"), "0\n") << c.name;
    EXPECT_TRUE(leftovers_in(leftover_folder).empty()) << c.name;
  }
}

} // namespace
