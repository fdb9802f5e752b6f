/* The procedure-data store: blocks of bytes under a key that outlive the
 * process, kept in one file that is replaced atomically. The file is text:
 * a header line, then one "key hex-bytes" line per block. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "host/host.h"

// Keeps blocks in a map in memory and mirrors them to a text file. The first get or accepted set
// reads the file once; after that, gets answer from the map, and each accepted set rewrites the
// whole file. store_open only picks the path and forgets what was loaded, so it has to come before
// the calls that should use that path. A file that cannot be read or parsed counts as empty, with
// a warning unless it is merely absent.
static const char store_header[] = "tonejolt-store 1";

// Empty until store_open or the first load fills it in.
static std::string store_path;
static gboolean store_loaded;
// Ordered by key, so the same blocks are written in the same order.
static std::map<std::string, std::vector<guchar>> store_blocks;

std::string store_default_path(void) {
  const char *state = getenv("XDG_STATE_HOME");
  std::string base;
  // A relative value is ignored: with it, or with none, home /home/u gives
  // /home/u/.local/state/tonejolt/store.
  if (state && state[0] == '/')
    base = state;
  else
    base = std::string(g_get_home_dir()) + "/.local/state";
  return base + "/tonejolt/store";
}

void store_open(const char *path) {
  store_path = path ? path : store_default_path();
  store_loaded = FALSE;
  store_blocks.clear();
}

// A space ends the key and a newline ends the line in the file, so a key may hold only the bytes
// 33 to 126.
static gboolean key_is_plain(const std::string &key) {
  if (key.empty())
    return FALSE;
  for (unsigned char c : key)
    if (c <= ' ' || c >= 127)
      return FALSE;
  return TRUE;
}

// Answers -1 for anything but 0-9 and a-f; upper-case digits are refused too.
static gint hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

/* Parses the file's text; FALSE if it is not a store. */
static gboolean store_parse(const std::string &text,
                            std::map<std::string, std::vector<guchar>> *blocks) {
  size_t at = 0;
  gboolean header_seen = FALSE;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      return FALSE; /* every line ends in a newline; a cut file doesn't */
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!header_seen) {
      if (line != store_header)
        return FALSE;
      header_seen = TRUE;
      continue;
    }
    // The first space splits the line. An empty block is a key, a space and nothing more, and
    // parses to zero bytes.
    size_t space = line.find(' ');
    if (space == std::string::npos)
      return FALSE;
    std::string key = line.substr(0, space);
    std::string hex = line.substr(space + 1);
    /* gimp_get_data_size answers a gint32: a longer block would be
     * reported shorter than gimp_get_data copies. */
    if (!key_is_plain(key) || hex.size() % 2 != 0 || hex.size() / 2 > (size_t)G_MAXINT32)
      return FALSE;
    // Two digits make a byte: "0aff" gives 0 * 16 + 10 = 10, then 15 * 16 + 15 = 255.
    std::vector<guchar> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) {
      gint high = hex_digit(hex[2 * i]), low = hex_digit(hex[2 * i + 1]);
      if (high < 0 || low < 0)
        return FALSE;
      bytes[i] = (guchar)(high * 16 + low);
    }
    (*blocks)[key] = bytes;
  }
  // An empty file has no header, so it is not a store.
  return header_seen;
}

static void store_load(void) {
  if (store_loaded)
    return;
  // Set before the read, so a failed read is neither retried nor warned about again.
  store_loaded = TRUE;
  if (store_path.empty())
    store_path = store_default_path();

  gchar *contents = NULL;
  gsize length = 0;
  GError *error = NULL;
  if (!g_file_get_contents(store_path.c_str(), &contents, &length, &error)) {
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      fprintf(stderr, "tonejolt: cannot read the store %s (%s); starting with an empty one\n",
              store_path.c_str(), error->message);
    g_error_free(error);
    return;
  }
  std::string text(contents, length);
  g_free(contents);
  if (!store_parse(text, &store_blocks)) {
    // The parser fills the map as it goes, so a bad line leaves the blocks before it behind.
    store_blocks.clear();
    fprintf(stderr, "tonejolt: the store %s is not a tonejolt store; starting with an empty one\n",
            store_path.c_str());
  }
}

