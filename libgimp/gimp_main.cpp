/* The plug-in library: gimp_main, which takes the host's request from the
 * argument vector and the channel, and the calls of the interface for the
 * store and the drawables that the host answers, as a message over the
 * channel (the displays' are in displays.cpp). The host starts the plug-in
 * as
 *
 *     PLUG-IN -gimp FD -query    register the procedure, then end
 *     PLUG-IN -gimp FD -run      read one call from the channel, run it,
 *                                send its return values, then end
 *
 * with the channel's socket at FD. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "libgimp/client.h"
#include "protocol/calls.h"
#include "protocol/trace_line.h"

static int channel = -1;
static pid_t host_pid; /* the process that started us, the host */
static gboolean synchronous;
static gboolean tracing;

enum { client_drawable_magic = 0x7a6d6264 };

/* Whether the host has ended or is ending. A host that ends closes the
 * channel before the kernel tells its children: a host ended by a signal
 * takes its plug-in with it a moment later (the parent-death signal), and
 * a word from us then would come after the shell's prompt. A host still
 * there after a second has dropped the channel itself. */
static gboolean host_ending(void) {
  if (getppid() != host_pid)
    return TRUE;
  int fd = (int)syscall(SYS_pidfd_open, host_pid, 0);
  if (fd < 0)
    return errno == ESRCH;
  struct pollfd end = { fd, POLLIN, 0 };
  int ready;
  while ((ready = poll(&end, 1, 1000)) < 0 && errno == EINTR) {
  }
  close(fd);
  return ready > 0;
}

/* The host is gone or talks nonsense: a plug-in can do nothing without it.
 * A host that is gone knows it, and so does whoever ended it: nothing is
 * said then. */
static void channel_lost(const char *why) {
  if (channel >= 0 && host_ending())
    _exit(1);
  fprintf(stderr, "plug-in: lost the host (%s)\n", why);
  _exit(1);
}

/* Memory the plug-in's process cannot have (a drawable's pages it cannot
 * map, an allocation that fails in the plug-in's code or GLib's): the call
 * cannot go on, and answers as a procedure that failed, with one line of
 * why, rather than ending as a crash. */
[[noreturn]] static void memory_ran_out(const char *why) {
  static const char said[] = "plug-in: not enough memory ";
  ssize_t written = write(STDERR_FILENO, said, sizeof said - 1);
  written = write(STDERR_FILENO, why, strlen(why));
  written = write(STDERR_FILENO, "\n", 1);
  (void)written;
  if (channel >= 0) {
    CallsReturn failed = {};
    failed.nvalues = 1;
    failed.values[0] = { PARAM_STATUS, STATUS_EXECUTION_ERROR };
    WireMessage message;
    calls_return_encode(&failed, &message);
    wire_write(channel, &message);
  }
  _exit(1);
}

static void new_failed(void) {
  memory_ran_out("for the call");
}

/* GLib's g_malloc ends by a fatal error where memory runs out: answered
 * before GLib aborts. Any other is GLib's to say. */
static void glib_fatal(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if ((level & G_LOG_LEVEL_ERROR) && message && strstr(message, "failed to allocate"))
    memory_ran_out("for the call");
  g_log_default_handler(domain, level, message, NULL);
}

void libgimp_connect(int fd, gboolean sync_every_message) {
  channel = fd;
  synchronous = sync_every_message;
  tracing = TRUE;
}

static WireMessage reply_read(void) {
  WireMessage reply;
  std::string error;
  WireReadResult got = wire_read(channel, &reply, &error);
  if (got != WIRE_READ_MESSAGE)
    channel_lost(got == WIRE_READ_ENDED ? "the channel closed" : error.c_str());
  if (reply.type != WIRE_REPLY)
    channel_lost("a message that is not a reply");
  return reply;
}

