/* Built with the plug-in's include path, and must not build: the messages
 * are the library's business, not the plug-in's. */
#include <libgimp/gimp.h>

#include "protocol/wire.h"
