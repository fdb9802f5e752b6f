/*
 * Frames messages on a file descriptor: a type and a payload length, then the payload, which holds
 * counted integers, one 8-byte number and counted text. Writing gathers the whole frame in one
 * buffer and sends it until the last byte is out or a write fails. Reading takes the header,
 * checks it, takes exactly the payload it promises and decodes that through a bounded cursor
 * against a table of shapes indexed by type. Integers go out as they lie in memory, so both ends
 * must share a byte order.
 */
#include "protocol/wire.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

/* In the order of WireType. */
static const WireShape shapes[] = {
  { NULL, 0, FALSE },
  { "run", -1, FALSE },
  { "reply", -1, FALSE },
  { "return", -1, FALSE },
  { "install", 0, FALSE },
  { "trace", 0, FALSE },
  { "gimp_drawable_get", 1, TRUE },
  { "gimp_drawable_detach", 1, FALSE },
  { "gimp_drawable_flush", 1, FALSE },
  { "gimp_drawable_width", 1, TRUE },
  { "gimp_drawable_height", 1, TRUE },
  { "gimp_drawable_has_alpha", 1, TRUE },
  { "gimp_drawable_color", 1, TRUE },
  { "gimp_drawable_gray", 1, TRUE },
  { "gimp_drawable_indexed", 1, TRUE },
  { "gimp_drawable_mask_bounds", 1, TRUE },
  { "gimp_drawable_merge_shadow", 2, TRUE },
  { "gimp_drawable_update", 5, FALSE },
  { "gimp_tile_cache_ntiles", 1, FALSE },
  { "gimp_get_data_size", 0, TRUE },
  { "gimp_get_data", 0, TRUE },
  { "gimp_set_data", 1, TRUE },
  { "gimp_progress_init", 0, FALSE },
  { "gimp_progress_update", 0, FALSE },
  { "gimp_displays_flush", 0, FALSE },
  { "gimp_use_xshm", 0, TRUE },
  { "gimp_gamma", 0, TRUE },
  { "gimp_install_cmap", 0, TRUE },
  { "gimp_color_cube", 0, TRUE },
  { "gimp_gtkrc", 0, TRUE },
  { "sync", 0, TRUE },
};

// A missing row would shift the types after it onto the wrong shapes; the assertion catches that
// by number, not by order.
static_assert(sizeof(shapes) / sizeof(shapes[0]) == WIRE_TYPE_END, "a shape for every type");

const WireShape *wire_shape(guint32 type) {
  // Type 0 has a row without a name; refusing it here means that a shape handed out has one for
  // the error texts.
  if (type == 0 || type >= WIRE_TYPE_END)
    return NULL;
  return &shapes[type];
}

WireMessage wire_message(guint32 type, std::initializer_list<gint32> ints) {
  WireMessage message = {};
  message.type = type;
  for (gint32 value : ints)
    if (message.nints < wire_max_ints)
      message.ints[message.nints++] = value;
  return message;
}

static void put(std::string *out, const void *bytes, size_t length) {
  out->append((const char *)bytes, length);
}

gboolean wire_write(int fd, const WireMessage *message) {
  // Integers and text are cut to their limits, and the lengths sent are the cut ones, so the frame
  // agrees with itself.
  guint32 nints = MIN(message->nints, (guint32)wire_max_ints);
  guint32 text_length = (guint32)MIN(message->text.size(), (size_t)wire_max_text);
  // Two integers and 3 bytes of text make 4 + 8 + 8 + 4 + 3 = 27, after the 8 bytes of header.
  guint32 header[2] = { message->type, 4 + 4 * nints + 8 + 4 + text_length };
  std::string out;
  out.reserve(sizeof(header) + header[1]);
  put(&out, header, sizeof(header));
  put(&out, &nints, 4);
  put(&out, message->ints, 4 * nints);
  put(&out, &message->number, 8);
  put(&out, &text_length, 4);
  put(&out, message->text.data(), text_length);
  return write_all(fd, out.data(), out.size());
}

