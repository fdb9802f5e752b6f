/* Built with the plug-in's include path, and must not build: the host's
 * headers are not on it. */
#include <libgimp/gimp.h>

#include "host/image/image.h"
