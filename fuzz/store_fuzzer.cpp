/* Feeds the store reader every input as the store file, then works the
 * plug-in's three calls on what it read, and checks that a store read and
 * saved again reads back the same: every block the first read had, with
 * the same bytes, and a block of the input's own bytes besides. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sanitizer/common_interface_defs.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_files.h"
#include "host/call/call_private.h"

/* No key that a store file can hold has a space or a newline in it. */
static const char added_key[] = "fuzz-added-block";

/* Through the sanitizers' report, which libFuzzer keeps when it closes the
 * harness's stderr. */
static void fail(const char *what, const std::string &key) {
  std::string message =
      std::string("the store broke a promise: ") + what + " (key \"" + key + "\")";
  __sanitizer_report_error_summary(message.c_str());
  abort();
}

/* The keys the input may hold: what comes before the first space of each
 * line, cut at a NUL as a C string would be. A few suffice; the reader
 * has to parse the whole file anyway. */
static std::vector<std::string> candidate_keys(const uint8_t *data, size_t size) {
  std::vector<std::string> keys;
  size_t at = 0;
  while (at < size && keys.size() < 32) {
    size_t end = at;
    while (end < size && data[end] != '\n')
      end++;
    size_t space = at;
    while (space < end && data[space] != ' ' && data[space] != '\0')
      space++;
    std::string key((const char *)data + at, space - at);
    if (key != added_key)
      keys.push_back(key);
    at = end + 1;
  }
  keys.emplace_back(added_key);
  return keys;
}

static std::vector<guchar> read_block(const std::string &key) {
  gint32 size = store_get_size(key.c_str());
  if (size < 0)
    fail("negative block size", key);
  std::string bytes;
  if (!store_get(key.c_str(), &bytes) && size != 0)
    fail("a size for a block that is not there", key);
  if (bytes.size() != (size_t)size)
    fail("a block of another size than the store claims", key);
  return std::vector<guchar>(bytes.begin(), bytes.end());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  /* Every call is traced, as the host does with --trace, to work the trace's
   * encoding of the keys and blocks too. */
  std::string error;
  if (!trace_open("/dev/null", &error)) {
    fprintf(stderr, "fuzz: %s\n", error.c_str());
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = fuzz_folder() + "/store";
  fuzz_write_file(path, data, size);

  std::vector<std::string> keys = candidate_keys(data, size);
  std::vector<std::vector<guchar>> blocks;
  store_open(path.c_str());
  for (const std::string &key : keys)
    blocks.push_back(read_block(key));

  /* Writing each block back saves the file each time, as a plug-in that
   * stores its values does; then the input itself as a block of its own. */
  std::string refused;
  for (size_t i = 0; i + 1 < keys.size(); i++)
    store_set(keys[i].c_str(), blocks[i].data(), (guint32)blocks[i].size(), &refused);
  store_set(added_key, data, (guint32)size, &refused);
  blocks.back().assign(data, data + size);

  /* A file that is not a store is left byte for byte as it was, and reads
   * as none again; a store keeps every block saved into it. */
  gchar *after = NULL;
  gsize after_length = 0;
  gboolean left = g_file_get_contents(path.c_str(), &after, &after_length, NULL) && size > 0 &&
                  after_length == size && memcmp(after, data, size) == 0;
  g_free(after);
  store_open(path.c_str());
  gboolean all_saved = TRUE, none = TRUE;
  for (size_t i = 0; i < keys.size(); i++) {
    std::vector<guchar> again = read_block(keys[i]);
    all_saved = all_saved && again == blocks[i];
    none = none && again.empty();
  }
  if (!all_saved && !(left && none))
    fail("block differs after a save and a read", keys.back());
  fuzz_remove_file(path);
  return 0;
}
