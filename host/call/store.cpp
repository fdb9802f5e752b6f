/* The procedure-data store: blocks of bytes under a key that outlive the
 * process, kept in one file that is replaced atomically. The file is text:
 * a header line, then one "key hex-bytes" line per block. A file that is
 * not one is never written over: a mistyped --store must not cost a file. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "host/io/io.h"
#include "host/call/call_private.h"
#include "host/report/report.h"
#include "protocol/calls.h"

static const char store_header[] = "tonejolt-store 1";

static std::string store_path;
static gboolean store_loaded;
/* The file is there and is not a store (or cannot be read): it is left
 * as it is, and the blocks of this process are kept in memory only. */
static gboolean store_refused;
static std::map<std::string, std::vector<guchar>> store_blocks;
/* While a call runs, its blocks wait for the call to answer. */
static gboolean store_held;
static gboolean store_changed;

std::string store_default_path(void) {
  const char *state = getenv("XDG_STATE_HOME");
  std::string base;
  if (state && state[0] == '/')
    base = state;
  else
    base = std::string(g_get_home_dir()) + "/.local/state";
  return base + "/tonejolt/store";
}

void store_open(const char *path) {
  store_path = path ? path : store_default_path();
  store_discard();
}

static gboolean key_is_plain(const std::string &key) {
  if (key.empty())
    return FALSE;
  for (unsigned char c : key)
    if (c <= ' ' || c >= 127)
      return FALSE;
  return TRUE;
}

/* Whether c is a digit of the store's lower-case hex; its value in *value. */
static gboolean hex_digit(char c, gint *value) {
  if (c >= '0' && c <= '9')
    *value = c - '0';
  else if (c >= 'a' && c <= 'f')
    *value = c - 'a' + 10;
  else
    return FALSE;
  return TRUE;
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
    size_t space = line.find(' ');
    if (space == std::string::npos)
      return FALSE;
    std::string key = line.substr(0, space);
    std::string hex = line.substr(space + 1);
    /* gimp_get_data_size answers a gint32: a longer block would be
     * reported shorter than gimp_get_data copies. */
    if (!key_is_plain(key) || hex.size() % 2 != 0 || hex.size() / 2 > (size_t)G_MAXINT32)
      return FALSE;
    std::vector<guchar> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) {
      gint high, low;
      if (!hex_digit(hex[2 * i], &high) || !hex_digit(hex[2 * i + 1], &low))
        return FALSE;
      bytes[i] = (guchar)(high * 16 + low);
    }
    (*blocks)[key] = bytes;
  }
  return header_seen;
}

/* Reads the store once, at the first block asked for or stored. FALSE,
 * with a message, when the file is there but cannot be read or is not a
 * store: the blocks are then none, and the file is never written. A
 * missing file and an empty one are an empty store. */
static gboolean store_load(std::string *error) {
  if (store_loaded)
    return TRUE;
  store_loaded = TRUE;
  if (store_path.empty())
    store_path = store_default_path();

  gchar *contents = NULL;
  gsize length = 0;
  GError *failure = NULL;
  if (!g_file_get_contents(store_path.c_str(), &contents, &length, &failure)) {
    gboolean missing = g_error_matches(failure, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    if (!missing)
      *error = store_path + ": cannot be read as a store (" + failure->message + ")";
    g_error_free(failure);
    store_refused = !missing;
    return missing;
  }
  std::string text(contents, length);
  g_free(contents);
  if (length > 0 && !store_parse(text, &store_blocks)) {
    store_blocks.clear();
    *error = store_path + ": not a tonejolt store";
    store_refused = TRUE;
    return FALSE;
  }
  return TRUE;
}

/* The blocks, as a plug-in that asks for them finds them: a store that
 * cannot be read is said once, and is an empty one left on disk as it is. */
static void store_ready(void) {
  std::string error;
  if (!store_load(&error))
    say(error + "; left as it is, no values read from it or kept in it (--store takes a " +
        "store, a new file or an empty one)");
}

/* Writes every block through atomic_replace, so a reader sees the old
 * store or the new, never half. */
static gboolean store_save(std::string *error) {
  if (store_refused)
    return TRUE; /* said when it was read */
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

  std::string why;
  if (!atomic_replace(store_path.c_str(), 0600, text_write, &text, &why)) {
    *error = "cannot write the store " + store_path + ": " + why;
    return FALSE;
  }
  return TRUE;
}

gint32 store_get_size(const char *key) {
  store_ready();
  auto found = store_blocks.find(key ? key : "");
  gint32 size = found == store_blocks.end() ? 0 : (gint32)found->second.size();
  trace_call_result("gimp_get_data_size", nlohmann::json::array({ key ? key : "" }), size);
  return size;
}

gboolean store_get(const char *key, std::string *bytes) {
  store_ready();
  auto found = store_blocks.find(key ? key : "");
  if (found == store_blocks.end()) {
    trace_call_result("gimp_get_data", nlohmann::json::array({ key ? key : "" }), nullptr);
    return FALSE;
  }
  bytes->assign((const char *)found->second.data(), found->second.size());
  trace_call_result("gimp_get_data", nlohmann::json::array({ key }),
                    trace_hex(found->second.data(), found->second.size()));
  return TRUE;
}

gboolean store_set(const char *key_text, const void *data, guint32 length, std::string *error) {
  std::string key = key_text ? key_text : "";
  trace_call("gimp_set_data", nlohmann::json::array({ key, trace_hex(data, length), length }));
  if (!key_is_plain(key)) {
    *error = "not storing a block under the key \"" + key + "\"";
    return FALSE;
  }
  if (length > (guint32)G_MAXINT32) {
    *error = "not storing a block of " + std::to_string(length) + " bytes";
    return FALSE;
  }
  store_ready();
  const guchar *bytes = (const guchar *)data;
  store_blocks[key] = std::vector<guchar>(bytes, bytes + length);
  store_changed = TRUE;
  if (store_held)
    return TRUE;
  return store_commit(error);
}

void store_hold(void) {
  store_held = TRUE;
}

gboolean store_commit(std::string *error) {
  store_held = FALSE;
  if (!store_changed)
    return TRUE;
  store_changed = FALSE;
  return store_save(error);
}

void store_discard(void) {
  store_held = FALSE;
  store_changed = FALSE;
  store_loaded = FALSE;
  store_refused = FALSE;
  store_blocks.clear();
}

ServeOutcome store_serve(const WireMessage *request, WireMessage *reply, std::string *error) {
  switch (request->type) {
  case WIRE_GET_DATA_SIZE:
    *reply = wire_message(WIRE_REPLY, { store_get_size(request->text.c_str()) });
    return SERVE_ANSWERED;
  case WIRE_GET_DATA: {
    CallsData data = {};
    data.found = store_get(request->text.c_str(), &data.block);
    calls_data_encode(&data, reply);
    return SERVE_ANSWERED;
  }
  case WIRE_SET_DATA: {
    CallsSetData data;
    if (!calls_set_data_decode(request, &data, error))
      return SERVE_BROKEN;
    /* A block the store does not take is the plug-in's loss, not a broken
     * call: it is said, and the call goes on. */
    std::string refused;
    if (!store_set(data.key.c_str(), data.block.data(), (guint32)data.block.size(), &refused))
      say(refused);
    *reply = wire_message(WIRE_REPLY);
    return SERVE_ANSWERED;
  }
  }
  return SERVE_NOT_HANDLED;
}
