/* What is checked before a file is read and called on, and said to the
 * user as it is: OUTPUT's folder and format, a selection that misses the
 * image, the plug-in's registration and the interactive mode's display. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "host/call/call.h"
#include "host/image/image.h"
#include "host/report/report.h"
#include "host/cli/run_checks.h"

/* The display name of a file on the progress line. */
std::string shown_name(const char *path) {
  if (strcmp(path, "-") == 0)
    return "standard input";
  gchar *name = g_filename_display_basename(path);
  std::string shown = name;
  g_free(name);
  return shown;
}

static gboolean folder_exists(const char *path) {
  if (strcmp(path, "-") == 0)
    return TRUE;
  gchar *folder = g_path_get_dirname(path);
  struct stat info;
  gboolean ok = stat(folder, &info) == 0 && S_ISDIR(info.st_mode);
  g_free(folder);
  return ok;
}

static gboolean display_opens(void) {
  Display *display = XOpenDisplay(NULL);
  if (!display)
    return FALSE;
  XCloseDisplay(display);
  return TRUE;
}

/* Whether OUTPUT can be written, as far as is known before INPUT is read:
 * standard output takes the input's format, known only once it is, and
 * takes no image data while it is a terminal unless forced, as gzip has it. */
gboolean output_check(const char *output, const SaveOptions *save, gboolean force,
                      std::string *error) {
  gboolean to_stdout = strcmp(output, "-") == 0;
  if (to_stdout && !force && isatty(STDOUT_FILENO)) {
    *error = "standard output is a terminal: image data is not written to one (use --force)";
    return FALSE;
  }
  if ((!to_stdout || save->format) && !image_output_check(output, save, NULL, error))
    return FALSE;
  if (!folder_exists(image_output_file(output).c_str())) {
    *error = std::string("the folder of OUTPUT does not exist: ") + output;
    return FALSE;
  }
  return TRUE;
}

/* A selection that misses the image leaves every pixel as it was. */
void selection_warn(const char *text, const gint *shown, const HostImage *image,
                    const char *input) {
  gint rect[4];
  image_rect_stored(image, shown, rect);
  gboolean misses = rect[2] == 0 || rect[3] == 0 || rect[0] >= image->width ||
                    rect[1] >= image->height || (gint64)rect[0] + rect[2] <= 0 ||
                    (gint64)rect[1] + rect[3] <= 0;
  /* The picture as shown is the stored one turned a quarter for 5 to 8. */
  gboolean turned = image_orientation(image) >= 5;
  if (misses)
    warn(shown_name(input) + ": the selection " + text + " misses the " +
         std::to_string(turned ? image->height : image->width) + "x" +
         std::to_string(turned ? image->width : image->height) + " image; nothing will change");
}

/* Whether the plug-in can take the call: it registers, within the
 * request's timeout, a procedure of the seven parameters a call passes
 * (exit_failed_call when not: the plug-in failed), and the interactive mode
 * has its display (exit_usage when not). Answers exit_success with the
 * registered procedure's name, or the status with why not. */
ExitStatus call_check(const std::string &plug_in, const RunRequest *request, std::string *procedure,
                      std::string *error) {
  nlohmann::ordered_json registration;
  if (!plug_in_registration(plug_in, &registration, error, request->timeout))
    return exit_failed_call;
  if (!plug_in_takes_call(registration, error)) {
    *error = "the plug-in " + plug_in + " " + *error;
    return exit_failed_call;
  }
  *procedure = registration["name"];
  if (request->mode == RUN_INTERACTIVE && !display_opens()) {
    *error = "the interactive mode needs a display, and none can be opened (is DISPLAY set?)";
    return exit_usage;
  }
  return exit_success;
}
