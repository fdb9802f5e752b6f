/* The libvips module (tonejolt-vips): every call the image folder makes
 * into libvips, in a shared module the host loads the first time a run
 * needs it (a format our own codecs do not read or write, a conversion
 * they do not make, EXIF only libvips parses), so that a PNG or JPEG run
 * neither links nor starts libvips; exiv2 too, which only a TIFF libvips
 * wrote needs. The module calls back into the host's own functions, which
 * the executable exports. */
#ifndef TONEJOLT_HOST_IMAGE_VIPS_MODULE_H
#define TONEJOLT_HOST_IMAGE_VIPS_MODULE_H

#include <string>

#include <glib.h>

#include "host/image/image_private.h"

/* What the module does, each as the host's function it stands in for
 * says. Every message is one line. */
typedef struct {
  /* image_load_open's header phase for a file our readers leave, of its
   * page (from 1) or every page (PAGES_ROLL): LOAD_REFUSED (or
   * LOAD_REFUSED_MODEL) with the refusal or the failure in why (the file's
   * name not in it). */
  LoadResult (*load_open)(const WholeBytes *input, gint page, const LoadOptions *options,
                          HostImage *image, ImageRows *rows, gint *count, std::string *why,
                          std::string *notice);
  /* Decodes the rows load_open left into the pixels, and lets them go;
   * FALSE with libvips's cause. */
  gboolean (*rows_read)(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *cause);
  /* Takes the fields libvips's loader reads from a file's header (its EXIF
   * parsed) that fields does not have yet, and the resolution it gives;
   * FALSE where it reads none. */
  gboolean (*header_fields)(const std::string &file, ImageFields *fields, double *xres,
                            double *yres);
  /* Writes image in format by libvips's saver; FALSE with a cause. */
  gboolean (*write_fd)(int fd, const HostImage *image, const OutputFormat *format,
                       const OutputName *name, const SaveOptions *options, std::string *error);
  /* image without its alpha, as libvips's JPEG saver takes it off, into
   * *flat (its pixels g_free'd by the caller, its metadata image's);
   * FALSE, *flat empty, where libvips fails. */
  gboolean (*alpha_off_copy)(const HostImage *image, const SaveOptions *options, HostImage *flat);
  /* from's pixels turned as orientation (2 to 8) says, g_malloc'ed into
   * *pixels at the size they come out; FALSE with libvips's cause. */
  gboolean (*turn)(const HostImage *from, gint orientation, void **pixels, gint *width,
                   gint *height, std::string *error);
  /* Whether this libvips has a saver for the suffix (".heic"). */
  gboolean (*saver_found)(const char *suffix);
  /* save_options_valid for the options libvips's saver takes. */
  gboolean (*options_valid)(const OutputFormat *format, const OutputName &name, std::string *error);
  /* tiff_splice, by exiv2: here, as only a TIFF libvips wrote needs it. */
  gboolean (*tiff_splice)(const ImageMeta *meta, const std::string &written, std::string *out,
                          std::string *error);
  /* Lets go of the rows load_open left, none decoded. Can't fail. */
  void (*rows_drop)(ImageRows *rows);
} VipsCalls;

/* The one function the module exports, by this name: starts libvips (once;
 * argv0 may be NULL) and answers its calls; NULL, with a one-line cause in
 * error, where libvips cannot start. */
#define VIPS_CALLS_SYMBOL "tonejolt_vips_calls"
typedef const VipsCalls *(*VipsCallsFn)(const char *argv0, std::string *error);

/* The module's calls, the module loaded and libvips started the first
 * time: NULL, with a one-line message naming the file and the loader's
 * error, where it cannot be loaded (then every later call says the same). */
const VipsCalls *vips_calls(std::string *error);

/* The module's file as the host looks for it, as it looks for the plug-in:
 * beside the executable (the build tree), in ../libexec/tonejolt relative
 * to it (a moved prefix), in the libexec this build installs to (a host
 * copied alone). The first that exists; the first looked at where none
 * does. */
std::string vips_module_path(void);

#endif
