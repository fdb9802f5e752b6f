/*
 * Keeps one scratch folder per process and puts single files in and out of it. The first call of
 * fuzz_folder makes the folder and registers its removal at exit; later calls return the same
 * path.
 */
#include "fuzz_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/io/io.h"

// Empty until the folder exists, which is how fuzz_folder knows its first call.
static std::string folder;

/* The readers may leave temporary files beside theirs; all go. */
static void remove_folder(void) {
  DIR *dir = opendir(folder.c_str());
  if (dir) {
    while (struct dirent *entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        unlink((folder + "/" + entry->d_name).c_str());
    }
    closedir(dir);
  }
  // Succeeds only on an empty folder, so the entries must be unlinked first.
  rmdir(folder.c_str());
}

const std::string &fuzz_folder(void) {
  if (!folder.empty())
    return folder;
  /* TMPDIR first, so that scripts/fuzz can sweep away what a crashed
   * process left; then tmpfs, to spare the disk. */
  struct stat info;
  const char *tmp = getenv("TMPDIR");
  std::string base = tmp && tmp[0] == '/'                                    ? tmp
                     : stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm"
                                                                             : "/tmp";
  // mkdtemp overwrites the six X's in place, so this must be a writable string.
  std::string templ = base + "/tonejolt-fuzz.XXXXXX";
  if (!mkdtemp(&templ[0])) {
    fprintf(stderr, "fuzz: cannot make a folder in %s: %s\n", base.c_str(), strerror(errno));
    abort();
  }
  folder = templ;
  // Registered after folder was constructed, so the handler runs before that string is destroyed.
  atexit(remove_folder);
  return folder;
}

void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), strerror(errno));
    abort();
  }
  if (!write_all(fd, data, size)) {
    fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), strerror(errno));
    abort();
  }
  close(fd);
}

void fuzz_remove_file(const std::string &path) {
  unlink(path.c_str());
}