gboolean write_all(int fd, const void *bytes, size_t length) {
  const char *at = (const char *)bytes;
  // A short write resumes after what was taken; a FALSE can leave part of the message already
  // sent.
  while (length > 0) {
    ssize_t n = write(fd, at, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return FALSE;
    at += n;
    length -= (size_t)n;
  }
  return TRUE;
}

/* Reads exactly length bytes: a message's worth, the end before the
 * first, or broken by an end in the middle or a failure. */
static WireReadResult read_exactly(int fd, void *bytes, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, (char *)bytes + got, length - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return WIRE_READ_BROKEN;
    if (n == 0)
      return got == 0 ? WIRE_READ_ENDED : WIRE_READ_BROKEN;
    got += (size_t)n;
  }
  return WIRE_READ_MESSAGE;
}

/* The payload, read through one bounded cursor: each get checks what is
 * left before it copies, and the first failure sticks. */
typedef struct {
  const guchar *at;
  size_t left;
  gboolean failed;
} Cursor;

static gboolean get(Cursor *cursor, void *out, size_t length) {
  if (cursor->failed || cursor->left < length) {
    cursor->failed = TRUE;
    return FALSE;
  }
  memcpy(out, cursor->at, length);
  cursor->at += length;
  cursor->left -= length;
  return TRUE;
}

gboolean wire_decode(guint32 type, const guchar *payload, size_t length, WireMessage *message,
                     std::string *error) {
  const WireShape *shape = wire_shape(type);
  if (!shape) {
    *error = "unknown message type " + std::to_string(type);
    return FALSE;
  }
  *message = WireMessage();
  message->type = type;
  Cursor cursor = { payload, length, FALSE };
  // Zero to begin with, because a failed get leaves its target untouched and the code below still
  // uses both.
  guint32 nints = 0, text_length = 0;
  // Checked before the integers are copied, as a larger count would carry that copy past
  // message->ints.
  if (get(&cursor, &nints, 4) && nints > wire_max_ints) {
    *error =
        std::string("a ") + shape->name + " message with " + std::to_string(nints) + " integers";
    return FALSE;
  }
  // A -1 in the table leaves the count to the payload's own decoder, such as calls_run_decode.
  if (!cursor.failed && shape->nints >= 0 && nints != (guint32)shape->nints) {
    *error = std::string("a ") + shape->name + " message with " + std::to_string(nints) +
             " integers, not " + std::to_string(shape->nints);
    return FALSE;
  }
  message->nints = nints;
  get(&cursor, message->ints, 4 * (size_t)nints);
  get(&cursor, &message->number, 8);
  get(&cursor, &text_length, 4);
  // What is left after the text's length must be exactly the text: trailing bytes are refused as
  // well as missing ones.
  if (!cursor.failed && text_length != cursor.left) {
    *error = std::string("a ") + shape->name + " message whose text is " +
             std::to_string(text_length) + " bytes in a payload that has " +
             std::to_string(cursor.left) + " left";
    return FALSE;
  }
  if (cursor.failed) {
    *error =
        std::string("a short ") + shape->name + " message (" + std::to_string(length) + " bytes)";
    return FALSE;
  }
  message->text.assign((const char *)cursor.at, text_length);
  return TRUE;
}

WireReadResult wire_read(int fd, WireMessage *message, std::string *error) {
  guint32 header[2];
  WireReadResult got = read_exactly(fd, header, sizeof(header));
  if (got != WIRE_READ_MESSAGE) {
    if (got == WIRE_READ_BROKEN)
      *error = "a message cut short";
    return got;
  }
  if (!wire_shape(header[0])) {
    *error = "unknown message type " + std::to_string(header[0]);
    return WIRE_READ_BROKEN;
  }
  // Both header words are checked before the payload is allocated, so a wild length asks for no
  // memory.
  if (header[1] > wire_max_payload) {
    *error = "a message of " + std::to_string(header[1]) + " bytes";
    return WIRE_READ_BROKEN;
  }
  std::string payload(header[1], '\0');
  // An end here is broken even before the first payload byte, as the header has promised more;
  // only an end before the header is WIRE_READ_ENDED.
  if (read_exactly(fd, &payload[0], payload.size()) != WIRE_READ_MESSAGE) {
    *error = "a message cut short";
    return WIRE_READ_BROKEN;
  }
  return wire_decode(header[0], (const guchar *)payload.data(), payload.size(), message, error)
             ? WIRE_READ_MESSAGE
             : WIRE_READ_BROKEN;
}
