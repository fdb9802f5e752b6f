/* The plug-in's registration, kept between runs in the user's cache so
 * that a run queries the plug-in only when its file changed, and the check
 * that the procedure takes the call this host makes. */
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/io/io.h"
#include "host/call/call_private.h"
#include "protocol/calls.h"

static std::string cache_path(void) {
  return std::string(g_get_user_cache_dir()) + "/tonejolt/plug-ins.json";
}

/* What identifies the plug-in's file: a new build is a new plug-in. */
static std::string file_stamp(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    return "";
  return std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ino);
}

static nlohmann::ordered_json cache_read(void) {
  gchar *text = NULL;
  nlohmann::ordered_json cache;
  if (g_file_get_contents(cache_path().c_str(), &text, NULL, NULL))
    cache = nlohmann::ordered_json::parse(text, nullptr, false, false);
  g_free(text);
  return cache.is_object() ? cache : nlohmann::ordered_json::object();
}

/* Replaced whole, so that runs side by side read one or the other. */
static void cache_write(const nlohmann::ordered_json &cache) {
  std::string path = cache_path();
  gchar *folder = g_path_get_dirname(path.c_str());
  gboolean made = g_mkdir_with_parents(folder, 0700) == 0;
  g_free(folder);
  if (!made)
    return;
  /* A cache that can't be written is asked again next time: no failure
   * of the run. */
  std::string text = cache.dump(1) + "\n", ignored;
  atomic_replace(path.c_str(), 0600, text_write, &text, &ignored);
}

gboolean plug_in_registration(const std::string &path, nlohmann::ordered_json *registration,
                              std::string *error, gint timeout) {
  std::string stamp = file_stamp(path);
  nlohmann::ordered_json cache = cache_read();
  CallsInstall kept;
  if (!stamp.empty() && cache.contains(path) && cache[path].is_object() &&
      cache[path].value("stamp", "") == stamp && cache[path].contains("registration") &&
      calls_install_from_json(cache[path]["registration"], &kept)) {
    *registration = cache[path]["registration"];
    return TRUE;
  }
  /* The trace is the call's; a query on the way is not part of it. */
  FILE *held = NULL;
  trace_pause(&held);
  gboolean ok = plug_in_query(path, registration, error, timeout);
  trace_resume(held);
  if (!ok)
    return FALSE;
  if (!stamp.empty() && stamp == file_stamp(path)) {
    cache[path] = { { "stamp", stamp }, { "registration", *registration } };
    cache_write(cache);
  }
  return TRUE;
}

gboolean plug_in_takes_call(const nlohmann::ordered_json &registration, std::string *error) {
  static const gint64 types[7] = { PARAM_INT32, PARAM_IMAGE, PARAM_DRAWABLE, PARAM_INT32,
                                   PARAM_INT32, PARAM_INT32, PARAM_INT32 };
  const nlohmann::ordered_json &params = registration["params"];
  gboolean takes = params.size() == 7;
  for (gint i = 0; takes && i < 7; i++)
    takes = params[i]["type"].get<gint64>() == types[i];
  if (!takes)
    *error = "registers " + registration["name"].get<std::string>() + " with " +
             std::to_string(params.size()) +
             " parameters, not the run mode, image, drawable and four integers this host passes";
  return takes;
}
