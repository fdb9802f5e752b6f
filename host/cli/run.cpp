/* One call of the plug-in's procedure on one image: INPUT read, the call
 * made in the plug-in's own process, OUTPUT written only when it succeeds,
 * and what the call's status means for the exit status. A one-page input's
 * rows are decoded while the call runs, the plug-in following the decoder
 * down the image, and the output's strips encoded as the plug-in is done
 * with their rows (TONEJOLT_STREAM=0: one stage after another). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "host/image/image.h"
#include "host/io/io.h"
#include "host/call/call.h"
#include "host/report/report.h"
#include "host/cli/options.h"
#include "host/cli/run.h"
#include "host/cli/run_checks.h"
#include "host/report/stage_timing.h"

/* When the rows of a streamed input began to be decoded. */
static gint64 rows_started;

/* One file's run once its checks have passed: what was asked, the
 * plug-in that answers, the input's pages and their rows, the output's
 * strips, and the names its messages give. */
typedef struct {
  const RunRequest *request;
  const std::string *plug_in; /* the plug-in executable */
  std::string procedure;      /* as it registered */
  HostPages pages;
  RowsStream stream;
  ImageStrips *strips; /* OUTPUT encoded strip by strip during the call; or NULL */
  SaveOptions save;    /* the request's, with standard output's format filled in */
  const char *shown;   /* OUTPUT in messages */
} FileRun;

/* Waits for a streamed input's rows and lets go of the stream, its stage
 * said; FALSE with the message that refuses the file, as the read would
 * have refused it one stage after another. */
static gboolean rows_end(RowsStream *stream, std::string *error) {
  gboolean streamed = stream->mark.count != NULL;
  gboolean read = rows_stream_end(stream, error);
  if (streamed)
    stage_said("rows", rows_started, stream->decoded_at);
  progress_reading_by(NULL, NULL);
  rows_stream_free(stream);
  return read;
}

/* How far a streamed input's rows have come: the progress line's reading,
 * while the pass runs on them. */
static double rows_fraction(void *data) {
  const RowsStream *stream = (const RowsStream *)data;
  guint32 count = __atomic_load_n(stream->mark.count, __ATOMIC_RELAXED);
  return stream->height > 0 ? (double)count / stream->height : 1.0;
}

/* The plug-in's answer is kept only when the rows it was given came. */
static gboolean rows_came(void *data) {
  std::string ignored;
  return rows_stream_end((RowsStream *)data, &ignored);
}

/* A failure said, with the status it ends the run by: memory that ran
 * out, whatever part of the run found it, in the one line that names the
 * image and what it needs, and exit status 2, as where no code could
 * answer it (memory.cpp). */
static ExitStatus failure_said(const std::string &message, ExitStatus status) {
  if (!message_says_memory(message)) {
    say(message);
    return status;
  }
  say(memory_refusal());
  return exit_usage;
}

/* Whether a one-page input's rows are decoded while the call runs. */
static gboolean stream_wanted(void) {
  const char *stream = getenv("TONEJOLT_STREAM");
  return !stream || strcmp(stream, "0") != 0;
}

/* Reads INPUT's pages (or the one --page names), the progress line showing
 * it, and warns of what the reading noticed; not LOAD_LOADED, with the
 * message, when it cannot be read or its image is refused. A one-page
 * input's rows are left to stream, on their thread. */
static LoadResult input_read(const RunRequest *request, HostPages *pages, RowsStream *stream,
                             std::string *error) {
  const char *output_format = request->save.format;
  progress_weights(image_stage_cost(request->input, NULL).reading, 1.0,
                   image_stage_cost(request->output, output_format).writing);
  progress_file(shown_name(request->input).c_str());
  progress_stage(PROGRESS_READING);
  memory_input_set(shown_name(request->input).c_str());
  std::string notice;
  stage_done(NULL);
  ImageRows *rows = NULL;
  LoadResult loaded = stream_wanted() ? image_pages_open(request->input, request->page, pages,
                                                         &rows, error, &notice, &request->load)
                                      : image_pages_load(request->input, request->page, pages,
                                                         error, &notice, &request->load);
  rows_started = stage_done(rows ? "header" : "read");
  if (loaded == LOAD_LOADED && rows &&
      !rows_stream_start(stream, rows, pages->pages[0].height, plug_in_stop) &&
      !rows_end(stream, error)) {
    image_pages_free(pages);
    loaded = LOAD_REFUSED;
  }
  if (loaded != LOAD_LOADED)
    return loaded;
  if (stream->mark.count)
    progress_reading_by(rows_fraction, stream);
  if (!notice.empty())
    warn(std::string(request->input) + ": " + notice);
  progress_stage(PROGRESS_PASS);
  if (request->selection_text)
    selection_warn(request->selection_text, request->rect, &pages->pages[0], request->input);
  guint64 pixels = 0;
  for (const HostImage &page : pages->pages)
    pixels += (guint64)page.width * page.height;
  options_draws_warn(request, pixels, shown_name(request->input));
  return LOAD_LOADED;
}

