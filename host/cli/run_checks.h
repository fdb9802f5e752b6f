/* A file's run's checks before its read and call (run_checks.cpp), for
 * run.cpp alone. */
#ifndef TONEJOLT_HOST_CLI_RUN_CHECKS_H
#define TONEJOLT_HOST_CLI_RUN_CHECKS_H

#include <string>

#include "host/cli/run.h"
#include "host/image/image.h"
#include "host/report/report.h"

/* The display name of a file on the progress line and in warnings:
 * "standard input" for "-". */
std::string shown_name(const char *path);
/* Whether OUTPUT can be written, as far as is known before INPUT is read;
 * FALSE with why. */
gboolean output_check(const char *output, const SaveOptions *save, gboolean force,
                      std::string *error);
/* Warns when the selection text gave (shown: its rectangle in the picture
 * as shown) misses the image, which then stays as it was. */
void selection_warn(const char *text, const gint *shown, const HostImage *image, const char *input);
/* Whether the plug-in can take the request's call: exit_success with the
 * procedure it registered, or the status and why not. */
ExitStatus call_check(const std::string &plug_in, const RunRequest *request, std::string *procedure,
                      std::string *error);

#endif
