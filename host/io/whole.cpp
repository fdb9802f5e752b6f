/* Whole writes and reads: every write the host makes of a buffer goes
 * through one loop, and every file it reads in full through one read, a
 * regular file into memory of its own, checked unchanged after, and
 * anything else read as a stream. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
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

/* A stream cannot be measured: it is read to its end, its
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

/* Whether a file is still the one it was: the same file under its name,
 * neither written, truncated nor moved. A writer bumps the change time
 * (ctime) even where it keeps the size and sets the modification time
 * back. */
static gboolean file_same(const struct stat *before, const struct stat *after) {
  return before->st_dev == after->st_dev && before->st_ino == after->st_ino &&
         before->st_size == after->st_size && before->st_mtim.tv_sec == after->st_mtim.tv_sec &&
         before->st_mtim.tv_nsec == after->st_mtim.tv_nsec &&
         before->st_ctim.tv_sec == after->st_ctim.tv_sec &&
         before->st_ctim.tv_nsec == after->st_ctim.tv_nsec;
}

/* One stretch of a file read into its place: from and to in bytes;
 * error the errno of a read that failed, ended whether all of it came. */
typedef struct {
  int fd;
  guchar *into;
  size_t from, to;
  int error;
  gboolean ended; /* the file ended before to: it shrank */
} Piece;

static void *piece_read(void *data) {
  Piece *piece = (Piece *)data;
  size_t at = piece->from;
  while (at < piece->to) {
    ssize_t n = pread(piece->fd, piece->into + at, piece->to - at, (off_t)at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      piece->error = errno;
      return NULL;
    }
    if (n == 0) {
      piece->ended = TRUE;
      return NULL;
    }
    at += (size_t)n;
  }
  return NULL;
}

/* Reads size bytes of fd into into, a large file in pieces on a few
 * threads: the copy is quick, and the pages of memory it fills cost most,
 * one fault each, so that one thread alone would take longer than a
 * mapping of the file does. FALSE with errno set, or with errno 0 where
 * the file ended first. */
static gboolean pieces_read(int fd, guchar *into, size_t size) {
  enum { piece_least = 4 << 20, pieces_most = 4 };
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t count =
      MIN((size_t)MIN(host_workers(), (gint)pieces_most), MAX(size / piece_least, (size_t)1));
  size_t each = (size / count + page - 1) / page * page;
  Piece pieces[pieces_most];
  pthread_t threads[pieces_most];
  gboolean started[pieces_most] = {};
  for (size_t i = 0; i < count; i++) {
    pieces[i] = { fd, into, MIN(each * i, size), MIN(each * (i + 1), size), 0, FALSE };
    /* The first piece on this thread, and any thread not had. */
    started[i] = i > 0 && pthread_create(&threads[i], NULL, piece_read, &pieces[i]) == 0;
  }
  for (size_t i = 0; i < count; i++)
    if (!started[i])
      piece_read(&pieces[i]);
  gboolean whole = TRUE;
  errno = 0;
  for (size_t i = 0; i < count; i++) {
    if (started[i])
      pthread_join(threads[i], NULL);
    if (pieces[i].error && whole)
      errno = pieces[i].error;
    whole = whole && !pieces[i].error && !pieces[i].ended;
  }
  return whole;
}

/* A regular file's bytes, read into memory of the host's own: a mapping
 * of the file itself would end the process by SIGBUS where another one
 * truncates it meanwhile, as a sync client or a second program saving the
 * same file does. A file that changed while it was read, which may then
 * hold a mix of two contents or fewer bytes than it said, is refused. An
 * empty file reads as nothing. */
static gboolean file_read(int fd, const char *path, const struct stat *before,
                          const std::string &name, WholeBytes *bytes, std::string *error) {
  size_t size = (size_t)before->st_size;
  if (size == 0)
    return TRUE;
  void *at = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) {
    *error = name + ": " + g_strerror(errno);
    return FALSE;
  }
  bytes->held = at;
  bytes->held_length = size;
  gboolean whole = pieces_read(fd, (guchar *)at, size);
  if (!whole && errno != 0) {
    *error = name + ": " + g_strerror(errno);
    return FALSE;
  }
  struct stat after, named;
  if (!whole || fstat(fd, &after) != 0 || !file_same(before, &after) || stat(path, &named) != 0 ||
      !file_same(before, &named)) {
    *error = name + " changed while it was read; nothing written";
    return FALSE;
  }
  bytes->data = (const guchar *)at;
  bytes->length = size;
  return TRUE;
}

/* Reads what fd holds into bytes, as its kind of file is read; standard
 * input as a stream whatever it is, since it may have been read from
 * before. */
static gboolean fd_read(int fd, const char *path, const std::string &name,
                        const StreamLimits *limits, WholeBytes *bytes, std::string *error) {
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
    return file_read(fd, path, &info, name, bytes, error);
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
  gboolean ok = fd_read(fd, path, name, limits, bytes, error);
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
  if (bytes->held)
    munmap(bytes->held, bytes->held_length);
  if (bytes->read)
    g_byte_array_unref(bytes->read);
  memset(bytes, 0, sizeof(*bytes));
}
