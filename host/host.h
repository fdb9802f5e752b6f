/* The host's own interface: images in memory and on disk, the drawable the
 * plug-in works on, the procedure-data store, the trace and progress, and
 * the answers to the plug-in's messages. The plug-in never includes this; it
 * sees libgimp/gimp.h. */
#ifndef TONEJOLT_HOST_HOST_H
#define TONEJOLT_HOST_HOST_H

#include <stddef.h>
#include <stdio.h>
#include <string>

#include <nlohmann/json.hpp>

#include <libgimp/gimp.h>
#include "protocol/wire.h"

/* ---- Images ---- */

typedef enum {
  IMAGE_RGB,
  IMAGE_RGBA,
  IMAGE_GRAY,
  IMAGE_GRAYA,
  IMAGE_INDEXED, /* drawables only: no file is read as indexed */
  IMAGE_INDEXEDA
} ImageType;

/* What a file said besides its pixels, carried to the file written from it. */
typedef struct {
  struct _VipsImage *fields; /* EXIF, ICC, XMP, IPTC, text... as named fields; owned; or NULL */
  double xres, yres;         /* pixels per millimetre; 0 when unknown */
  char format[8];            /* the input's format as an extension ("jpg", "png"); "" unknown */
  gint jpeg_quality;         /* estimated from the quantisation tables; 0 when not a JPEG */
  gboolean jpeg_subsampled;  /* the chroma was stored at lower resolution */
} ImageMeta;

typedef struct {
  ImageType type;
  gint width, height; /* pixels */
  gint bpp;           /* bytes per pixel */
  guchar *pixels;     /* rows top to bottom, width * bpp bytes each; owned */
  gint fd;            /* the shared memory that holds pixels; 0 for none */
  ImageMeta meta;     /* owned */
} HostImage;

/* The largest width or height the host takes, and the most bytes of pixels. */
enum { max_image_side = 262144 };
static const size_t max_image_bytes = (size_t)1 << 31;

gint image_type_bpp(ImageType type);
const char *image_type_name(ImageType type);

/* Makes shared memory of bytes (at least one), zeroed, mapped at *at;
 * answers its descriptor (never 0 to 2), or -1 with errno set. */
gint shared_memory_new(const char *name, size_t bytes, void **at);
/* Writes all of bytes to fd, again after an interrupted or short write;
 * FALSE with errno set on failure. */
gboolean write_all(int fd, const void *bytes, size_t length);

/* Waits until every shared memory made so far has all its pages. */
void shared_memory_settle(void);

/* Makes an image of the given size and type, its pixels zeroed in shared
 * memory (so that a plug-in can map them) and no metadata. Answers FALSE, with a message in error,
 * when the pixels do not fit in memory. */
gboolean image_alloc(HostImage *image, ImageType type, gint width, gint height, std::string *error);
void image_free(HostImage *image);

/* Starts the image library; call once before any image_load or image_save. */
void image_io_init(const char *argv0);

typedef struct {
  gboolean to_rgb;         /* grey and CMYK become RGB, through the embedded profile */
  gboolean accept_damaged; /* take what can be read of a damaged file */
} LoadOptions;

/* Reads the image at path ("-": standard input), its type sniffed from the
 * content, with its metadata. Colour images come in as RGB or RGBA, grey
 * ones as GRAY or GRAYA; 16 bits are reduced to 8, with a notice in notice.
 * On failure (not an image, damaged, too large, CMYK without to_rgb)
 * answers FALSE with a one-line message in error, and image holds nothing.
 * options may be NULL for the defaults. */
gboolean image_load(const char *path, HostImage *image, std::string *error, std::string *notice,
                    const LoadOptions *options = NULL);

typedef struct {
  const char *format; /* an extension naming the format for "-"; NULL: the input's */
  gint quality;       /* for the lossy formats; 0: the input's, else the default */
  gboolean strip;     /* write no metadata */
} SaveOptions;

/* Whether OUTPUT (with any [options] after it) names a format that can be
 * written, and one that holds image's type where image is not NULL; if not,
 * a one-line message in error. */
