/* The one whole read of a file: a file that another process truncates,
 * writes or replaces while it is read is refused in one line, wherever in
 * the read the change comes, and a file left alone reads as it is. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

/* A change made once, by the read that is to take byte at of the file:
 * the test's hand in the middle of read_all, where another process's would
 * land at a moment of its own. Reads are cut to slices meanwhile, so that
 * the change lands close to its byte. */
struct {
  std::atomic<bool> armed;
  off_t at;
  std::function<void()> change;
  std::mutex once;
} seam;

ssize_t seam_pread(int fd, void *into, size_t count, off_t offset) {
  if (seam.armed.load()) {
    count = MIN(count, (size_t)256 << 10);
    if (offset <= seam.at && seam.at < offset + (off_t)count) {
      std::lock_guard<std::mutex> held(seam.once);
      if (seam.armed.exchange(false))
        seam.change();
    }
  }
  return syscall(SYS_pread64, fd, into, count, offset);
}

} // namespace

/* Every pread of this program comes through the seam, libraries' too;
 * unarmed it is the plain call. */
extern "C" ssize_t pread(int fd, void *into, size_t count, off_t offset) {
  return seam_pread(fd, into, count, offset);
}
extern "C" ssize_t pread64(int fd, void *into, size_t count, off_t offset) {
  return seam_pread(fd, into, count, offset);
}

namespace {

/* size bytes from a fixed seed, different for each seed. */
std::string bytes_of(size_t size, guint32 seed) {
  GRand *random = g_rand_new_with_seed(seed);
  std::string bytes(size, '\0');
  for (char &byte : bytes)
    byte = (char)g_rand_int_range(random, 0, 256);
  g_rand_free(random);
  return bytes;
}

void write_in_place(const std::string &path, const std::string &bytes, gboolean truncate) {
  int fd = open(path.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, bytes.data(), bytes.size()));
  close(fd);
}

TEST(WholeRead, AFileChangedWhileItIsReadIsRefusedWhereverTheChangeComes) {
  /* Large enough to be read in pieces on threads of their own. */
  const size_t size = (size_t)10 << 20;
  const std::string first = bytes_of(size, 1), other = bytes_of(size, 2);
  const struct {
    const char *name;
    std::function<void(const std::string &path)> change;
  } changes[] = {
    { "truncated to nothing", [](const std::string &path) { truncate(path.c_str(), 0); } },
    { "cut short", [&](const std::string &path) { truncate(path.c_str(), (off_t)size / 2); } },
    { "grown", [&](const std::string &path) { write_file(path, first + "more"); } },
    { "written over in place, as long",
      [&](const std::string &path) { write_in_place(path, other, FALSE); } },
    { "truncated and written again, as long",
      [&](const std::string &path) { write_in_place(path, other, TRUE); } },
    { "written, its times set back",
      [&](const std::string &path) {
        struct stat before;
        stat(path.c_str(), &before);
        write_in_place(path, other, FALSE);
        struct timespec times[2] = { before.st_atim, before.st_mtim };
        utimensat(AT_FDCWD, path.c_str(), times, 0);
      } },
    { "another file renamed over it",
      [&](const std::string &path) {
        write_file(path + ".new", other);
        rename((path + ".new").c_str(), path.c_str());
      } },
  };
  const double points[] = { 0.0, 0.3, 0.6, 0.999 };
  for (const auto &c : changes)
    for (double point : points) {
      ScratchDir scratch;
      std::string path = scratch.path("in.bin");
      write_file(path, first);
      seam.at = (off_t)(size * point);
      seam.change = [&]() { c.change(path); };
      seam.armed = true;
      WholeBytes bytes;
      std::string error;
      gboolean read = read_all(path.c_str(), NULL, &bytes, &error);
      seam.armed = false;
      EXPECT_FALSE(read) << c.name << " at " << point;
      EXPECT_EQ(error, path + " changed while it was read; nothing written")
          << c.name << " at " << point;
      EXPECT_EQ(bytes.data, nullptr) << c.name;
      EXPECT_EQ(bytes.length, 0u) << c.name;
    }
  /* Left alone, every byte as it is, whatever the pieces. */
  for (size_t length : { (size_t)1, (size_t)4096, size, size + 12345 }) {
    ScratchDir scratch;
    std::string path = scratch.path("in.bin"), error;
    std::string content = bytes_of(length, 3);
    write_file(path, content);
    WholeBytes bytes;
    ASSERT_TRUE(read_all(path.c_str(), NULL, &bytes, &error)) << error;
    EXPECT_EQ(std::string((const char *)bytes.data, bytes.length), content) << length;
    read_all_release(&bytes);
  }
}

} // namespace
