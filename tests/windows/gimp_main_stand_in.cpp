/* A Windows-side stand-in for the plug-in library's gimp_main, so that the
 * entry can be linked into a GUI program and checked. Test code only. */
#include <libgimp/gimp.h>

extern "C" int gimp_main(int argc, char *argv[]) {
  return argc >= 1 && argv && argv[0] ? 0 : 1;
}
