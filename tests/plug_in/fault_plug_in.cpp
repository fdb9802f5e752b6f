/* A plug-in that misbehaves on request, for the host's tests: it registers
 * a procedure of the same shape as Tonejolt's, and its run does what
 * FAULT_PLUG_IN_DOES says:
 *
 *   query-hang      never register: the query itself hangs
 *   ok              return STATUS_SUCCESS, changing nothing
 *   shadow-crash    write part of the shadow, store a block, then crash
 *   exit            end without answering
 *   hang            never answer
 *   short           send a message cut short, then end
 *   unknown         send a message of a type that does not exist
 *   outside         update a rectangle outside the drawable
 *   argv            write its argument vector, one per line, to
 *                   FAULT_PLUG_IN_ARGV, then return STATUS_SUCCESS
 *   bottom-up       read the drawable a tile row at a time from the bottom,
 *                   write its every byte inverted and merge
 *   twice           read the drawable whole, then again through regions
 *                   that write it inverted, and merge; STATUS_EXECUTION_ERROR
 *                   when the two reads differ
 *   read-crash      read the top half of the drawable, then crash
 *   last-row        read the drawable's last row, then return
 *                   STATUS_SUCCESS, changing nothing
 *   rewrite         write the drawable inverted into the shadow, wait a
 *                   little for the host to encode it, write the tile row
 *                   at half height again as 0x5a bytes, and merge
 *   merge-hang      write the drawable inverted, merge it with an undo
 *                   step, flush the displays, say half its progress, then
 *                   never answer: a long run, for a user to cancel */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libgimp/gimp.h>

static void query(void);
static void run(gchar *name, gint nparams, GParam *param, gint *nreturn_vals, GParam **return_vals);

GPlugInInfo PLUG_IN_INFO = { NULL, NULL, query, run };

static int saved_argc;
static char **saved_argv;

static void query(void) {
  const char *does = getenv("FAULT_PLUG_IN_DOES");
  if (does && strcmp(does, "query-hang") == 0)
    for (;;)
      pause();
  static GParamDef args[] = {
    { PARAM_INT32, (gchar *)"run_mode", (gchar *)"" },
    { PARAM_IMAGE, (gchar *)"image", (gchar *)"" },
    { PARAM_DRAWABLE, (gchar *)"drawable", (gchar *)"" },
    { PARAM_INT32, (gchar *)"a", (gchar *)"" },
    { PARAM_INT32, (gchar *)"b", (gchar *)"" },
    { PARAM_INT32, (gchar *)"c", (gchar *)"" },
    { PARAM_INT32, (gchar *)"d", (gchar *)"" },
  };
  gimp_install_procedure((gchar *)"plug_in_fault", (gchar *)"misbehaves", (gchar *)"", (gchar *)"",
                         (gchar *)"", (gchar *)"", (gchar *)"<Image>/Filters/Fault",
                         (gchar *)"RGB*", PROC_PLUG_IN, 7, 0, args, NULL);
}

/* Raw bytes on the channel, behind the library's back. */
static void channel_write(const void *bytes, size_t length) {
  if (write(3, bytes, length) != (ssize_t)length)
    _exit(9);
}

/* The drawable's pixels, read by get_rect a tile row at a time in the
 * order asked; g_free them. */
static guchar *drawable_read(GDrawable *drawable, gboolean bottom_up) {
  GPixelRgn source;
  gimp_pixel_rgn_init(&source, drawable, 0, 0, drawable->width, drawable->height, FALSE, FALSE);
  size_t row = (size_t)drawable->width * drawable->bpp;
  guchar *pixels = (guchar *)g_malloc(row * drawable->height);
  guint side = gimp_tile_height();
  for (guint i = 0; i < drawable->ntile_rows; i++) {
    guint top = (bottom_up ? drawable->ntile_rows - 1 - i : i) * side;
    guint rows = MIN(side, drawable->height - top);
    gimp_pixel_rgn_get_rect(&source, pixels + top * row, 0, top, drawable->width, rows);
  }
  return pixels;
}

/* Writes pixels inverted into the shadow of the rows top to bottom (every
 * row when bottom is the height), through regions that read the drawable
 * too; answers whether what they read is pixels. */
static gboolean shadow_invert(GDrawable *drawable, const guchar *pixels, guint bottom) {
  GPixelRgn source, shadow;
  gimp_pixel_rgn_init(&source, drawable, 0, 0, drawable->width, bottom, FALSE, FALSE);
  gimp_pixel_rgn_init(&shadow, drawable, 0, 0, drawable->width, bottom, TRUE, TRUE);
  size_t row = (size_t)drawable->width * drawable->bpp;
  gboolean same = TRUE;
  for (gpointer it = gimp_pixel_rgns_register(2, &source, &shadow); it;
       it = gimp_pixel_rgns_process(it))
    for (guint y = 0; y < shadow.h; y++) {
      const guchar *from = pixels + (shadow.y + y) * row + shadow.x * shadow.bpp;
      const guchar *read = source.data + y * source.rowstride;
      guchar *to = shadow.data + y * shadow.rowstride;
      for (guint i = 0; i < shadow.w * shadow.bpp; i++) {
        same = same && read[i] == from[i];
        to[i] = (guchar)~from[i];
      }
    }
  return same;
}

