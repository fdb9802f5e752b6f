/* The messages between the host and a plug-in, read and written the same
 * way by both sides. Every message is one record: a type, a few integers,
 * one number and one text (a string or a block of bytes). The pixels never
 * travel here: the drawable and its shadow are shared memory that both map.
 *
 * On the stream a message is its type and payload length (two 32-bit
 * words), then the payload: the count of integers, the integers, the
 * number, the text's length and its bytes, all in native byte order (the
 * two ends are one machine). */
#ifndef LIBGIMP_WIRE_H
#define LIBGIMP_WIRE_H

#include <stddef.h>

#include <string>

#include <glib.h>

typedef enum {
  /* The host's: the call to run, and the answer to a request. */
  WIRE_RUN = 1,
  WIRE_REPLY,
  /* The plug-in's: the end of its query or run, the registration, and a
   * call that its library answered itself (for the host's trace). */
  WIRE_RETURN,
  WIRE_INSTALL,
  WIRE_TRACE,
  /* The plug-in's calls of the interface that the host answers. */
  WIRE_DRAWABLE_GET,
  WIRE_DRAWABLE_DETACH,
  WIRE_DRAWABLE_FLUSH,
  WIRE_DRAWABLE_WIDTH,
  WIRE_DRAWABLE_HEIGHT,
  WIRE_DRAWABLE_HAS_ALPHA,
  WIRE_DRAWABLE_COLOR,
  WIRE_DRAWABLE_GRAY,
  WIRE_DRAWABLE_INDEXED,
  WIRE_MASK_BOUNDS,
  WIRE_MERGE_SHADOW,
  WIRE_DRAWABLE_UPDATE,
  WIRE_TILE_CACHE_NTILES,
  WIRE_GET_DATA_SIZE,
  WIRE_GET_DATA,
  WIRE_SET_DATA,
  WIRE_PROGRESS_INIT,
  WIRE_PROGRESS_UPDATE,
  WIRE_DISPLAYS_FLUSH,
  WIRE_USE_XSHM,
  WIRE_GAMMA,
  WIRE_INSTALL_CMAP,
  WIRE_COLOR_CUBE,
  WIRE_GTKRC,
  /* Answered as soon as everything before it is served. */
  WIRE_SYNC,
  WIRE_TYPE_END
} WireType;

enum {
  wire_max_ints = 24,
  wire_max_text = 1 << 20, /* bytes: far more than a registration or a stored block */
  wire_max_payload = 4 + 4 * wire_max_ints + 8 + 4 + wire_max_text,
};

typedef struct {
  guint32 type;  /* a WireType */
  guint32 nints; /* integers used in ints */
  gint32 ints[wire_max_ints];
  gdouble number;
  std::string text;
} WireMessage;

/* What a message of each type carries, for the checks of the side that
 * reads it. */
typedef struct {
  const char *name;
  gint nints;       /* exactly this many; -1 for any up to wire_max_ints */
  gboolean replied; /* the sender waits for a WIRE_REPLY */
} WireShape;

/* The shape of a type; NULL for one that does not exist. */
const WireShape *wire_shape(guint32 type);

/* A message with the type and integers given and no text. */
WireMessage wire_message(guint32 type, std::initializer_list<gint32> ints = {});

/* Writes the message to fd whole; FALSE with errno set when it could not. */
gboolean wire_write(int fd, const WireMessage *message);

/* Writes all of bytes to fd, again after an interrupted or short write;
 * FALSE with errno set on failure. The one full write of both programs: the
 * channel's messages and the host's files alike. */
gboolean write_all(int fd, const void *bytes, size_t length);

/* What a read of one message came to. */
typedef enum {
  WIRE_READ_MESSAGE, /* a whole message, checked */
  WIRE_READ_ENDED,   /* the stream ended before any byte of one */
  WIRE_READ_BROKEN   /* short, too long, malformed, or a failed read: why in error */
} WireReadResult;

/* Reads one message from fd. */
WireReadResult wire_read(int fd, WireMessage *message, std::string *error);

/* Decodes a payload of the given type: what wire_read does after the
 * header. FALSE, with the reason, when the bytes are not one well-formed
 * message of a known type and its shape. */
gboolean wire_decode(guint32 type, const guchar *payload, size_t length, WireMessage *message,
                     std::string *error);

#endif
