/* Where the host's companion files are: the plug-in and the two modules,
 * each looked for in the same three folders. */
#include "host/io/io.h"

std::vector<std::string> companion_folders(const char *argv0) {
  /* The build tree keeps them side by side; an installed prefix, moved or
   * not, keeps them in its libexec; a host copied alone still finds the
   * prefix it was built for. */
  gchar *self = g_file_read_link("/proc/self/exe", NULL);
  gchar *folder = g_path_get_dirname(self ? self : argv0 ? argv0 : ".");
  gchar *relative = g_canonicalize_filename(TONEJOLT_BIN_TO_LIBEXEC, folder);
  std::vector<std::string> folders = { folder, relative, TONEJOLT_LIBEXEC };
  g_free(relative);
  g_free(folder);
  g_free(self);
  return folders;
}

std::string companion_file(const char *argv0, const char *name) {
  const std::vector<std::string> folders = companion_folders(argv0);
  for (const std::string &at : folders) {
    std::string file = at + "/" + name;
    if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR))
      return file;
  }
  return folders[0] + "/" + name;
}