void libgimp_send(WireMessage message) {
  if (channel < 0)
    channel_lost("no channel: the plug-in was not started by its host");
  if (!wire_write(channel, &message))
    channel_lost(g_strerror(errno));
  if (synchronous) {
    WireMessage sync = wire_message(WIRE_SYNC);
    if (!wire_write(channel, &sync))
      channel_lost(g_strerror(errno));
    reply_read();
  }
}

WireMessage libgimp_request(WireMessage message) {
  if (channel < 0)
    channel_lost("no channel: the plug-in was not started by its host");
  if (!wire_write(channel, &message))
    channel_lost(g_strerror(errno));
  return reply_read();
}

gboolean libgimp_tracing(void) {
  return tracing;
}

static void trace_send(const nlohmann::ordered_json &line) {
  WireMessage message;
  trace_line_encode(line, &message);
  libgimp_send(message);
}

void libgimp_trace(const char *name, const nlohmann::json &args) {
  if (tracing)
    trace_send(trace_line_call(name, args));
}

void libgimp_trace_result(const char *name, const nlohmann::json &args,
                          const nlohmann::json &result) {
  if (tracing)
    trace_send(trace_line_result(name, args, result));
}

/* ---- Start-up ---- */

static std::vector<CallsParamDef> param_defs(gint count, const GParamDef *defs) {
  std::vector<CallsParamDef> list;
  for (gint i = 0; defs && i < count; i++)
    list.push_back({ defs[i].type, client_text(defs[i].name), client_text(defs[i].description) });
  return list;
}

extern "C" void gimp_install_procedure(gchar *name, gchar *blurb, gchar *help, gchar *author,
                                       gchar *copyright, gchar *date, gchar *menu_path,
                                       gchar *image_types, gint type, gint nparams,
                                       gint nreturn_vals, GParamDef *params,
                                       GParamDef *return_vals) {
  CallsInstall install;
  install.name = client_text(name);
  install.blurb = client_text(blurb);
  install.help = client_text(help);
  install.author = client_text(author);
  install.copyright = client_text(copyright);
  install.date = client_text(date);
  install.menu_path = client_text(menu_path);
  install.image_types = client_text(image_types);
  install.type = type;
  install.params = param_defs(nparams, params);
  install.return_vals = param_defs(nreturn_vals, return_vals);
  WireMessage message;
  calls_install_encode(&install, &message);
  libgimp_send(message);
}

static int plug_in_run(void) {
  WireMessage message;
  std::string error;
  if (wire_read(channel, &message, &error) != WIRE_READ_MESSAGE || message.type != WIRE_RUN)
    channel_lost(error.empty() ? "no run message" : error.c_str());
  CallsRun run;
  if (!calls_run_decode(&message, &run, &error))
    channel_lost(error.c_str());
  tracing = run.trace;
  if (run.window)
    client_windows_follow(run.window);
  GParam params[calls_max_values];
  for (gint i = 0; i < run.nparams; i++) {
    params[i].type = (GParamType)run.params[i].type;
    params[i].data.d_int32 = run.params[i].value;
  }

  if (PLUG_IN_INFO.init_proc)
    PLUG_IN_INFO.init_proc();
  gint nreturn_vals = 0;
  GParam *return_vals = NULL;
  PLUG_IN_INFO.run_proc((gchar *)run.name.c_str(), run.nparams, params, &nreturn_vals,
                        &return_vals);
  if (PLUG_IN_INFO.quit_proc)
    PLUG_IN_INFO.quit_proc();

  CallsReturn returned = {};
  returned.nvalues = return_vals ? MAX(0, MIN(nreturn_vals, (gint)calls_max_values)) : 0;
  for (gint i = 0; i < returned.nvalues; i++)
    returned.values[i] = { return_vals[i].type, return_vals[i].data.d_int32 };
  calls_return_encode(&returned, &message);
  libgimp_send(message);
  return 0;
}

static int plug_in_query(void) {
  if (PLUG_IN_INFO.query_proc)
    PLUG_IN_INFO.query_proc();
  CallsReturn none = {};
  WireMessage message;
  calls_return_encode(&none, &message);
  libgimp_send(message);
  return 0;
}