/* The reads of bottom-up, twice and read-crash. */
static gint32 drawable_reads(const char *does, gint32 id) {
  GDrawable *drawable = gimp_drawable_get(id);
  if (strcmp(does, "read-crash") == 0) {
    /* Through the regions alone, while the rows below may still come. */
    size_t bytes = (size_t)drawable->width * drawable->bpp * drawable->height;
    guchar *zeros = (guchar *)g_malloc0(bytes);
    shadow_invert(drawable, zeros, drawable->height / 2);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  guchar *pixels = drawable_read(drawable, strcmp(does, "bottom-up") == 0);
  gboolean same = shadow_invert(drawable, pixels, drawable->height);
  g_free(pixels);
  gimp_drawable_merge_shadow(id, TRUE);
  gimp_drawable_detach(drawable);
  return same ? STATUS_SUCCESS : STATUS_EXECUTION_ERROR;
}

/* The rewrite mode: a tile row written a second time after the host may
 * have encoded it; the second write is the one the output must hold. */
static gint32 rows_rewritten(gint32 id) {
  GDrawable *drawable = gimp_drawable_get(id);
  guchar *pixels = drawable_read(drawable, FALSE);
  shadow_invert(drawable, pixels, drawable->height);
  g_free(pixels);
  g_usleep(300000);
  guint side = gimp_tile_height(), top = drawable->height / 2 / side * side;
  GPixelRgn shadow;
  gimp_pixel_rgn_init(&shadow, drawable, 0, top, drawable->width, MIN(side, drawable->height - top),
                      TRUE, TRUE);
  for (gpointer it = gimp_pixel_rgns_register(1, &shadow); it; it = gimp_pixel_rgns_process(it))
    for (guint y = 0; y < shadow.h; y++)
      memset(shadow.data + y * shadow.rowstride, 0x5a, shadow.w * shadow.bpp);
  gimp_drawable_merge_shadow(id, TRUE);
  gimp_drawable_detach(drawable);
  return STATUS_SUCCESS;
}

/* After the answer: the process says who it is and takes a second to end. */
static void linger(void) {
  FILE *file = fopen(getenv("FAULT_PLUG_IN_ARGV"), "w");
  if (file) {
    fprintf(file, "%d\n", (int)getpid());
    fclose(file);
  }
  sleep(1);
}

static void run(gchar *, gint, GParam *param, gint *nreturn_vals, GParam **return_vals) {
  static GParam values[1];
  values[0].type = PARAM_STATUS;
  values[0].data.d_status = STATUS_SUCCESS;
  *nreturn_vals = 1;
  *return_vals = values;

  const char *does = getenv("FAULT_PLUG_IN_DOES");
  does = does ? does : "ok";
  gint32 id = param[2].data.d_drawable;
  if (strcmp(does, "shadow-crash") == 0) {
    GDrawable *drawable = gimp_drawable_get(id);
    GPixelRgn shadow;
    gimp_pixel_rgn_init(&shadow, drawable, 0, 0, drawable->width, drawable->height / 2 + 1, TRUE,
                        TRUE);
    for (gpointer it = gimp_pixel_rgns_register(1, &shadow); it; it = gimp_pixel_rgns_process(it))
      for (guint y = 0; y < shadow.h; y++)
        memset(shadow.data + y * shadow.rowstride, 0xab, shadow.w * shadow.bpp);
    gint32 block = 99;
    gimp_set_data((gchar *)"plug_in_fault", &block, sizeof(block));
    /* The default action, not a sanitizer's report: the host must see the
     * signal itself. */
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  } else if (strcmp(does, "exit") == 0) {
    _exit(3);
  } else if (strcmp(does, "hang") == 0) {
    for (;;)
      pause();
  } else if (strcmp(does, "short") == 0) {
    guint32 header[2] = { 9, 40 }; /* a width request promising 40 bytes */
    channel_write(header, sizeof(header));
    channel_write("abc", 3);
    _exit(0);
  } else if (strcmp(does, "unknown") == 0) {
    guint32 header[2] = { 999, 0 };
    channel_write(header, sizeof(header));
    pause();
  } else if (strcmp(does, "outside") == 0) {
    gimp_drawable_update(id, 0, 0, gimp_drawable_width(id) + 10, 1);
    pause();
  } else if (strcmp(does, "bottom-up") == 0 || strcmp(does, "twice") == 0 ||
             strcmp(does, "read-crash") == 0) {
    values[0].data.d_status = drawable_reads(does, id);
  } else if (strcmp(does, "last-row") == 0) {
    GDrawable *drawable = gimp_drawable_get(id);
    GPixelRgn region;
    gimp_pixel_rgn_init(&region, drawable, 0, 0, drawable->width, drawable->height, FALSE, FALSE);
    guchar *row = (guchar *)g_malloc((size_t)drawable->width * drawable->bpp);
    gimp_pixel_rgn_get_rect(&region, row, 0, drawable->height - 1, drawable->width, 1);
    g_free(row);
    gimp_drawable_detach(drawable);
  } else if (strcmp(does, "rewrite") == 0) {
    values[0].data.d_status = rows_rewritten(id);
  } else if (strcmp(does, "merge-hang") == 0) {
    gimp_progress_init((gchar *)"Hanging...");
    GDrawable *drawable = gimp_drawable_get(id);
    guchar *pixels = drawable_read(drawable, FALSE);
    shadow_invert(drawable, pixels, drawable->height);
    g_free(pixels);
    gimp_drawable_merge_shadow(id, TRUE);
    gimp_drawable_update(id, 0, 0, drawable->width, drawable->height);
    gimp_displays_flush();
    gimp_progress_update(0.5);
    for (;;)
      pause();
  } else if (strcmp(does, "linger") == 0) {
    atexit(linger);
  } else if (strcmp(does, "argv") == 0) {
    FILE *file = fopen(getenv("FAULT_PLUG_IN_ARGV"), "w");
    for (int i = 0; file && i < saved_argc; i++)
      fprintf(file, "%s\n", saved_argv[i]);
    if (file)
      fclose(file);
  }
}

int main(int argc, char *argv[]) {
  saved_argc = argc;
  saved_argv = argv;
  return gimp_main(argc, argv);
}
