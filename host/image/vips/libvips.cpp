/* The libvips module's entry: libvips started, as a reader of outside
 * input, and the table of the module's calls answered; and libvips's
 * failures told as one line. The one place that knows how libvips is set
 * up. */
#include <string.h>

#include <gmodule.h>

#include "host/image/vips_module.h"
#include "host/image/vips/vips_private.h"

/* The modules of libvips whose formats the host reads and writes: HEIF
 * and AVIF, and ImageMagick's, for BMP. */
static const char *const modules_taken[] = { "vips-heif.so", "vips-magick.so" };

/* The folder of libvips's modules, as this build found libvips installed
 * (g_free it). */
static gchar *modules_folder(void) {
  return g_strdup_printf("%s/vips-modules-%d.%d", TONEJOLT_VIPS_LIBDIR, vips_version(0),
                         vips_version(1));
}

/* Whether the modules the host needs are where this build found them: if
 * not, libvips is left to find its modules itself. */
static gboolean modules_found(void) {
  gchar *folder = modules_folder();
  gboolean found = TRUE;
  for (const char *module : modules_taken) {
    gchar *path = g_build_filename(folder, module, NULL);
    found = found && g_file_test(path, G_FILE_TEST_IS_REGULAR);
    g_free(path);
  }
  g_free(folder);
  return found;
}

/* Loads the modules the host needs, as libvips loads each of its own. */
static void modules_load(void) {
  gchar *folder = modules_folder();
  for (const char *module : modules_taken) {
    gchar *path = g_build_filename(folder, module, NULL);
    GModule *loaded = g_module_open(path, G_MODULE_BIND_LAZY);
    if (loaded)
      g_module_make_resident(loaded);
    g_free(path);
  }
  g_free(folder);
}

/* FALSE with libvips's cause where it cannot start (its library or its
 * modules damaged, or no memory): every run that needs it then says so. */
static gboolean vips_start(const char *argv0, std::string *error) {
  /* libvips loads every module in its folder as it starts, and three of
   * the five Debian ships (PDF, whole-slide images, JPEG XL) read nothing
   * the host takes while they take a third of the start: libvips is sent
   * to look for modules where there are none (/nonexistent is, by Debian's
   * rule, never there), and the two needed are loaded by name. A VIPSHOME
   * of the user's own is left as it is. */
  gboolean by_name = !g_getenv("VIPSHOME") && modules_found();
  if (by_name)
    g_setenv("VIPSHOME", "/nonexistent", TRUE);
  if (VIPS_INIT(argv0 ? argv0 : "tonejolt") != 0) {
    *error = "cannot start libvips: " + vips_failure();
    return FALSE;
  }
  if (by_name) {
    g_unsetenv("VIPSHOME");
    /* Before the block below, which covers only the loaders there are. */
    modules_load();
  }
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
  return TRUE;
}

static gboolean saver_found(const char *suffix) {
  gboolean found = vips_foreign_find_save(suffix) != NULL;
  vips_error_clear();
  return found;
}

extern "C" G_MODULE_EXPORT const VipsCalls *tonejolt_vips_calls(const char *argv0,
                                                                std::string *error) {
  static const VipsCalls calls = { vips_load_open, vips_rows_read,      vips_header_fields,
                                   vips_write_fd,  vips_alpha_off_copy, vips_turn,
                                   saver_found,    vips_options_valid,  tiff_splice,
                                   vips_rows_drop };
  static gboolean started;
  if (!started && !vips_start(argv0, error))
    return NULL;
  started = TRUE;
  return &calls;
}

/* One message's text, the layers' names before it taken off (a word of
 * letters, digits and underscores before ": ", as many as there are);
 * *io says whether one was libvips's own reading or writing. */
