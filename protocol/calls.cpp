/* Each payload's encode beside its decode, so that a position written is
 * the position read. The integers are taken through one bounded cursor, as
 * the envelope's bytes are in wire.cpp. */
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "protocol/calls.h"

/* Everything a payload here writes fits the envelope's integers. */
static_assert(2 + 2 * calls_max_values <= wire_max_ints, "a run's parameters fit");
// Trace flag, count and window are three integers, and seven type and value pairs are fourteen
// more: 17 in all.
static_assert(3 + 2 * 7 <= wire_max_ints, "a call's seven parameters and a window fit");
static_assert(1 + 2 * calls_max_values <= wire_max_ints, "a return's values fit");
static_assert(10 <= wire_max_ints, "a drawable reply fits");

/* The integers of a message, read in order: each take checks what is left
 * before it reads, and the first failure sticks. */
typedef struct {
  const WireMessage *message;
  guint32 at;
  gboolean failed;
} Ints;

// The second bound keeps the read inside the ints array even if nints claims more. A failed take
// answers 0, which can also be a real value, so failed tells the two apart.
static gint32 take(Ints *ints) {
  if (ints->failed || ints->at >= ints->message->nints || ints->at >= wire_max_ints) {
    ints->failed = TRUE;
    return 0;
  }
  return ints->message->ints[ints->at++];
}

// A value that finds the array full is dropped without a sign to the caller, so the encoders clamp
// their counts first.
static void put(WireMessage *message, gint32 value) {
  if (message->nints < wire_max_ints)
    message->ints[message->nints++] = value;
}

/* The values after a count: a type and a value each. */
static void values_put(WireMessage *message, gint count, const CallsValue *values) {
  for (gint i = 0; i < count; i++) {
    put(message, values[i].type);
    put(message, values[i].value);
  }
}

static void values_take(Ints *ints, gint count, CallsValue *values) {
  for (gint i = 0; i < count; i++) {
    values[i].type = take(ints);
    values[i].value = take(ints);
  }
}

/* ---- Run and return ---- */

void calls_run_encode(const CallsRun *run, WireMessage *message) {
  // The clamped count is both sent and used to write the pairs, so the two agree: nparams of -1
  // sends none, and one above calls_max_values loses its tail.
  gint count = CLAMP(run->nparams, 0, (gint)calls_max_values);
  *message = wire_message(WIRE_RUN, { run->trace ? 1 : 0, count });
  // The pairs go before the window, so that a full message loses the window and not a parameter;
  // the decoder then leaves window at 0.
  values_put(message, count, run->params);
  /* Only a window's run says one: the terminal's message is as it was. */
  if (run->window)
    put(message, (gint32)run->window);
  message->text = run->name;
}

gboolean calls_run_decode(const WireMessage *message, CallsRun *run, std::string *error) {
  *run = CallsRun();
  Ints ints = { message, 0, FALSE };
  gint32 trace = take(&ints), count = take(&ints);
  // The range test comes before the sums, which keeps 2 * count from overflowing. A count of 2
  // needs 6 integers, or 7 with a window; 5 or 8 are refused.
  if (ints.failed || count < 0 || count > calls_max_values ||
      (message->nints != (guint32)(2 + 2 * count) && message->nints != (guint32)(3 + 2 * count))) {
    *error = "a run message with a wrong parameter count";
    return FALSE;
  }
  run->trace = trace != 0;
  run->nparams = count;
  values_take(&ints, count, run->params);
  if (message->nints == (guint32)(3 + 2 * count))
    run->window = (guint32)take(&ints);
  run->name = message->text;
  return TRUE;
}

void calls_return_encode(const CallsReturn *returned, WireMessage *message) {
  gint count = CLAMP(returned->nvalues, 0, (gint)calls_max_values);
  *message = wire_message(WIRE_RETURN, { count });
  values_put(message, count, returned->values);
}

gboolean calls_return_decode(const WireMessage *message, CallsReturn *returned,
                             std::string *error) {
  *returned = CallsReturn();
  Ints ints = { message, 0, FALSE };
  gint32 count = take(&ints);
  // A return has no optional integer, so an even nints never matches; a lone 0 is a return without
  // values.
  if (ints.failed || count < 0 || count > calls_max_values ||
      (gint64)message->nints != 1 + 2 * (gint64)count) {
    *error = "a return message with a wrong count of values";
    return FALSE;
  }
  returned->nvalues = count;
  values_take(&ints, count, returned->values);
  return TRUE;
}

