/* The libvips module's entry: libvips started, as a reader of outside
 * input, and the table of the module's calls answered. The one place that
 * knows how libvips is set up; its failures are told in vips_failure.cpp. */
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
