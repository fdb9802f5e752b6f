/* Memory that runs out. Most of the host's allocations sized by an image
 * answer a failure themselves (the pixels, the shadow, the writers'
 * pieces); what is left (a library's g_malloc, a container's new, a slice
 * of GLib's) would end the process by abort with a library's words. Those
 * end here instead: the one line naming the image and what it needs,
 * prepared before the memory runs out (nothing is allocated to say it),
 * and exit status 2 with nothing written (the temporary file of a replace
 * removed). */
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "host/io/io.h"
#include "host/report/report.h"

/* The line said when memory runs out, ready to write. */
static char memory_line[1024];
static size_t memory_line_length;

static void line_set(const std::string &text) {
  std::string line = "tonejolt: " + text + "\n";
  memory_line_length = MIN(line.size(), sizeof memory_line);
  memcpy(memory_line, line.data(), memory_line_length);
}

/* The input and the image it holds, as set last. */
static std::string memory_name = "the input";
static gint memory_width, memory_height, memory_bpp;

std::string memory_refusal(void) {
  if (memory_width <= 0 || memory_height <= 0)
    return memory_name + ": not enough memory to read it";
  guint64 bytes = (guint64)memory_width * (guint64)memory_height * (guint64)memory_bpp;
  return memory_name + ": not enough memory for a " + std::to_string(memory_width) + "\u00d7" +
         std::to_string(memory_height) + " image (" + std::to_string((bytes + (1 << 19)) >> 20) +
         " MiB for its pixels and as much for its shadow); --max-pixels or a smaller image";
}

void memory_input_set(const char *name) {
  memory_name = name;
  memory_width = memory_height = memory_bpp = 0;
  line_set(memory_refusal());
}

void memory_image_set(gint width, gint height, gint bpp) {
  memory_width = width;
  memory_height = height;
  memory_bpp = bpp;
  line_set(memory_refusal());
}

gboolean message_says_memory(const std::string &message) {
  static const char *const words[] = { "out of memory", "no memory", "not enough memory",
                                       "fit in memory", "failed to allocate",
                                       "Cannot allocate memory",
                                       /* a thread's stack is address space too */
                                       "Error creating thread",
                                       /* libwebp's */ "picture memory error" };
  for (const char *word : words)
    if (message.find(word) != std::string::npos)
      return TRUE;
  return FALSE;
}

[[noreturn]] static void memory_exhausted(void) {
  atomic_replace_remove_now();
  if (memory_line_length == 0) {
    static const char fallback[] = "tonejolt: not enough memory\n";
    ssize_t written = write(STDERR_FILENO, fallback, sizeof fallback - 1);
    (void)written;
    _exit(exit_usage);
  }
  ssize_t written = write(STDERR_FILENO, memory_line, memory_line_length);
  (void)written;
  _exit(exit_usage);
}

/* GLib's g_malloc and its slices end by a fatal error: taken here before
 * GLib aborts. Any other fatal error is GLib's to say and end by. */
static void glib_fatal(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if ((level & G_LOG_LEVEL_ERROR) && message && strstr(message, "failed to allocate"))
    memory_exhausted();
  g_log_default_handler(domain, level, message, NULL);
}

void memory_watch_install(void) {
  /* Every thread's own malloc arena reserves 64 MiB of address space: on
   * a machine of many cores, under a limit on the address space (ulimit
   * -v, a container's), the reservations alone ran it out, and a thread
   * whose arena could not be made failed inside malloc. Threads share a
   * few arenas instead. */
  mallopt(M_ARENA_MAX, 4);
  /* GLib's slices abort on their own where memory runs out; made by
   * g_malloc, they end through the handler below. */
  g_setenv("G_SLICE", "always-malloc", FALSE);
  std::set_new_handler(memory_exhausted);
  g_log_set_default_handler(glib_fatal, NULL);
}
