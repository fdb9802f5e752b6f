/* Whole writes and reads: every write the host makes of a buffer goes
 * through one loop, and every file it reads in full through one read, a
 * regular file mapped and anything else read as a stream. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/io/io.h"

/* Bytes written since the disk was last asked to start on them. */
static size_t written_unsynced;

gboolean sink_to_fd(void *user, const void *bytes, size_t length) {
  /* The disk starts on every few megabytes as they go out, so that the
   * fsync before the rename finds little left to do. A pipe or terminal
   * has no write-back to start, and says so; that is no failure. */
  enum { piece = 4 << 20 };
  int fd = *(const int *)user;
  const char *at = (const char *)bytes;
  while (length > 0) {
    size_t step = MIN(length, (size_t)piece);
    if (!write_all(fd, at, step))
      return FALSE;
    written_unsynced += step;
    if (written_unsynced >= (size_t)piece) {
      sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      written_unsynced = 0;
    }
    at += step;
    length -= step;
  }
  return TRUE;
}

gboolean sink_to_string(void *user, const void *bytes, size_t length) {
  ((std::string *)user)->append((const char *)bytes, length);
  return TRUE;
}

gboolean text_write(int fd, void *data, std::string *error) {
  const std::string *text = (const std::string *)data;
  if (write_all(fd, text->data(), text->size()))
    return TRUE;
  *error = g_strerror(errno);
  return FALSE;
}

/* A stream can be neither mapped nor measured: it is read to its end, its
 * first bytes looked at before more is read, so that a stream of what the
 * reader does not take (/dev/zero) is refused at once. */
static gboolean stream_read(int fd, const std::string &name, const StreamLimits *limits,
                            WholeBytes *bytes, std::string *error) {
  bytes->read = g_byte_array_new();
  gboolean head_seen = !limits->head_fits;
  guchar buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error = name + ": " + g_strerror(errno);
      return FALSE;
    }
    if (bytes->read->len + (size_t)n > limits->most) {
      *error = name + " " + limits->too_long;
      return FALSE;
    }
    g_byte_array_append(bytes->read, buffer, (guint)n);
    size_t got = bytes->read->len;
    if (!head_seen && got > 0 && (n == 0 || got >= stream_head_bytes)) {
      if (!limits->head_fits(bytes->read->data, got)) {
        *error = name + " " + limits->head_refused;
        return FALSE;
      }
      head_seen = TRUE;
    }
    if (n == 0)
      break;
  }
  bytes->data = bytes->read->data;
  bytes->length = bytes->read->len;
  return TRUE;
}

/* A regular file's bytes, mapped; an empty one maps to nothing. */
static gboolean file_map(int fd, const struct stat *info, const std::string &name,
                         WholeBytes *bytes, std::string *error) {
  if (info->st_size == 0)
    return TRUE;
  void *at = mmap(NULL, (size_t)info->st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) {
    *error = name + ": " + g_strerror(errno);
    return FALSE;
  }
  bytes->mapped = at;
  bytes->mapped_length = (size_t)info->st_size;
  bytes->data = (const guchar *)at;
  bytes->length = bytes->mapped_length;
  return TRUE;
}

/* Reads what fd holds into bytes, as its kind of file is read; standard
 * input as a stream whatever it is, since it may have been read from
 * before. */
static gboolean fd_read(int fd, const std::string &name, const StreamLimits *limits,
                        WholeBytes *bytes, std::string *error) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = name + ": " + g_strerror(errno);
    return FALSE;
  }
  if (S_ISDIR(info.st_mode)) {
    *error = name + " is a folder";
    return FALSE;
  }
  if (S_ISREG(info.st_mode) && fd != STDIN_FILENO)
    return file_map(fd, &info, name, bytes, error);
  return stream_read(fd, name, limits, bytes, error);
}

gboolean read_all(const char *path, const StreamLimits *limits, WholeBytes *bytes,
                  std::string *error) {
  memset(bytes, 0, sizeof(*bytes));
  gboolean standard_input = strcmp(path, "-") == 0;
  std::string name = standard_input ? "standard input" : path;
  int fd = standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": " + g_strerror(errno);
    return FALSE;
  }
  gboolean ok = fd_read(fd, name, limits, bytes, error);
  if (!standard_input)
    close(fd);
  if (ok && bytes->length == 0) {
    *error = name + " is empty";
    ok = FALSE;
  }
  if (!ok)
    read_all_release(bytes);
  return ok;
}

void read_all_release(WholeBytes *bytes) {
  if (bytes->mapped)
    munmap(bytes->mapped, bytes->mapped_length);
  if (bytes->read)
    g_byte_array_unref(bytes->read);
  memset(bytes, 0, sizeof(*bytes));
}
