/* The embedded host's own interface: images in memory and on disk, the
 * drawable the plug-in works on, the procedure-data store, the trace and
 * progress. The plug-in never includes this; it sees libgimp/gimp.h. */
#ifndef TONEJOLT_HOST_HOST_H
#define TONEJOLT_HOST_HOST_H

#include <stddef.h>
#include <string>

#include <nlohmann/json.hpp>

#include <libgimp/gimp.h>

/* ---- Images ---- */

typedef enum {
  IMAGE_RGB,
  IMAGE_RGBA,
  IMAGE_GRAY,
  IMAGE_GRAYA,
  IMAGE_INDEXED,
  IMAGE_INDEXEDA
} ImageType;

typedef struct {
  ImageType type;
  gint width, height; /* pixels */
  gint bpp;           /* bytes per pixel */
  guchar *pixels;     /* rows top to bottom, width * bpp bytes each; owned */
  gint ncolors;       /* palette entries of an indexed image */
  guchar palette[256 * 3];
  gint ntrans; /* leading palette entries with an alpha value */
  guchar trans[256];
} HostImage;

/* The largest width or height the host takes. */
enum { max_image_side = 262144 };

gint image_type_bpp(ImageType type);
const char *image_type_name(ImageType type);

/* Makes an image of the given size and type, its pixels zeroed. Answers
 * FALSE, with a message in error, when the pixels do not fit in memory. */
gboolean image_alloc(HostImage *image, ImageType type, gint width, gint height, std::string *error);
void image_free(HostImage *image);

/* Reads a PNG or JPEG file. On failure answers FALSE with a one-line
 * message in error, and image holds nothing. A 16-bit PNG is reduced to 8
 * bits, with a notice in notice. */
gboolean image_load(const char *path, HostImage *image, std::string *error, std::string *notice);

/* The format OUTPUT's extension names: "png", "jpeg", or NULL for another. */
const char *image_format_for(const char *path);

/* Whether the format can hold an image of this type. */
gboolean image_format_holds(const char *format, ImageType type);

/* Writes the image in the format its extension names, atomically: a
 * temporary file in the same folder renamed over path. On failure answers
 * FALSE with a message, and nothing is left at path that was not there. */
gboolean image_save(const char *path, const HostImage *image, std::string *error);

/* ---- The drawable of the call ---- */

/* The IDs the host gives the one image and its one drawable. */
enum { host_image_id = 1, host_drawable_id = 2 };

typedef enum { SELECTION_NONE, SELECTION_RECT, SELECTION_ELLIPSE } SelectionKind;

/* Makes image (taken over, not copied) the drawable of the call, in place of
 * any earlier one, with a selection inside the rectangle x, y, w, h (ignored
 * for SELECTION_NONE). */
void host_drawable_set(HostImage *image, SelectionKind kind, gint x, gint y, gint w, gint h);

/* The drawable's pixels, as the plug-in left them. */
HostImage *host_drawable_image(void);

/* What the plug-in asked of the drawable, for the host's own checks. */
gint host_undo_steps(void);

/* ---- The procedure-data store ---- */

/* The store file to use; without one the default under $XDG_STATE_HOME (or
 * ~/.local/state) in tonejolt/. */
void store_open(const char *path);
std::string store_default_path(void);

/* ---- Trace and progress ---- */

/* Starts the trace in path; FALSE, with a message, if it can't be opened. */
gboolean trace_open(const char *path, std::string *error);
void trace_close(void);
/* One line: {"call":name,"args":args}, and with a "result" (which may be
 * null) for the calls whose answer the plug-in relies on. */
void trace_call(const char *name, const nlohmann::json &args);
void trace_call_result(const char *name, const nlohmann::json &args, const nlohmann::json &result);
void trace_line(const nlohmann::ordered_json &object);
std::string trace_hex(const void *data, size_t length);

/* Progress goes to stderr only when enabled and stderr is a terminal. */
void progress_enable(gboolean enabled);
/* Ends a progress line that is showing. */
void progress_finish(void);

#endif
