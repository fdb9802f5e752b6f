/* The drawable's rows as they come: the thread that decodes an input's
 * rows into the drawable while the plug-in already runs, raising the count
 * of rows that are final (the drawable's mark, drawable.cpp) as it goes. The plug-in's library
 * waits on the count (calls.h); the merge waits for all of it. */
#include <time.h>

#include "host/call/call_private.h"
#include "host/report/stage_timing.h"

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
  if (stream->failed && stream->failed_now)
    stream->failed_now();
  rows_mark_raise(&stream->mark, (guint32)stream->height);
  return NULL;
}

gboolean rows_stream_start(RowsStream *stream, ImageRows *rows, gint height,
                           void (*failed_now)(void)) {
  stream->thread = NULL;
  stream->failed_now = failed_now;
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
