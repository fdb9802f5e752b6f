/* The embedded host's command line: which of its forms runs, the options
 * checked (options.cpp) before anything is read: one file, a batch, the
 * window, the query or the version. The parser fills one file's request;
 * only its INPUT and OUTPUT are set here. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmodule.h>

#include "host/cli/batch.h"
#include "host/call/call.h"
#include "host/image/image.h"
#include "host/io/io.h"
#include "host/cli/options.h"
#include "host/report/report.h"
#include "host/cli/run.h"
#include "host/viewer/viewer.h"

/* The registration on standard output. A plug-in that does not register
 * has failed as a call fails; a reader that left (| head) is told nothing,
 * as cat tells it nothing. */
static int query_procedure(const std::string &plug_in, const Options *options) {
  nlohmann::ordered_json registration;
  std::string error;
  if (!plug_in_query(plug_in, &registration, &error, options->run.timeout)) {
    say(error);
    return exit_failed_call;
  }
  if (!trace_end(&error)) {
    say(error);
    return exit_write_failed;
  }
  std::string text = registration.dump(2) + "\n";
  if (fputs(text.c_str(), stdout) < 0 || fflush(stdout) != 0) {
    if (!reader_gone(STDOUT_FILENO))
      say(std::string("cannot write standard output: ") + g_strerror(errno));
    return exit_write_failed;
  }
  return exit_success;
}

/* The --view window, from the viewer module, found as the libvips one
 * is: no other run links GTK. */
static int view_start(const char *argv0, const Options *options, const std::string &plug_in) {
  std::string file = companion_file(argv0, TONEJOLT_VIEWER_MODULE);
  GModule *module = g_module_open(file.c_str(), G_MODULE_BIND_LAZY);
  gpointer symbol = NULL;
  if (!module || !g_module_symbol(module, VIEWER_MAIN_SYMBOL, &symbol) || !symbol) {
    std::string why = g_module_error();
    if (module)
      g_module_close(module);
    return usage_error("cannot load the viewer module " + file + ": " + why);
  }
  g_module_make_resident(module);
  LoadOptions load = options->run.load;
  load.max_pixels = options_max_pixels(options);
  return ((ViewerMainFn)symbol)(options->files, options->run.store, plug_in.c_str(), &load);
}

/* Every form but the batch: the version, then, the options checked, the
 * window, the query, or one file's run. */
static int single_file_start(const char *argv0, const Options *options,
                             const std::string &plug_in) {
  if ((options->version || options->query) && options->files)
    return usage_error(std::string(options->version ? "--version" : "--query") +
                       " takes no INPUT or OUTPUT, not \"" + options->files[0] + "\"");
  if (options->version) {
    printf("tonejolt " TONEJOLT_VERSION "\n");
    return exit_success;
  }
  /* Before any thread starts: a handler set later could miss one. */
  atomic_replace_interrupts_install();

  RunRequest request;
  std::string message;
  if (!options_check(options, &request, &message))
    return usage_error(message);
  /* The plug-in reads its seed from the environment it inherits; set before
   * any thread could read the environment. */
  if (options->seed)
    setenv("TONEJOLT_SEED", options->seed, 1);
  if (options->trace && !trace_open(options->trace, &message))
    return usage_error(message);
  if (options->view)
    return view_start(argv0, options, plug_in);
  if (options->query)
    return query_procedure(plug_in, options);

  gint file_count = options->files ? (gint)g_strv_length(options->files) : 0;
  if (file_count != 2)
    return usage_error(file_count > 2 ? "expected INPUT and OUTPUT; for many files use -o DIR "
                                        "INPUT... (see --help)"
                                      : "expected INPUT and OUTPUT (see --help)");
  if (options->jobs)
    return usage_error("-j is for a batch (-o DIR INPUT...)");
  if (!options->batch_member)
    options_values_warn(options);
  host_cores_shared_by(options->batch_member);
  request.input = options->files[0];
  request.output = options->files[1];
  return single_file_run(&request, plug_in);
}

/* The batch, into -o DIR or each FILE replaced (--in-place without -o):
 * every check of the options first, then a process a file. */
static int batch_start(const Options *options, const char *argv0, const std::string &plug_in) {
  RunRequest request;
  std::string message;
  gboolean in_place = !options->output_dir;
  if (!options_check(options, &request, &message))
    return usage_error(message);
  if (options->trace)
    return usage_error(in_place
                           ? "--trace writes one call's trace; it is not for a batch "
                             "(--in-place FILE...)"
                           : "--trace writes one call's trace; it is not for a batch (-o DIR)");
  /* Each FILE keeps its name, and so its format. */
  if (in_place && request.save.format)
    return usage_error("--format names the outputs of -o DIR; --in-place FILE... replaces each "
                       "FILE in its own format");
  gint file_count = options->files ? (gint)g_strv_length(options->files) : 0;
  if (file_count == 0)
    return usage_error(in_place ? "--in-place needs at least one FILE (see --help)"
                                : "-o DIR needs at least one INPUT (see --help)");
  options_values_warn(options);

  BatchPlan plan;
  plan.argv0 = argv0;
  plan.dir = options->output_dir;
  plan.format = request.save.format;
  plan.jobs = options->jobs ? options->jobs : host_cores_usable();
  plan.quiet = request.quiet;
  plan.in_place = request.in_place;
  const char *seed = options->seed ? options->seed : getenv("TONEJOLT_SEED");
  plan.seeded = seed && *seed;
  plan.seed = plan.seeded ? g_ascii_strtoll(seed, NULL, 10) : 0;
  for (gint i = 0; i < file_count; i++)
    plan.inputs.push_back(options->files[i]);
  plan.file_options = options_for_batch_file(options, plug_in);
  return batch_run(&plan);
}

int main(int argc, char *argv[]) {
  memory_watch_install();
  /* A write to a pipe that nobody reads fails and is said, or not, where it
   * is made, rather than ending the process half-way in silence. */
  signal(SIGPIPE, SIG_IGN);
  std::string message;
  const Options *options;
  if (!options_parse(&argc, &argv, &options, &message))
    return usage_error(message);
  report_quiet(options->run.quiet);
  std::string plug_in, missing;
  int status;
  if (!plug_in_path(options->plug_in, argv[0], &plug_in, &missing) && !options->version)
    status = usage_error(missing);
  /* --in-place FILE... is a batch too, each FILE its own OUTPUT; a batch's
   * file, run in place, is one INPUT OUTPUT. */
  else if ((options->output_dir ||
            (options->run.in_place && !options->batch_member && !options->view)) &&
           !options->version && !options->query)
    status = batch_start(options, argv[0], plug_in);
  else
    status = single_file_start(argv[0], options, plug_in);
  plug_in_ended();
  options_free();
  return status;
}