/* ---- The registration ---- */

/* More definitions than any procedure has is a plug-in that talks nonsense. */
enum { calls_max_param_defs = 64 };

static nlohmann::ordered_json param_defs_json(const std::vector<CallsParamDef> &defs) {
  // Starts as an array, not null, so that an empty list is written as [] and param_defs_get, which
  // refuses anything but an array, can read it back.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CallsParamDef &def : defs) {
    nlohmann::ordered_json entry;
    entry["type"] = def.type;
    entry["name"] = def.name;
    entry["description"] = def.description;
    list.push_back(entry);
  }
  return list;
}

/* The texts of a registration, in the order the JSON holds them. */
static std::string CallsInstall::*const install_texts[] = {
  &CallsInstall::name,      &CallsInstall::blurb,       &CallsInstall::help,
  &CallsInstall::author,    &CallsInstall::copyright,   &CallsInstall::date,
  &CallsInstall::menu_path, &CallsInstall::image_types,
};
// Paired with install_texts by index: a new text goes at the same place in both, since the
// assertion below compares only their lengths.
static const char *const install_text_names[] = {
  "name", "blurb", "help", "author", "copyright", "date", "menu_path", "image_types",
};
static_assert(G_N_ELEMENTS(install_texts) == G_N_ELEMENTS(install_text_names),
              "a name for every text");

nlohmann::ordered_json calls_install_json(const CallsInstall *install) {
  nlohmann::ordered_json json;
  for (size_t i = 0; i < G_N_ELEMENTS(install_texts); i++)
    json[install_text_names[i]] = install->*install_texts[i];
  json["type"] = install->type;
  json["params"] = param_defs_json(install->params);
  json["return_vals"] = param_defs_json(install->return_vals);
  return json;
}

static gboolean text_get(const nlohmann::ordered_json &object, const char *name,
                         std::string *text) {
  // contains must come first: the const operator[] has no defined result for a key that is not
  // there. On FALSE the caller's text is untouched.
  if (!object.contains(name) || !object[name].is_string())
    return FALSE;
  *text = object[name].get<std::string>();
  return TRUE;
}

static gboolean integer_get(const nlohmann::ordered_json &object, const char *name, gint64 *value) {
  if (!object.contains(name) || !object[name].is_number_integer())
    return FALSE;
  *value = object[name].get<gint64>();
  return TRUE;
}

static gboolean param_defs_get(const nlohmann::ordered_json &object, const char *name,
                               std::vector<CallsParamDef> *defs) {
  if (!object.contains(name))
    return FALSE;
  const nlohmann::ordered_json &list = object[name];
  if (!list.is_array() || list.size() > calls_max_param_defs)
    return FALSE;
  defs->clear();
  for (const auto &entry : list) {
    CallsParamDef def;
    if (!entry.is_object() || !integer_get(entry, "type", &def.type) ||
        !text_get(entry, "name", &def.name) || !text_get(entry, "description", &def.description))
      return FALSE;
    defs->push_back(def);
  }
  return TRUE;
}

// Every key must be present with the right type, though a text or a list may be empty and unknown
// keys are passed over. On FALSE, install may be partly filled.
gboolean calls_install_from_json(const nlohmann::ordered_json &json, CallsInstall *install) {
  *install = CallsInstall();
  if (!json.is_object() || !integer_get(json, "type", &install->type) ||
      !param_defs_get(json, "params", &install->params) ||
      !param_defs_get(json, "return_vals", &install->return_vals))
    return FALSE;
  for (size_t i = 0; i < G_N_ELEMENTS(install_texts); i++)
    if (!text_get(json, install_text_names[i], &(install->*install_texts[i])))
      return FALSE;
  return TRUE;
}