extern "C" int gimp_main(int argc, char *argv[]) {
  const char *program = argc > 0 && argv[0] ? argv[0] : "plug-in";
  gint64 fd = -1;
  if (argc != 4 || strcmp(argv[1], "-gimp") != 0 ||
      !g_ascii_string_to_signed(argv[2], 10, 0, G_MAXINT, &fd, NULL) ||
      (strcmp(argv[3], "-query") != 0 && strcmp(argv[3], "-run") != 0)) {
    fprintf(stderr, "%s is a plug-in of tonejolt and is started by it\n", program);
    return 1;
  }
  channel = (int)fd;
  host_pid = getppid();
  std::set_new_handler(new_failed);
  g_setenv("G_SLICE", "always-malloc", FALSE);
  g_log_set_default_handler(glib_fatal, NULL);
  return strcmp(argv[3], "-query") == 0 ? plug_in_query() : plug_in_run();
}

/* ---- The store ---- */

extern "C" gint32 gimp_get_data_size(gchar *id) {
  return client_answer(libgimp_request(client_with_text(WIRE_GET_DATA_SIZE, client_text(id))));
}

extern "C" void gimp_get_data(gchar *id, gpointer data) {
  WireMessage reply = libgimp_request(client_with_text(WIRE_GET_DATA, client_text(id)));
  CallsData found;
  std::string error;
  /* The block as the host holds it; whoever asked knows its size. */
  if (calls_data_decode(&reply, &found, &error) && found.found && !found.block.empty())
    memcpy(data, found.block.data(), found.block.size());
}

extern "C" void gimp_set_data(gchar *id, gpointer data, guint32 length) {
  std::string key = client_text(id);
  if (length > wire_max_text - key.size() - 1) {
    fprintf(stderr, "plug-in: a block of %u bytes is too large to store\n", length);
    return;
  }
  CallsSetData set = { key, std::string((const char *)data, length) };
  WireMessage message;
  calls_set_data_encode(&set, &message);
  libgimp_request(message);
}

/* ---- Drawables ---- */

ClientDrawable *client_drawable(GDrawable *drawable) {
  ClientDrawable *client = (ClientDrawable *)drawable;
  return client && client->magic == client_drawable_magic ? client : NULL;
}

/* Their pages' entries come from client_pages_start's thread. */
static void *map_shared(gint fd, size_t bytes, gboolean writable) {
  void *at = mmap(NULL, MAX(bytes, (size_t)1), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                  MAP_SHARED, fd, 0);
  if (at == MAP_FAILED && errno == ENOMEM)
    memory_ran_out("to map the drawable's pixels and its shadow");
  if (at == MAP_FAILED)
    channel_lost(g_strerror(errno));
  return at;
}

extern "C" GDrawable *gimp_drawable_get(gint32 drawable_id) {
  WireMessage reply = libgimp_request(wire_message(WIRE_DRAWABLE_GET, { drawable_id }));
  CallsDrawable got;
  std::string error;
  if (!calls_drawable_decode(&reply, &got, &error))
    channel_lost(error.c_str());
  if (!got.found)
    return NULL;
  ClientDrawable *client = g_new0(ClientDrawable, 1);
  client->magic = client_drawable_magic;
  client->drawable.id = got.id;
  client->drawable.width = got.width;
  client->drawable.height = got.height;
  client->drawable.bpp = got.bpp;
  client->drawable.ntile_cols = (got.width + libgimp_tile_side - 1) / libgimp_tile_side;
  client->drawable.ntile_rows = (got.height + libgimp_tile_side - 1) / libgimp_tile_side;
  client->stride = got.stride;
  client->shadow_stride = got.shadow_stride;
  client->pixels = (const guchar *)map_shared(got.pixels_fd, client->stride * got.height, FALSE);
  client->shadow = (guchar *)map_shared(got.shadow_fd, client->shadow_stride * got.height, TRUE);
  /* Writable: the library counts the shadow's portions in its bands. */
  client->rows_page = (guint32 *)map_shared(got.rows_fd, calls_rows_page_bytes(got.height), TRUE);
  client->rows_final = client->rows_page;
  client_pages_start(client);
  return &client->drawable;
}