static const char *layers_dropped(const char *line, gboolean *io) {
  static const char *const io_layers[] = { "source", "target", "wbuffer_write", "vips_source",
                                           "vips_target" };
  static const char word_chars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  for (;;) {
    size_t word = strspn(line, word_chars);
    if (word == 0 || strncmp(line + word, ": ", 2) != 0)
      return line;
    for (const char *layer : io_layers)
      if (strlen(layer) == word && strncmp(line, layer, word) == 0)
        *io = TRUE;
    line += word + 2;
  }
}

/* text without the quotes libvips puts around values (an apostrophe
 * inside a word stays), nor libheif's error code at its end. */
static std::string quotes_dropped(const char *text) {
  std::string clean;
  for (const char *p = text; *p; p++) {
    gboolean inside_word = p > text && g_ascii_isalnum(p[-1]) && g_ascii_isalnum(p[1]);
    if (*p == '`' || *p == '"' || (*p == '\'' && !inside_word))
      continue;
    if (g_str_has_prefix(p, "\u201c") || g_str_has_prefix(p, "\u201d")) {
      p += strlen("\u201c") - 1;
      continue;
    }
    clean += *p;
  }
  size_t code = clean.rfind(" (");
  if (code != std::string::npos && clean.back() == ')' &&
      clean.find_first_not_of("0123456789.", code + 2) == clean.size() - 1)
    clean.resize(code);
  while (!clean.empty() && strchr(" ;.", clean.back()))
    clean.pop_back();
  return clean;
}

const char vips_ends_early[] = "the file ends early";

/* ImageMagick's words for a file that stops short of its data. */
static const char *const magick_ends_early[] = { "unexpected end-of-file",
                                                 "insufficient image data" };

/* An ImageMagick exception (its reason, " : " or a quoted name and the
 * errno left over from its last read, " @ " and its source place) as its
 * reason alone; a file that ends early in our words. */
static std::string magick_reason(const char *line) {
  std::string reason = line;
  reason = reason.substr(0, reason.find(" @ "));
  reason = reason.substr(0, reason.find(" : "));
  reason = reason.substr(0, reason.find(" `"));
  while (!reason.empty() && reason.back() == ' ')
    reason.pop_back();
  for (const char *early : magick_ends_early)
    if (g_str_has_prefix(reason.c_str(), early))
      return vips_ends_early;
  return reason;
}

/* libvips's error buffer as one line in the tool's voice: a failed system
 * call is the cause, whatever the layers above it made of it; else the
 * loader's or saver's messages, joined, and libvips's own reading and
 * writing ("bad seek", "write error") only where nothing else spoke.
 * Where ImageMagick spoke, its reason alone: the system error beside it
 * is whatever errno its last read left, and libvips's line after it
 * ("unable to read buffer") says nothing more. Clears the buffer. */
std::string vips_failure(void) {
  gchar **lines = g_strsplit(vips_error_buffer(), "\n", -1);
  std::string said, io_said, system_cause, magick_said;
  for (gint i = 0; lines[i]; i++) {
    gboolean io = FALSE;
    const char *line = lines[i];
    const char *magick = strstr(line, "Magick error: ");
    if (magick) {
      std::string reason = magick_reason(magick + strlen("Magick error: "));
      if (!reason.empty() && magick_said.find(reason) == std::string::npos)
        magick_said += (magick_said.empty() ? "" : "; ") + reason;
      continue;
    }
    gboolean system = g_str_has_prefix(line, "unix error: ");
    std::string text = quotes_dropped(layers_dropped(system ? line + 12 : line, &io));
    std::string *into = system ? &system_cause : io ? &io_said : &said;
    if (text.empty() || (system && g_str_has_prefix(text.c_str(), "Unknown error")) ||
        into->find(text) != std::string::npos)
      continue;
    *into += (into->empty() ? "" : "; ") + text;
  }
  g_strfreev(lines);
  vips_error_clear();
  if (!magick_said.empty())
    return magick_said;
  if (!system_cause.empty())
    return system_cause;
  if (!said.empty())
    return said;
  return io_said.empty() ? std::string("unknown error") : io_said;
}