/* Writes every block to a temporary file beside the store and renames it
 * over the store, so a reader sees the old file or the new, never half. */
static gboolean store_save(std::string *error) {
  gchar *folder = g_path_get_dirname(store_path.c_str());
  if (g_mkdir_with_parents(folder, 0700) != 0) {
    *error = std::string("cannot make the folder ") + folder + ": " + g_strerror(errno);
    g_free(folder);
    return FALSE;
  }
  g_free(folder);

  std::string text = std::string(store_header) + "\n";
  for (const auto &[key, bytes] : store_blocks)
    text += key + " " + trace_hex(bytes.data(), bytes.size()) + "\n";

  // In the store's own folder, so that the rename stays within one file system. g_mkstemp
  // overwrites the X's in place.
  std::string temporary = store_path + ".XXXXXX";
  gint fd = g_mkstemp(&temporary[0]);
  if (fd < 0) {
    *error = "cannot write the store " + store_path + ": " + g_strerror(errno);
    return FALSE;
  }
  size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text; the loop goes on from where it stopped.
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    written += (size_t)n;
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  gboolean ok = written == text.size() && fsync(fd) == 0;
  // close comes first in the expression so that it runs even when the write failed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), store_path.c_str()) != 0) {
    *error = "cannot write the store " + store_path + ": " + g_strerror(errno);
    unlink(temporary.c_str());
    return FALSE;
  }
  return TRUE;
}

// Answers 0 both for an unknown key and for an empty block.
extern "C" gint32 gimp_get_data_size(gchar *id) {
  store_load();
  auto found = store_blocks.find(id ? id : "");
  gint32 size = found == store_blocks.end() ? 0 : (gint32)found->second.size();
  trace_call_result("gimp_get_data_size", nlohmann::json::array({ id ? id : "" }), size);
  return size;
}

// The caller provides room for gimp_get_data_size bytes; data is left untouched when the key is
// unknown.
extern "C" void gimp_get_data(gchar *id, gpointer data) {
  store_load();
  auto found = store_blocks.find(id ? id : "");
  if (found == store_blocks.end()) {
    trace_call_result("gimp_get_data", nlohmann::json::array({ id ? id : "" }), nullptr);
    return;
  }
  const std::vector<guchar> &bytes = found->second;
  /* An empty block has no storage: memcpy must not see its null pointer. */
  if (!bytes.empty())
    memcpy(data, bytes.data(), bytes.size());
  trace_call_result("gimp_get_data", nlohmann::json::array({ id }),
                    trace_hex(bytes.data(), bytes.size()));
}

extern "C" void gimp_set_data(gchar *id, gpointer data, guint32 length) {
  std::string key = id ? id : "";
  trace_call("gimp_set_data", nlohmann::json::array({ key, trace_hex(data, length), length }));
  if (!key_is_plain(key)) {
    fprintf(stderr, "tonejolt: not storing a block under the key \"%s\"\n", key.c_str());
    return;
  }
  // The same limit as in store_parse, which would otherwise refuse the whole file at the next
  // load.
  if (length > (guint32)G_MAXINT32) {
    fprintf(stderr, "tonejolt: not storing a block of %u bytes\n", length);
    return;
  }
  // Loaded before the insert, or the save would drop the blocks already in the file.
  store_load();
  const guchar *bytes = (const guchar *)data;
  store_blocks[key] = std::vector<guchar>(bytes, bytes + length);
  std::string error;
  // When the save fails the block stays in the map, so later gets in this process still find it.
  if (!store_save(&error))
    fprintf(stderr, "tonejolt: %s\n", error.c_str());
}
