/* Whole writes and reads: every write the host makes of a buffer goes
 * through one loop, and every file it reads in full through one read. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/io/io.h"

gboolean text_write(int fd, void *data, std::string *error) {
  const std::string *text = (const std::string *)data;
  if (write_all(fd, text->data(), text->size()))
    return TRUE;
  *error = g_strerror(errno);
  return FALSE;
}

/* Standard input can't be mapped: it is read to its end. */
static gboolean stdin_read(size_t most, const char *too_long, WholeBytes *bytes,
                           std::string *error) {
  bytes->read = g_byte_array_new();
  guchar buffer[1 << 16];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error = std::string("cannot read standard input: ") + g_strerror(errno);
      return FALSE;
    }
    if (n == 0)
      break;
    if (bytes->read->len + (size_t)n > most) {
      *error = too_long;
      return FALSE;
    }
    g_byte_array_append(bytes->read, buffer, (guint)n);
  }
  bytes->data = bytes->read->data;
  bytes->length = bytes->read->len;
  return TRUE;
}

gboolean read_all(const char *path, size_t most, const char *too_long, WholeBytes *bytes,
                  std::string *error) {
  memset(bytes, 0, sizeof(*bytes));
  if (strcmp(path, "-") == 0) {
    if (stdin_read(most, too_long, bytes, error))
      return TRUE;
    read_all_release(bytes);
    return FALSE;
  }
  struct stat info;
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = std::string("cannot read ") + path + ": it is a folder";
    return FALSE;
  }
  GError *failure = NULL;
  bytes->mapped = g_mapped_file_new(path, FALSE, &failure);
  if (!bytes->mapped) {
    /* GLib's message names the file and the cause. */
    *error = failure->message;
    g_error_free(failure);
    return FALSE;
  }
  bytes->data = (const guchar *)g_mapped_file_get_contents(bytes->mapped);
  bytes->length = g_mapped_file_get_length(bytes->mapped);
  return TRUE;
}

void read_all_release(WholeBytes *bytes) {
  if (bytes->mapped)
    g_mapped_file_unref(bytes->mapped);
  if (bytes->read)
    g_byte_array_unref(bytes->read);
  memset(bytes, 0, sizeof(*bytes));
}
