/* Starting libvips, as a reader of outside input, and its failures told
 * as one line: the one place that knows how libvips is set up. */
#include <string.h>

#include "host/image/image_private.h"

void image_io_init(const char *argv0) {
  static gboolean started;
  if (started)
    return;
  started = TRUE;
  if (VIPS_INIT(argv0 ? argv0 : "tonejolt") != 0)
    g_error("cannot start libvips: %s", vips_error_buffer());
  /* Every file is outside input: the loaders that libvips itself calls
   * unsafe for it (ImageMagick, PDF, MATLAB, ...) stay off. */
  vips_block_untrusted_set(TRUE);
  /* PPM is a header and raw samples: nothing there to exploit. */
  vips_operation_block_set("VipsForeignLoadPpm", FALSE);
  /* Warnings repeat what the error of the failed load says. */
  g_log_set_handler(
      "VIPS", G_LOG_LEVEL_WARNING, [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
      NULL);
  /* One file at a time: no operation cache to grow. */
  vips_cache_set_max(0);
}

/* libvips's error buffer as one line: its messages joined, the class
 * names that prefix them dropped. Clears the buffer. */
std::string vips_failure(void) {
  gchar **lines = g_strsplit(vips_error_buffer(), "\n", -1);
  std::string text;
  for (gint i = 0; lines[i]; i++) {
    const char *line = lines[i];
    const char *colon = strstr(line, ": ");
    if (colon && g_str_has_prefix(line, "Vips"))
      line = colon + 2;
    if (!*line || text.find(line) != std::string::npos)
      continue;
    if (!text.empty())
      text += "; ";
    text += line;
  }
  g_strfreev(lines);
  vips_error_clear();
  return text.empty() ? std::string("unknown error") : text;
}
