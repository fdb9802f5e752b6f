/* Loading the libvips module (vips_module.h) on the host's side: found as
 * the plug-in is found, opened once with GModule, its one function asked
 * for the table of calls. A failure is kept and said again to every later
 * caller, so that the run names the same file and cause each time. */
#include <gmodule.h>

#include "host/image/vips_module.h"
#include "host/io/io.h"

/* What image_io_init was told, for libvips's start. */
static const char *program;
/* The calls once loaded; the message of a load that failed. */
static const VipsCalls *calls;
static std::string load_failure;

std::string vips_module_path(void) {
  return companion_file(program, TONEJOLT_VIPS_MODULE);
}

const VipsCalls *vips_calls(std::string *error) {
  if (calls || !load_failure.empty()) {
    if (!calls && error)
      *error = load_failure;
    return calls;
  }
  std::string file = vips_module_path();
  /* Lazily: a test program links only the host functions it calls, and
   * the module's calls into the others are then never made. */
  GModule *module = g_module_open(file.c_str(), G_MODULE_BIND_LAZY);
  gpointer symbol = NULL;
  if (module && g_module_symbol(module, VIPS_CALLS_SYMBOL, &symbol) && symbol) {
    g_module_make_resident(module);
    std::string why;
    calls = ((VipsCallsFn)symbol)(program, &why);
    if (calls)
      return calls;
    load_failure = why;
  } else {
    load_failure = "cannot load the image module " + file + ": " + g_module_error();
    if (module)
      g_module_close(module);
  }
  if (error)
    *error = load_failure;
  return NULL;
}

void image_io_init(const char *argv0) {
  if (argv0 && !program)
    program = g_strdup(argv0);
  vips_calls(NULL);
}