gboolean image_output_check(const char *output, const SaveOptions *options, const HostImage *image,
                            std::string *error);

/* Writes the image to output ("-": standard output), in the format its
 * extension names, with libvips's save options in brackets after the name,
 * and the image's metadata unless options say strip. A file is written
 * atomically: a temporary file in the same folder renamed over output. On
 * failure answers FALSE with a message, and nothing is left at output that
 * was not there. What the format cannot hold of the metadata is named in
 * notice. options may be NULL for the defaults. */
gboolean image_save(const char *output, const HostImage *image, std::string *error,
                    std::string *notice = NULL, const SaveOptions *options = NULL);
/* An OUTPUT that exists keeps its permission bits (and owner and group
 * where allowed); one that is a symbolic link is written through, its
 * target replaced. */

/* Makes SIGINT, SIGTERM and SIGHUP, at any point of an image_save, remove
 * its temporary file before the process ends by the signal; signals
 * already ignored stay ignored. Call once, in a process that ends on them. */
void image_save_interrupts_install(void);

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

/* The numbers under which the plug-in's process finds the drawable's
 * pixels and its shadow; -1 for the host's own (a plug-in in this process). */
void host_drawable_share_as(gint pixels_fd, gint shadow_fd);
/* The host's descriptors of the pixels (0) and of the shadow (1). */
gint host_drawable_fd(gint which);

/* ---- Serving the plug-in's messages ----
 * Each answers 1 with the reply filled in where the message needs one, 0
 * for a message of a type it does not serve, -1 with a one-line reason for
 * one that breaks the protocol. Every call served is traced as the call. */
gint drawable_serve(const WireMessage *request, WireMessage *reply, std::string *error);
gint store_serve(const WireMessage *request, WireMessage *reply, std::string *error);
gint display_serve(const WireMessage *request, WireMessage *reply, std::string *error);

/* ---- The procedure-data store ---- */

/* The store file to use; without one the default under $XDG_STATE_HOME (or
 * ~/.local/state) in tonejolt/. */
void store_open(const char *path);
std::string store_default_path(void);

/* The blocks: the size stored under key (0 for none); the block itself,
 * FALSE when none is stored; and a new block, saved at once unless held.
 * Each is traced as the plug-in's call of the same meaning. */
gint32 store_get_size(const char *key);
gboolean store_get(const char *key, std::string *bytes);
void store_set(const char *key, const void *data, guint32 length);

/* While a call runs its blocks are held; they are saved when it answers and
 * forgotten when it does not. */
void store_hold(void);
void store_commit(void);
void store_discard(void);

/* ---- Trace and progress ---- */

/* Starts the trace in path; FALSE, with a message, if it can't be opened. */
gboolean trace_open(const char *path, std::string *error);
void trace_close(void);
gboolean trace_enabled(void);
/* Stops the trace for a while: what runs between is not the call's. */
void trace_pause(FILE **held);
void trace_resume(FILE *held);
/* One line: {"call":name,"args":args}, and with a "result" (which may be
 * null) for the calls whose answer the plug-in relies on. */
void trace_call(const char *name, const nlohmann::json &args);
void trace_call_result(const char *name, const nlohmann::json &args, const nlohmann::json &result);
void trace_line(const nlohmann::ordered_json &object);
std::string trace_hex(const void *data, size_t length);

/* What a host with a window does while the plug-in works: shows progress,
 * redraws on a flush, and keeps its window alive between messages. Any may
 * be NULL; without a display the terminal's progress line is used. */
typedef struct {
  void (*progress_init)(const char *text, void *data);
  void (*progress_update)(double fraction, void *data);
  void (*flush)(void *data);
  void (*pump)(void *data); /* called often while waiting for the plug-in */
  void *data;
} HostDisplay;

void host_display_set(const HostDisplay *display);
const HostDisplay *host_display_get(void);

/* Messages, exit statuses and the progress line. */
#include "host/report.h"

#endif
