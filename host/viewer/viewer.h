/* tonejolt --view: a window on the host's side, in the host's process, in
 * which a person opens an image, selects by hand, runs the procedure from
 * the menus its registration names, undoes, redoes and saves. */
#ifndef TONEJOLT_HOST_VIEWER_VIEWER_H
#define TONEJOLT_HOST_VIEWER_VIEWER_H

#include <string>
#include <vector>

#include "host/image/image.h"

/* Runs the window on files (none, or the one image to open), with the
 * store at store (NULL: the command line's default), the plug-in
 * executable plug_in and the files read as load says, until the user
 * quits. Answers the exit status: 0, or 2 with one line on stderr when
 * there is no display, the plug-in cannot be queried or the image cannot
 * be read. */
int viewer_main(gchar **files, const char *store, const std::string &plug_in,
                const LoadOptions *load);

/* viewer_main as the viewer module (tonejolt-viewer) exports it, by this
 * name, for the host to load only for --view. */
#define VIEWER_MAIN_SYMBOL "tonejolt_viewer_main"
typedef int (*ViewerMainFn)(gchar **files, const char *store, const char *plug_in,
                            const LoadOptions *load);

/* A message of the host's, written for the command line, in a window's
 * words: no option named, nothing said of OUTPUT. */
std::string viewer_wording(const std::string &message);

/* Whether a registration's image types ("RGB*", "RGB*, GRAY*", ...) take
 * an image of type. */
gboolean viewer_types_match(const char *image_types, ImageType type);

/* The menus of a registration's menu path under <Image>/, the last one the
 * entry itself ("<Image>/Filters/Colors/Tonejolt": Filters, Colors,
 * Tonejolt); empty for a path outside an image window. */
std::vector<std::string> viewer_menu_path(const char *menu_path);

#endif
