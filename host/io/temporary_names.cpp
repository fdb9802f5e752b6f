/* The atomic replace's temporary files' names, which say whose they are,
 * and the removal of those that a process killed between its link and its
 * rename left behind: only what that process could have made, once it is
 * gone. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/io/io.h"

static const char temporary_prefix[] = ".tonejolt-";
enum { temporary_letters = 6 };
static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string temporary_name(const std::string &folder) {
  std::string name = folder + "/" + temporary_prefix + std::to_string((long)getpid()) + "-";
  for (gint i = 0; i < temporary_letters; i++)
    name += letters[g_random_int_range(0, sizeof letters - 1)];
  return name;
}

void temporary_hold(int fd) {
  if (flock(fd, LOCK_EX) != 0) {
    /* A file system without locks: the process's number alone tells. */
  }
}

/* Whether name is one temporary_name makes, exactly: the prefix, a
 * process id as it is written (no sign, no leading zero), a dash and the
 * six letters; its process in *pid. */
static gboolean temporary_named(const char *name, pid_t *pid) {
  size_t prefix = sizeof temporary_prefix - 1;
  if (strncmp(name, temporary_prefix, prefix) != 0)
    return FALSE;
  const char *digits = name + prefix;
  size_t count = strspn(digits, "0123456789");
  if (count == 0 || count > 9 || digits[0] == '0' || digits[count] != '-')
    return FALSE;
  const char *tail = digits + count + 1;
  if (strlen(tail) != temporary_letters || strspn(tail, letters) != temporary_letters)
    return FALSE;
  *pid = (pid_t)strtol(digits, NULL, 10);
  return TRUE;
}

/* Whether the temporary file named in folder is a leftover to remove:
 * this user's own regular file, of a process that is gone (a process of
 * another user answers EPERM, and is alive), and held by no one (a replace
 * holds its temporary file locked, which tells a process of another PID
 * namespace on a shared folder, whose number means nothing here). Answers
 * it open, locked, or -1. */
static int leftover_open(int folder, const char *name) {
  pid_t pid;
  struct stat listed, opened;
  if (!temporary_named(name, &pid) || kill(pid, 0) == 0 || errno != ESRCH)
    return -1;
  if (fstatat(folder, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(listed.st_mode) ||
      listed.st_uid != geteuid())
    return -1;
  int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &opened) != 0 ||
      opened.st_ino != listed.st_ino || opened.st_dev != listed.st_dev) {
    close(fd);
    return -1;
  }
  return fd;
}

void temporary_leftovers_remove(const std::string &folder) {
  int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0)
    return;
  DIR *listing = fdopendir(at);
  if (!listing) {
    close(at);
    return;
  }
  size_t prefix = sizeof temporary_prefix - 1;
  while (struct dirent *entry = readdir(listing)) {
    if (strncmp(entry->d_name, temporary_prefix, prefix) != 0)
      continue;
    int fd = leftover_open(at, entry->d_name);
    if (fd < 0)
      continue;
    unlinkat(at, entry->d_name, 0);
    close(fd);
  }
  closedir(listing);
}