/* The memories of the drawable detached last: unmapped at the next detach,
 * or by the process's end, after the answer. Tearing down a photograph's
 * page tables takes some milliseconds that the answer need not wait for. */
typedef struct {
  void *at[3];
  size_t bytes[3];
} DetachedMemories;

static DetachedMemories detached;

static void detached_unmap(void) {
  for (gint i = 0; i < 3; i++)
    if (detached.at[i])
      munmap(detached.at[i], detached.bytes[i]);
  detached = {};
}

extern "C" void gimp_drawable_detach(GDrawable *drawable) {
  libgimp_send(wire_message(WIRE_DRAWABLE_DETACH, { drawable ? drawable->id : -1 }));
  ClientDrawable *client = client_drawable(drawable);
  if (!client)
    return;
  client_pages_stop(client);
  detached_unmap();
  detached = { { (void *)client->pixels, client->shadow, client->rows_page },
               { MAX(client->stride * drawable->height, (size_t)1),
                 MAX(client->shadow_stride * drawable->height, (size_t)1),
                 calls_rows_page_bytes(drawable->height) } };
  client->magic = 0;
  g_free(client);
}

extern "C" void gimp_drawable_flush(GDrawable *drawable) {
  libgimp_send(wire_message(WIRE_DRAWABLE_FLUSH, { drawable ? drawable->id : -1 }));
}

extern "C" guint gimp_drawable_width(gint32 drawable_id) {
  return (guint)client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_WIDTH, { drawable_id })));
}

extern "C" guint gimp_drawable_height(gint32 drawable_id) {
  return (guint)client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_HEIGHT, { drawable_id })));
}

extern "C" gint gimp_drawable_has_alpha(gint32 drawable_id) {
  return client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_HAS_ALPHA, { drawable_id })));
}

extern "C" gint gimp_drawable_color(gint32 drawable_id) {
  return client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_COLOR, { drawable_id })));
}

extern "C" gint gimp_drawable_gray(gint32 drawable_id) {
  return client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_GRAY, { drawable_id })));
}

extern "C" gint gimp_drawable_indexed(gint32 drawable_id) {
  return client_answer(libgimp_request(wire_message(WIRE_DRAWABLE_INDEXED, { drawable_id })));
}

extern "C" gint gimp_drawable_mask_bounds(gint32 drawable_id, gint *x1, gint *y1, gint *x2,
                                          gint *y2) {
  WireMessage reply = libgimp_request(wire_message(WIRE_MASK_BOUNDS, { drawable_id }));
  CallsMaskBounds bounds;
  std::string error;
  /* A reply of another shape reads as no selection at all. */
  calls_mask_bounds_decode(&reply, &bounds, &error);
  *x1 = bounds.x1;
  *y1 = bounds.y1;
  *x2 = bounds.x2;
  *y2 = bounds.y2;
  return bounds.selected;
}

extern "C" void gimp_drawable_merge_shadow(gint32 drawable_id, gint undo) {
  libgimp_request(wire_message(WIRE_MERGE_SHADOW, { drawable_id, undo }));
}

extern "C" void gimp_drawable_update(gint32 drawable_id, gint x, gint y, guint width,
                                     guint height) {
  libgimp_send(
      wire_message(WIRE_DRAWABLE_UPDATE, { drawable_id, x, y, (gint32)MIN(width, (guint)G_MAXINT32),
                                           (gint32)MIN(height, (guint)G_MAXINT32) }));
}

extern "C" void gimp_tile_cache_ntiles(gulong ntiles) {
  libgimp_send(wire_message(WIRE_TILE_CACHE_NTILES, { (gint32)MIN(ntiles, (gulong)G_MAXINT32) }));
}