/* Makes image (taken over) the drawable and runs the run's call on it in
 * mode; FALSE, with why OUTPUT is not written, when the plug-in did not
 * answer or did not succeed. named: the image in a message. */
static gboolean call_succeeds(FileRun *run, HostImage *image, gint32 mode, const std::string &named,
                              std::string *error) {
  const RunRequest *request = run->request;
  RowsStream *stream = &run->stream;
  const std::string &procedure = run->procedure;
  gboolean rgb = image->type == IMAGE_RGB || image->type == IMAGE_RGBA;
  const char *type_word =
      image->type == IMAGE_GRAY || image->type == IMAGE_GRAYA ? "grey" : "non-RGB";
  /* The selection is given in the picture as shown: a photo stored
   * sideways has it turned into the stored pixels the drawable holds. */
  gint rect[4];
  image_rect_stored(image, request->rect, rect);
  host_drawable_set(image, request->selection, rect[0], rect[1], rect[2], rect[3]);
  gboolean streamed = stream->mark.count != NULL;
  if (streamed)
    host_drawable_rows_by(&stream->mark);
  store_open(request->store);

  stage_done(NULL);
  PlugInCall call = { procedure.c_str(),
                      mode,
                      { request->values[0], request->values[1], request->values[2],
                        request->values[3] },
                      mode == RUN_NONINTERACTIVE ? request->timeout : 0 };
  if (streamed)
    plug_in_answer_wanted(rows_came, stream);
  gboolean stripped = run->strips && call_strips_start(run->strips);
  PlugInOutcome outcome;
  gboolean answered = plug_in_run(*run->plug_in, &call, &outcome);
  gint32 status = outcome.status;
  gint kept = stripped ? call_strips_end(answered && status == STATUS_SUCCESS) : 0;
  stage_done("call");
  if (stripped && getenv("TONEJOLT_TIMING"))
    say("strips: " + std::to_string(kept) + " of " +
        std::to_string(image_strips_count(run->strips)) + " encoded during the call");
  if (!answered)
    *error = procedure + " " + outcome.fault + "; " + run->shown + " not written";
  /* The dialog said why in the interactive mode; the other modes have only
   * the status, which names no cause. */
  else if (status != STATUS_SUCCESS && !rgb && mode != RUN_INTERACTIVE)
    *error =
        named + " is a " + type_word + " image; plug_in_tonejolt works on RGB images (use --rgb)";
  else if (status != STATUS_SUCCESS)
    *error = procedure + " returned " + status_name(status) + "; " + run->shown + " not written";
  else
    return TRUE;
  return FALSE;
}

/* Writes the drawable to OUTPUT and warns of what it leaves out, or says
 * why it could not be written: nothing for a reader of standard output
 * that has gone, as cat and gzip say nothing when a pipe's reader leaves. */
static ExitStatus output_write(const char *output, HostPages *pages, const SaveOptions *save,
                               ImageStrips *strips) {
  std::string notice, error;
  progress_stage(PROGRESS_WRITING);
  gboolean saved = strips
                       ? image_strips_save(strips, output, &pages->pages[0], &error, &notice, save)
                       : image_pages_save(output, pages, &error, &notice, save);
  stage_done("write");
  if (!saved) {
    progress_finish();
    if (strcmp(output, "-") == 0 && reader_gone(STDOUT_FILENO))
      return exit_write_failed;
    return failure_said(error, exit_write_failed);
  }
  progress_done();
  warn_lines(notice);
  return exit_success;
}

/* The call made on each page in turn, its result back in the page, and
 * the trace ended: exit_success when all went well; else each failure
 * said, and the status of the worse. A dialog is shown for the first page;
 * the others take the values it left, as a filter repeated on each layer. */
