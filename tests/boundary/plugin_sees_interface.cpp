/* Built with the plug-in's include path: what the plug-in may include. */
#include <libgimp/gimp.h>

#include "plugin/engine/scatter.h"
#include "plugin/ui/ui.h"
