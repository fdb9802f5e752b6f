/* The executable's entry: the process's arguments go to gimp_main unchanged,
 * which reaches the plug-in through PLUG_IN_INFO. */
#include <libgimp/gimp.h>

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>

/* A program of the GUI subsystem starts here and never reaches main. */
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
  (void)instance;
  (void)previous;
  (void)command_line;
  (void)show;
  return gimp_main(__argc, __argv);
}
#else
int main(int argc, char *argv[]) {
  return gimp_main(argc, argv);
}
#endif
