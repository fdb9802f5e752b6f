/* The plug-in library: gimp_main, which takes the host's request from the
 * argument vector and the channel, and every call of the interface that the
 * host answers, as a message over the channel. The host starts the plug-in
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
#include <sys/mman.h>
#include <unistd.h>

#include "libgimp/client.h"

static int channel = -1;
static gboolean synchronous;
static gboolean tracing;

enum { client_drawable_magic = 0x7a6d6264 };

/* The host is gone or talks nonsense: a plug-in can do nothing without it. */
static void channel_lost(const char *why) {
  fprintf(stderr, "plug-in: lost the host (%s)\n", why);
  _exit(1);
}

void libgimp_connect(int fd, gboolean sync_every_message) {
  channel = fd;
  synchronous = sync_every_message;
  tracing = TRUE;
}

static WireMessage reply_read(void) {
  WireMessage reply;
  std::string error;
  gint got = wire_read(channel, &reply, &error);
  if (got <= 0)
    channel_lost(got == 0 ? "the channel closed" : error.c_str());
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

static void trace_send(nlohmann::ordered_json line) {
  WireMessage message = wire_message(WIRE_TRACE);
  message.text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  libgimp_send(message);
}

void libgimp_trace(const char *name, const nlohmann::json &args) {
  if (!tracing)
    return;
  nlohmann::ordered_json line;
  line["call"] = name;
  line["args"] = args;
  trace_send(line);
}

void libgimp_trace_result(const char *name, const nlohmann::json &args,
                          const nlohmann::json &result) {
  if (!tracing)
    return;
  nlohmann::ordered_json line;
  line["call"] = name;
  line["args"] = args;
  line["result"] = result;
  trace_send(line);
}

/* An answer of one integer, 0 when the reply has none. */
static gint32 answer(const WireMessage &reply) {
  return reply.nints >= 1 ? reply.ints[0] : 0;
}

static WireMessage with_text(guint32 type, const std::string &text,
                             std::initializer_list<gint32> ints = {}) {
  WireMessage message = wire_message(type, ints);
  message.text = text;
  return message;
}

static std::string text_of(const gchar *text) {
  return text ? text : "";
}

/* ---- Start-up ---- */

static nlohmann::ordered_json param_defs_json(gint count, const GParamDef *defs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (gint i = 0; defs && i < count; i++) {
    nlohmann::ordered_json def;
    def["type"] = defs[i].type;
    def["name"] = text_of(defs[i].name);
    def["description"] = text_of(defs[i].description);
    list.push_back(def);
  }
  return list;
}

extern "C" void gimp_install_procedure(gchar *name, gchar *blurb, gchar *help, gchar *author,
                                       gchar *copyright, gchar *date, gchar *menu_path,
                                       gchar *image_types, gint type, gint nparams,
                                       gint nreturn_vals, GParamDef *params,
                                       GParamDef *return_vals) {
  nlohmann::ordered_json registration;
  registration["name"] = text_of(name);
  registration["blurb"] = text_of(blurb);
  registration["help"] = text_of(help);
  registration["author"] = text_of(author);
  registration["copyright"] = text_of(copyright);
  registration["date"] = text_of(date);
  registration["menu_path"] = text_of(menu_path);
  registration["image_types"] = text_of(image_types);
  registration["type"] = type;
  registration["params"] = param_defs_json(nparams, params);
  registration["return_vals"] = param_defs_json(nreturn_vals, return_vals);
  libgimp_send(with_text(
      WIRE_INSTALL, registration.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

/* The call's parameters from the run message: ints hold the trace flag,
 * the count, then a type and a value for each. */
static gint params_read(const WireMessage &run, GParam *params, gint room) {
  gint count = run.nints >= 2 ? run.ints[1] : 0;
  if (count < 0 || count > room || run.nints != (guint32)(2 + 2 * count))
    channel_lost("a run message with a wrong parameter count");
  for (gint i = 0; i < count; i++) {
    params[i].type = (GParamType)run.ints[2 + 2 * i];
    params[i].data.d_int32 = run.ints[3 + 2 * i];
  }
  return count;
}

static int plug_in_run(void) {
  WireMessage run;
  std::string error;
  if (wire_read(channel, &run, &error) != 1 || run.type != WIRE_RUN)
    channel_lost(error.empty() ? "no run message" : error.c_str());
  tracing = run.nints >= 1 && run.ints[0] != 0;
  GParam params[(wire_max_ints - 2) / 2];
  gint nparams = params_read(run, params, (gint)G_N_ELEMENTS(params));
  std::string name = run.text;

  if (PLUG_IN_INFO.init_proc)
    PLUG_IN_INFO.init_proc();
  gint nreturn_vals = 0;
  GParam *return_vals = NULL;
  PLUG_IN_INFO.run_proc((gchar *)name.c_str(), nparams, params, &nreturn_vals, &return_vals);
  if (PLUG_IN_INFO.quit_proc)
    PLUG_IN_INFO.quit_proc();

  WireMessage returned = wire_message(WIRE_RETURN);
  gint count = MAX(0, MIN(nreturn_vals, (wire_max_ints - 1) / 2));
  returned.ints[returned.nints++] = return_vals ? count : 0;
  for (gint i = 0; return_vals && i < count; i++) {
    returned.ints[returned.nints++] = return_vals[i].type;
    returned.ints[returned.nints++] = return_vals[i].data.d_int32;
  }
  libgimp_send(returned);
  return 0;
}

static int plug_in_query(void) {
  if (PLUG_IN_INFO.query_proc)
    PLUG_IN_INFO.query_proc();
  libgimp_send(wire_message(WIRE_RETURN, { 0 }));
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
  return strcmp(argv[3], "-query") == 0 ? plug_in_query() : plug_in_run();
}

/* ---- The store ---- */

extern "C" gint32 gimp_get_data_size(gchar *id) {
  return answer(libgimp_request(with_text(WIRE_GET_DATA_SIZE, text_of(id))));
}

extern "C" void gimp_get_data(gchar *id, gpointer data) {
  WireMessage reply = libgimp_request(with_text(WIRE_GET_DATA, text_of(id)));
  /* The block as the host holds it; whoever asked knows its size. */
  if (answer(reply) && !reply.text.empty())
    memcpy(data, reply.text.data(), reply.text.size());
}

extern "C" void gimp_set_data(gchar *id, gpointer data, guint32 length) {
  std::string key = text_of(id);
  if (length > wire_max_text - key.size() - 1) {
    fprintf(stderr, "plug-in: a block of %u bytes is too large to store\n", length);
    return;
  }
  std::string text = key + '\0' + std::string((const char *)data, length);
  libgimp_request(with_text(WIRE_SET_DATA, text, { (gint32)key.size() }));
}

/* ---- Drawables ---- */

ClientDrawable *client_drawable(GDrawable *drawable) {
  ClientDrawable *client = (ClientDrawable *)drawable;
  return client && client->magic == client_drawable_magic ? client : NULL;
}

static void *map_shared(gint fd, size_t bytes, gboolean writable) {
  /* The drawable's pages are all there: one call that maps them all costs
   * far less than a fault for each. The shadow's come as the host gives
   * them, ahead of the pass. */
  void *at = mmap(NULL, MAX(bytes, (size_t)1), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                  writable ? MAP_SHARED : MAP_SHARED | MAP_POPULATE, fd, 0);
  if (at == MAP_FAILED)
    channel_lost(g_strerror(errno));
  return at;
}

extern "C" GDrawable *gimp_drawable_get(gint32 drawable_id) {
  WireMessage reply = libgimp_request(wire_message(WIRE_DRAWABLE_GET, { drawable_id }));
  /* found, id, width, height, bpp, pixels fd, shadow fd, stride, shadow stride */
  if (reply.nints != 9 || !reply.ints[0])
    return NULL;
  const gint32 *v = reply.ints;
  if (v[2] <= 0 || v[3] <= 0 || v[4] <= 0 || v[4] > 4 || v[7] < v[2] * v[4] || v[8] < v[7])
    channel_lost("a drawable of an impossible shape");
  ClientDrawable *client = g_new0(ClientDrawable, 1);
  client->magic = client_drawable_magic;
  client->drawable.id = v[1];
  client->drawable.width = v[2];
  client->drawable.height = v[3];
  client->drawable.bpp = v[4];
  client->drawable.ntile_cols = (v[2] + libgimp_tile_side - 1) / libgimp_tile_side;
  client->drawable.ntile_rows = (v[3] + libgimp_tile_side - 1) / libgimp_tile_side;
  client->stride = v[7];
  client->shadow_stride = v[8];
  client->pixels = (const guchar *)map_shared(v[5], client->stride * v[3], FALSE);
  client->shadow = (guchar *)map_shared(v[6], client->shadow_stride * v[3], TRUE);
  return &client->drawable;
}

extern "C" void gimp_drawable_detach(GDrawable *drawable) {
  libgimp_send(wire_message(WIRE_DRAWABLE_DETACH, { drawable ? drawable->id : -1 }));
  ClientDrawable *client = client_drawable(drawable);
  if (!client)
    return;
  munmap((void *)client->pixels, MAX(client->stride * drawable->height, (size_t)1));
  munmap(client->shadow, MAX(client->shadow_stride * drawable->height, (size_t)1));
  client->magic = 0;
  g_free(client);
}

extern "C" void gimp_drawable_flush(GDrawable *drawable) {
  libgimp_send(wire_message(WIRE_DRAWABLE_FLUSH, { drawable ? drawable->id : -1 }));
}

extern "C" guint gimp_drawable_width(gint32 drawable_id) {
  return (guint)answer(libgimp_request(wire_message(WIRE_DRAWABLE_WIDTH, { drawable_id })));
}

extern "C" guint gimp_drawable_height(gint32 drawable_id) {
  return (guint)answer(libgimp_request(wire_message(WIRE_DRAWABLE_HEIGHT, { drawable_id })));
}

extern "C" gint gimp_drawable_has_alpha(gint32 drawable_id) {
  return answer(libgimp_request(wire_message(WIRE_DRAWABLE_HAS_ALPHA, { drawable_id })));
}

extern "C" gint gimp_drawable_color(gint32 drawable_id) {
  return answer(libgimp_request(wire_message(WIRE_DRAWABLE_COLOR, { drawable_id })));
}

extern "C" gint gimp_drawable_gray(gint32 drawable_id) {
  return answer(libgimp_request(wire_message(WIRE_DRAWABLE_GRAY, { drawable_id })));
}

extern "C" gint gimp_drawable_indexed(gint32 drawable_id) {
  return answer(libgimp_request(wire_message(WIRE_DRAWABLE_INDEXED, { drawable_id })));
}

extern "C" gint gimp_drawable_mask_bounds(gint32 drawable_id, gint *x1, gint *y1, gint *x2,
                                          gint *y2) {
  WireMessage reply = libgimp_request(wire_message(WIRE_MASK_BOUNDS, { drawable_id }));
  gboolean whole = reply.nints == 5;
  *x1 = whole ? reply.ints[1] : 0;
  *y1 = whole ? reply.ints[2] : 0;
  *x2 = whole ? reply.ints[3] : 0;
  *y2 = whole ? reply.ints[4] : 0;
  return whole ? reply.ints[0] : 0;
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

/* ---- Progress and displays ---- */

extern "C" void gimp_progress_init(gchar *message) {
  libgimp_send(with_text(WIRE_PROGRESS_INIT, text_of(message)));
}

extern "C" void gimp_progress_update(gdouble percentage) {
  WireMessage message = wire_message(WIRE_PROGRESS_UPDATE);
  message.number = percentage;
  libgimp_send(message);
}

extern "C" void gimp_displays_flush(void) {
  libgimp_send(wire_message(WIRE_DISPLAYS_FLUSH));
}

extern "C" gint gimp_use_xshm(void) {
  return answer(libgimp_request(wire_message(WIRE_USE_XSHM)));
}

extern "C" gdouble gimp_gamma(void) {
  return libgimp_request(wire_message(WIRE_GAMMA)).number;
}

extern "C" gint gimp_install_cmap(void) {
  return answer(libgimp_request(wire_message(WIRE_INSTALL_CMAP)));
}

extern "C" guchar *gimp_color_cube(void) {
  /* The toolkit keeps the pointer: one cube for the process. */
  static guchar cube[4];
  WireMessage reply = libgimp_request(wire_message(WIRE_COLOR_CUBE));
  for (guint i = 0; i < 4 && i < reply.nints; i++)
    cube[i] = (guchar)CLAMP(reply.ints[i], 0, 255);
  return cube;
}

extern "C" gchar *gimp_gtkrc(void) {
  static std::string path;
  path = libgimp_request(wire_message(WIRE_GTKRC)).text;
  return (gchar *)path.c_str();
}