static ExitStatus call_made(FileRun *run) {
  const RunRequest *request = run->request;
  HostPages *pages = &run->pages;
  std::string message, rows_error, trace_error;
  std::string input = strcmp(request->input, "-") == 0 ? "standard input" : request->input;
  gboolean called = TRUE, rows_whole = TRUE;
  size_t count = pages->pages.size();
  guint64 pixels = 0, before = 0;
  for (const HostImage &page : pages->pages)
    pixels += (guint64)page.width * page.height;
  for (size_t i = 0; called && i < count; i++) {
    guint64 own = (guint64)pages->pages[i].width * pages->pages[i].height;
    if (pixels > 0)
      progress_pass_part((double)before / pixels, (double)own / pixels);
    before += own;
    gint32 mode = i > 0 && request->mode == RUN_INTERACTIVE ? RUN_WITH_LAST_VALS : request->mode;
    std::string named = count == 1 ? input
                                   : "page " + std::to_string(i + 1) + " of " +
                                         std::to_string(count) + " in " + input;
    called = call_succeeds(run, &pages->pages[i], mode, named, &message);
    /* Before the memories go back: an unmapping of the rows' count would
     * wait for theirs on the free thread, in the file's time. */
    rows_whole = rows_end(&run->stream, &rows_error) && rows_whole;
    /* Pieces all made: the pixels go back while the file's tail is written. */
    if (run->strips && image_strips_complete(run->strips))
      host_drawable_take_shape(&pages->pages[i]);
    else
      host_drawable_take(&pages->pages[i]);
  }
  gboolean traced = trace_end(&trace_error);
  /* Rows that did not come refuse the file, whatever became of the call. */
  if (!rows_whole)
    return failure_said(rows_error, exit_usage);
  ExitStatus status = exit_success;
  if (!called)
    status = failure_said(message, exit_failed_call);
  if (!traced)
    say(trace_error + "; " + run->shown + " not written");
  return !traced ? exit_write_failed : status;
}

/* INPUT read, the call made and OUTPUT written, for the run whose request's
 * checks have passed; answers the exit status. */
static int file_run(FileRun *run) {
  const RunRequest *request = run->request;
  HostPages *pages = &run->pages;
  SaveOptions *save = &run->save;
  std::string message;
  LoadResult read = input_read(request, pages, &run->stream, &message);
  if (read != LOAD_LOADED)
    /* A CMYK image is read, and refused for what the procedure takes. */
    return failure_said(message, read == LOAD_REFUSED_MODEL ? exit_failed_call : exit_usage);
  /* Standard output is written in the input's format unless told. */
  gboolean to_stdout = strcmp(request->output, "-") == 0;
  std::string input_format = pages->pages[0].meta.format;
  if (to_stdout && !save->format)
    save->format = input_format.c_str();
  /* A check that looks at the pixels waits for them. */
  gboolean rows_read = !image_pages_check_reads_pixels(request->output, save, pages) ||
                       rows_end(&run->stream, &message);
  ExitStatus refused =
      !rows_read ? exit_usage
      : image_pages_output_check(request->output, save, pages, request->input, &message)
          ? call_check(*run->plug_in, request, &run->procedure, &message)
          : exit_usage;
  /* Rows that do not come refuse the file before anything the checks say,
   * as the read would have one stage after another. */
  if (refused != exit_success && rows_read && !rows_end(&run->stream, &message))
    refused = exit_usage;
  if (refused != exit_success) {
    image_pages_free(pages);
    return failure_said(message, refused);
  }

  run->shown = to_stdout ? "standard output" : request->output;
  /* A one-page streamed run written by our own writers is encoded strip by
   * strip while the call runs, the file written only once it has answered. */
  run->strips = stream_wanted() && pages->pages.size() == 1
                    ? image_strips_begin(request->output, &pages->pages[0], save)
                    : NULL;
  ExitStatus status = call_made(run);
  if (status == exit_success)
    status = output_write(request->output, pages, save, run->strips);
  image_strips_free(run->strips);
  image_pages_free(pages);
  return status;
}

static void line_pump(void *) {
  progress_redraw();
}

int single_file_run(const RunRequest *request, const std::string &plug_in) {
  if (request->progress_fd >= 0) {
    fcntl(request->progress_fd, F_SETFD, FD_CLOEXEC);
    progress_report_to(request->progress_fd);
  }
  report_quiet(request->quiet);
  progress_interrupts_install();

  std::string message;
  /* The file OUTPUT names, its save options aside: the one that is
   * replaced, which may be INPUT. */
  std::string output_file = image_output_file(request->output);
  if (!output_check(request->output, &request->save, request->force, &message) ||
      !outputs_not_inputs({ request->input }, { output_file }, request->in_place, &message))
    return usage_error(message);
  /* Before the read and the pass: a user should not wait for them to learn
   * that OUTPUT is not theirs to replace. */
  if (!output_writable(output_file.c_str(), &message)) {
    say(message);
    return exit_write_failed;
  }
  /* Its process starts, links and sets itself up while INPUT is read. */
  if (stream_wanted())
    plug_in_start_early(plug_in);
  /* Between the plug-in's messages the line follows the rows. */
  static const HostDisplay terminal = { NULL, NULL, NULL, line_pump, NULL, 0 };
  host_display_set(&terminal);
  FileRun run = {};
  run.request = request;
  run.plug_in = &plug_in;
  run.save = request->save;
  int status = file_run(&run);
  plug_in_early_end();
  return status;
}