void calls_install_encode(const CallsInstall *install, WireMessage *message) {
  *message = wire_message(WIRE_INSTALL);
  /* Texts that are not UTF-8 still register, with the bad bytes replaced. */
  message->text =
      calls_install_json(install).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

gboolean calls_install_decode(const WireMessage *message, CallsInstall *install,
                              std::string *error) {
  // With exceptions turned off, text that does not parse gives a discarded value; that is no
  // object, so calls_install_from_json refuses it like any other wrong shape.
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(message->text, nullptr, false, false);
  if (!calls_install_from_json(json, install)) {
    *error = "a registration that is not one";
    return FALSE;
  }
  return TRUE;
}

/* ---- The store ---- */

void calls_set_data_encode(const CallsSetData *data, WireMessage *message) {
  /* The key, a zero byte, the block: the integer says where the zero is. */
  *message = wire_message(WIRE_SET_DATA, { (gint32)data->key.size() });
  // Joined as std::string, so zero bytes are kept. Key "ab" and a block of 3 bytes give the
  // integer 2 and 6 bytes of text.
  message->text = data->key + '\0' + data->block;
}

gboolean calls_set_data_decode(const WireMessage *message, CallsSetData *data, std::string *error) {
  *data = CallsSetData();
  Ints ints = { message, 0, FALSE };
  gint32 key_length = take(&ints);
  const std::string &text = message->text;
  // The length is tested before it is used as an index. One equal to the size is refused too, as
  // the zero byte must lie inside the text; an empty block still passes.
  if (ints.failed || key_length < 0 || (size_t)key_length >= text.size() ||
      text[key_length] != '\0') {
    *error = "a gimp_set_data message whose key does not end where it says";
    return FALSE;
  }
  // The byte at key_length is zero, so find always succeeds; an earlier position means a zero
  // inside the key.
  if (text.find('\0') < (size_t)key_length) {
    *error = "a gimp_set_data message with a zero byte in its key";
    return FALSE;
  }
  data->key = text.substr(0, key_length);
  data->block = text.substr(key_length + 1);
  return TRUE;
}

void calls_data_encode(const CallsData *data, WireMessage *reply) {
  *reply = wire_message(WIRE_REPLY, { data->found ? 1 : 0 });
  // The flag, not the text, says whether there is a block, so an empty stored block differs from
  // none.
  reply->text = data->found ? data->block : "";
}

gboolean calls_data_decode(const WireMessage *reply, CallsData *data, std::string *error) {
  *data = CallsData();
  if (reply->nints != 1) {
    *error = "a gimp_get_data reply with " + std::to_string(reply->nints) + " integers, not 1";
    return FALSE;
  }
  data->found = reply->ints[0] != 0;
  if (data->found)
    data->block = reply->text;
  return TRUE;
}

/* ---- The drawable ---- */

void calls_drawable_encode(const CallsDrawable *drawable, WireMessage *reply) {
  if (!drawable->found) {
    *reply = wire_message(WIRE_REPLY, { 0 });
    return;
  }
  *reply =
      wire_message(WIRE_REPLY, { 1, drawable->id, drawable->width, drawable->height, drawable->bpp,
                                 drawable->pixels_fd, drawable->shadow_fd, drawable->stride,
                                 drawable->shadow_stride, drawable->rows_fd });
}

gboolean calls_drawable_decode(const WireMessage *reply, CallsDrawable *drawable,
                               std::string *error) {
  *drawable = CallsDrawable();
  Ints ints = { reply, 0, FALSE };
  // Anything but ten integers led by a nonzero one answers TRUE with found unset. The take also
  // moves the cursor past the flag, so that the next one gives the id.
  if (reply->nints != 10 || !take(&ints))
    return TRUE;
  CallsDrawable got = {};
  got.found = TRUE;
  got.id = take(&ints);
  got.width = take(&ints);
  got.height = take(&ints);
  got.bpp = take(&ints);
  got.pixels_fd = take(&ints);
  got.shadow_fd = take(&ints);
  got.stride = take(&ints);
  got.shadow_stride = take(&ints);
  got.rows_fd = take(&ints);
  // The product is made in 64 bits: a width of 1000000000 at 4 bytes is 4000000000, beyond gint32.
  // For width 100 and bpp 3, stride must be at least 300.
  if (got.width <= 0 || got.height <= 0 || got.bpp <= 0 || got.bpp > 4 ||
      got.stride < (gint64)got.width * got.bpp || got.shadow_stride < got.stride) {
    *error = "a drawable of an impossible shape";
    return FALSE;
  }
  *drawable = got;
  return TRUE;
}

void calls_mask_bounds_encode(const CallsMaskBounds *bounds, WireMessage *reply) {
  *reply = wire_message(WIRE_REPLY,
                        { bounds->selected, bounds->x1, bounds->y1, bounds->x2, bounds->y2 });
}

gboolean calls_mask_bounds_decode(const WireMessage *reply, CallsMaskBounds *bounds,
                                  std::string *error) {
  *bounds = CallsMaskBounds();
  if (reply->nints != 5) {
    *error = "a mask bounds reply with " + std::to_string(reply->nints) + " integers, not 5";
    return FALSE;
  }
  Ints ints = { reply, 0, FALSE };
  bounds->selected = take(&ints);
  bounds->x1 = take(&ints);
  bounds->y1 = take(&ints);
  bounds->x2 = take(&ints);
  bounds->y2 = take(&ints);
  return TRUE;
}

/* The futex calls without FUTEX_PRIVATE_FLAG: the count is in a page that
 * the host and the plug-in's process each map. */
void calls_rows_wait(const guint32 *count, guint32 rows) {
  for (;;) {
    // Pairs with the release store in calls_rows_raise. A signal, or a wake for too few rows, just
    // leads back to this load, so the syscall's result is not needed.
    guint32 now = __atomic_load_n(count, __ATOMIC_ACQUIRE);
    if (now >= rows)
      return;
    /* Sleeps only while the count is still now: a raise in between makes
     * the call answer at once (EAGAIN), and the loop looks again. */
    syscall(SYS_futex, count, FUTEX_WAIT, now, NULL, NULL, 0);
  }
}

// Stores rows as given rather than adding, so the caller must keep the count from falling. The
// store comes before the wake: the other way round, a waiter could wake, read the old count and
// sleep on.
void calls_rows_raise(guint32 *count, guint32 rows) {
  __atomic_store_n(count, rows, __ATOMIC_RELEASE);
  syscall(SYS_futex, count, FUTEX_WAKE, INT_MAX, NULL, NULL, 0);
}

/* The count and the releases, then the bands, each a pair of words. */
enum { bands_at = 2 };

// Rounds up, so a last short band gets a record: 65 rows make (65 + 63) / 64 = 2 bands and (2 + 4)
// * 4 = 24 bytes. No rows leave the two counts, 8 bytes.
size_t calls_rows_page_bytes(gint32 height) {
  size_t bands = height > 0 ? ((size_t)height + calls_band_rows - 1) / calls_band_rows : 0;
  return (bands_at + 2 * bands) * sizeof(guint32);
}

guint32 *calls_releases(guint32 *page) {
  return page + 1;
}

// Band 1 starts at word 2 + 2 * 1 = 4, as a CallsBand is two words. The index is not checked: it
// must be at least 0 and below the number of bands the page was sized for.
CallsBand *calls_band(guint32 *page, gint32 band) {
  return (CallsBand *)(page + bands_at) + band;
}

void calls_band_open(guint32 *page, gint32 band) {
  CallsBand *record = calls_band(page, band);
  /* The count first: a host that sees the generation raised sees it open. */
  __atomic_add_fetch(&record->open, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&record->generation, 1, __ATOMIC_SEQ_CST);
}

// Must follow a calls_band_open: from 0 the unsigned count would wrap to 4294967295. When the last
// portions are released at once, the atomic subtraction shows zero to just one caller, which
// raises the releases.
void calls_band_release(guint32 *page, gint32 band) {
  CallsBand *record = calls_band(page, band);
  if (__atomic_sub_fetch(&record->open, 1, __ATOMIC_SEQ_CST) == 0)
    calls_releases_raise(page, 1);
}

// seen must be read before the caller looks at the bands: a raise after that makes the count
// differ, and the call returns at once instead of sleeping through it.
guint32 calls_releases_wait(guint32 *page, guint32 seen) {
  guint32 *releases = calls_releases(page);
  guint32 now = __atomic_load_n(releases, __ATOMIC_ACQUIRE);
  if (now == seen) {
    // Waits once, without a loop: a signal can end it with the count still at seen, so the caller
    // compares the answer and looks again.
    syscall(SYS_futex, releases, FUTEX_WAIT, seen, NULL, NULL, 0);
    now = __atomic_load_n(releases, __ATOMIC_ACQUIRE);
  }
  return now;
}

void calls_releases_raise(guint32 *page, gint waiters) {
  guint32 *releases = calls_releases(page);
  __atomic_add_fetch(releases, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, releases, FUTEX_WAKE, waiters, NULL, NULL, 0);
}
