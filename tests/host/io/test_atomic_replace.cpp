/* The one atomic replace that the image save, the store and the cache all
 * write through: what a failed write leaves, and what an existing file,
 * a link or a new file ends up as. */
#include <sys/stat.h>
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

} // namespace
