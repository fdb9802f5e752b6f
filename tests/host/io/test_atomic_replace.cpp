/* The one atomic replace that the image save, the store and the cache all
 * write through: what a failed write leaves, what an existing file, a link
 * or a new file ends up as, and which leftovers of killed runs it removes. */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

/* A writer that writes its text and then fails, as a full disk would. */
gboolean failing_write(int fd, void *data, std::string *error) {
  text_write(fd, data, error);
  *error = "no space left";
  return FALSE;
}

/* Whether folder holds anything but the names given. */
bool holds_only(const std::string &folder, const std::vector<std::string> &names) {
  GDir *dir = g_dir_open(folder.c_str(), 0, NULL);
  size_t count = 0;
  bool expected = true;
  while (const char *name = g_dir_read_name(dir)) {
    count++;
    expected = expected && std::find(names.begin(), names.end(), name) != names.end();
  }
  g_dir_close(dir);
  return expected && count == names.size();
}

TEST(AtomicReplace, WritesThroughLinksKeepsModesAndLeavesNothingOnFailure) {
  const struct {
    const char *name;
    bool existing, link, fails;
    mode_t before, after; /* the target's mode; after 0: no file */
    const char *content;  /* the target's content after */
  } cases[] = {
    { "new file", false, false, false, 0, 0600, "new" },
    { "existing file keeps its mode", true, false, false, 0640, 0640, "new" },
    { "link written through", true, true, false, 0604, 0604, "new" },
    { "failure leaves the old file", true, false, true, 0640, 0640, "old" },
    { "failure through a link", true, true, true, 0600, 0600, "old" },
    { "failure leaves no new file", false, false, true, 0, 0, "" },
  };
  mode_t mask = umask(022);
  for (const auto &c : cases) {
    ScratchDir scratch;
    std::string target = scratch.path("target"), path = target;
    if (c.existing) {
      write_file(target, "old");
      chmod(target.c_str(), c.before);
    }
    if (c.link) {
      path = scratch.path("link");
      ASSERT_EQ(symlink("target", path.c_str()), 0);
    }
    std::string text = "new", error;
    gboolean ok =
        atomic_replace(path.c_str(), 0600, c.fails ? failing_write : text_write, &text, &error);
    EXPECT_EQ(ok, !c.fails) << c.name;
    EXPECT_EQ(error, c.fails ? "no space left" : "") << c.name;
    std::vector<std::string> names;
    if (c.after)
      names.push_back("target");
    if (c.link)
      names.push_back("link");
    EXPECT_TRUE(holds_only(scratch.path(""), names)) << c.name;
    if (!c.after)
      continue;
    EXPECT_EQ(read_file(target), c.content) << c.name;
    struct stat info;
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.after) << c.name;
    if (c.link) {
      EXPECT_TRUE(lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) << c.name;
    }
  }
  umask(mask);
}

/* The number of a process that has ended and been reaped: no process. */
pid_t pid_gone(void) {
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  waitpid(child, NULL, 0);
  return child;
}

TEST(AtomicReplace, RemovesOnlyTheLeftoversOfThisUsersProcessesThatAreGone) {
  const std::string gone = std::to_string(pid_gone()), alive = std::to_string(getppid());
  const struct {
    std::string name;
    const char *kind; /* "file", "another user's", "held" (open and locked), "link" */
    bool removed;
  } cases[] = {
    { ".tonejolt-" + gone + "-aB3xYz", "file", true },
    { ".tonejolt-" + alive + "-aB3xYz", "file", false },
    { ".tonejolt-" + gone + "-qqqqq1", "another user's", false },
    { ".tonejolt-" + gone + "-held00", "held", false },
    { ".tonejolt-" + gone + "-link00", "link", false },
    /* Not a name a replace makes. */
    { ".tonejolt-0" + gone + "-aB3xYz", "file", false },
    { ".tonejolt-" + gone + "-aB3xY", "file", false },
    { ".tonejolt-" + gone + "-aB3xYz.png", "file", false },
    { ".tonejolt-" + gone + "-aB3x_z", "file", false },
    { ".tonejolt--" + gone + "-aB3xYz", "file", false },
    { "tonejolt-" + gone + "-aB3xYz", "file", false },
    { ".tjaB3xYz", "file", false },
  };
  for (const char *target : { "new", "existing" }) {
    ScratchDir scratch;
    std::vector<std::string> kept = { target };
    if (std::string(target) == "existing")
      write_file(scratch.path(target), "old");
    int held = -1;
    for (const auto &c : cases) {
      std::string path = scratch.path(c.name), kind = c.kind;
      if (kind == "link")
        ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
      else
        write_file(path, "half a file");
      if (kind == "another user's")
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      if (kind == "held") {
        held = open(path.c_str(), O_RDONLY);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
      }
      if (!c.removed)
        kept.push_back(c.name);
    }
    std::string text = "new", error;
    EXPECT_TRUE(atomic_replace(scratch.path(target).c_str(), 0600, text_write, &text, &error))
        << error;
    close(held);
    EXPECT_TRUE(holds_only(scratch.path(""), kept)) << target << ":\n"
                                                    << command_output("ls -A " + scratch.path(""));
    EXPECT_EQ(read_file(scratch.path(target)), "new");
  }
}

} // namespace
