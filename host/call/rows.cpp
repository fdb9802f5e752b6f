/* The drawable's rows as they come: a page of shared memory that counts the
 * rows from the top that are final, and the thread that decodes an input's
 * rows into the drawable while the plug-in already runs, raising the count
 * as it goes. The plug-in's library waits on the count (calls.h); the
 * merge waits for all of it. */
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "host/call/call_private.h"
#include "host/report/stage_timing.h"
#include "protocol/calls.h"

/* Its own pages rather than some after the pixels: each decoder sizes and
 * maps the pixels' memory its own way (the PNG reader's holds the filter
 * bytes too, and is cut back once decoded), the plug-in maps them read-only
 * to their exact size, and the mark must be there before any of that. */
gboolean rows_mark_new(RowsMark *mark, gint height, std::string *error) {
  mark->bytes = calls_rows_page_bytes(height);
  mark->fd = shared_memory_new("tonejolt-rows", mark->bytes, (void **)&mark->count);
  if (mark->fd >= 0)
    return TRUE;
  mark->fd = 0;
  mark->count = NULL;
  *error = "cannot run: no memory for the count of the drawable's rows";
  return FALSE;
}

void rows_mark_raise(RowsMark *mark, guint32 rows) {
  calls_rows_raise(mark->count, rows);
  /* The strips outside the selection wait for the rows alone. */
  calls_releases_raise(mark->count, 1);
}

void rows_mark_free(RowsMark *mark) {
  if (mark->count)
    munmap(mark->count, mark->bytes);
  if (mark->fd > 0)
    close(mark->fd);
  mark->fd = 0;
  mark->count = NULL;
}

/* A wake for every 16 rows: a tile row of the plug-in's is 64, and a
 * system call for each row would cost more than it lets the pass gain. */
static void rows_done(void *user, gint rows) {
  RowsStream *stream = (RowsStream *)user;
  if ((guint32)rows >= stream->raised + 16 || rows == stream->height) {
    stream->raised = (guint32)rows;
    rows_mark_raise(&stream->mark, stream->raised);
  }
}

static gpointer rows_decode(gpointer data) {
  RowsStream *stream = (RowsStream *)data;
  stream->failed = !image_rows_read(stream->rows, rows_done, stream, &stream->error);
  stream->rows = NULL;
  stream->decoded_at = boot_clock_now();
  /* The plug-in first: once the count is whole, the merge may answer, and
   * a plug-in over rows that never came must not answer after it. */
  if (stream->failed)
    plug_in_stop();
  rows_mark_raise(&stream->mark, (guint32)stream->height);
  return NULL;
}

gboolean rows_stream_start(RowsStream *stream, ImageRows *rows, gint height) {
  stream->thread = NULL;
  stream->rows = rows;
  stream->height = height;
  stream->raised = 0;
  stream->failed = FALSE;
  stream->error.clear();
  std::string no_mark;
  if (rows_mark_new(&stream->mark, height, &no_mark))
    stream->thread = g_thread_try_new("tonejolt-rows", rows_decode, stream, NULL);
  if (stream->thread)
    return TRUE;
  rows_mark_free(&stream->mark);
  stream->failed = !image_rows_read(rows, NULL, NULL, &stream->error);
  stream->rows = NULL;
  stream->decoded_at = boot_clock_now();
  return FALSE;
}

gboolean rows_stream_end(RowsStream *stream, std::string *error) {
  if (stream->thread) {
    g_thread_join(stream->thread);
    stream->thread = NULL;
  }
  if (stream->failed)
    *error = stream->error;
  return !stream->failed;
}

void rows_stream_free(RowsStream *stream) {
  std::string ignored;
  rows_stream_end(stream, &ignored);
  rows_mark_free(&stream->mark);
}
