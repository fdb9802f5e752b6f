/* A Windows-side stand-in for the plug-in library's gimp_main, so that the
 * entry can be linked into a GUI program and run under a Windows loader. It
 * tells what the entry handed it, for a test to compare with what it passed.
 * Test code only.
 *
 * TONEJOLT_STAND_IN_REPORT names the file it writes, where set:
 *   argc N            the count
 *   argv HEX          one line per argument, its bytes in hex ("argv " when empty)
 *   end null|set      whether argv[argc] is the null pointer
 *   opens I           for each argument I >= 1 naming a file it can open to read
 *   console yes|no    whether the process is attached to a console
 * It returns TONEJOLT_STAND_IN_STATUS (0 where unset), or 125 when it cannot
 * write the report. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <libgimp/gimp.h>

/* A console's handles can be inherited or missing; what shows the process is
 * attached to one is the console's list of processes. */
static bool has_console() {
  DWORD first;
  return GetConsoleProcessList(&first, 1) > 0;
}

extern "C" int gimp_main(int argc, char *argv[]) {
  const char *report_path = getenv("TONEJOLT_STAND_IN_REPORT");
  if (report_path) {
    FILE *report = fopen(report_path, "wb");
    if (!report)
      return 125;
    fprintf(report, "argc %d\n", argc);
    for (int i = 0; i < argc; i++) {
      fprintf(report, "argv ");
      for (const unsigned char *c = (const unsigned char *)argv[i]; *c; c++)
        fprintf(report, "%02x", *c);
      fprintf(report, "\n");
    }
    fprintf(report, "end %s\n", argv[argc] ? "set" : "null");
    for (int i = 1; i < argc; i++) {
      FILE *named = fopen(argv[i], "rb");
      if (named) {
        fprintf(report, "opens %d\n", i);
        fclose(named);
      }
    }
    fprintf(report, "console %s\n", has_console() ? "yes" : "no");
    if (fclose(report) != 0)
      return 125;
  }
  const char *status = getenv("TONEJOLT_STAND_IN_STATUS");
  return status ? atoi(status) : 0;
}
