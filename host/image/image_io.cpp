/* Images in memory, and reading and writing them through libvips, which
 * knows the formats and carries their metadata as named fields. PNG, the
 * format a photo goes through most, has its own reader and writer here
 * (png/png.h): the plain files are decoded straight into the image's
 * shared memory, and every file is written with its rows deflated on all
 * cores; libvips reads the PNG files the fast reader leaves to it. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips.h>

#include <atomic>
#include <string>
#include <vector>

#include "host/host.h"
#include "png/png.h"

static const int default_jpeg_quality = 92;

/* ---- Images in memory ---- */

gint image_type_bpp(ImageType type) {
  switch (type) {
  case IMAGE_RGB: return 3;
  case IMAGE_RGBA: return 4;
  case IMAGE_GRAY: return 1;
  case IMAGE_GRAYA: return 2;
  case IMAGE_INDEXED: return 1;
  case IMAGE_INDEXEDA: return 2;
  }
  return 0;
}

const char *image_type_name(ImageType type) {
  switch (type) {
  case IMAGE_RGB: return "RGB";
  case IMAGE_RGBA: return "RGBA";
  case IMAGE_GRAY: return "GRAY";
  case IMAGE_GRAYA: return "GRAYA";
  case IMAGE_INDEXED: return "INDEXED";
  case IMAGE_INDEXEDA: return "INDEXEDA";
  }
  return "?";
}

/* The threads giving shared memory its pages: joined, never left running,
 * so that none outlives the memory it fills. */
static GMutex fillers_lock;
static pthread_t fillers[16];
static gint filler_count;

typedef struct {
  gint fd;
  size_t bytes;
} Fill;

static void *fill_pages(void *data) {
  Fill *fill = (Fill *)data;
  if (fallocate(fill->fd, 0, 0, (off_t)fill->bytes) != 0) {
    /* The pages then come one fault at a time, as without this. */
  }
  close(fill->fd);
  g_free(fill);
  return NULL;
}

static void filler_start(gint fd, size_t bytes) {
  Fill *fill = g_new(Fill, 1);
  fill->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  fill->bytes = bytes;
  if (fill->fd < 0) {
    g_free(fill);
    return;
  }
  if (filler_count == (gint)G_N_ELEMENTS(fillers))
    shared_memory_settle();
  g_mutex_lock(&fillers_lock);
  if (pthread_create(&fillers[filler_count], NULL, fill_pages, fill) == 0)
    filler_count++;
  else
    fill_pages(fill);
  g_mutex_unlock(&fillers_lock);
}

gint shared_memory_new(const char *name, size_t bytes, void **at) {
  bytes = MAX(bytes, (size_t)1);
  gint fd = memfd_create(name, MFD_CLOEXEC);
  /* Never one of the standard descriptors: 0 means "none" to an image. */
  if (fd >= 0 && fd <= 2) {
    gint above = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = above;
  }
  if (fd < 0)
    return -1;
  /* The pages come as they are first touched: a shadow nobody writes costs
   * nothing. */
  void *mapped = MAP_FAILED;
  if (ftruncate(fd, (off_t)bytes) == 0)
    mapped = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  /* Shared memory takes several times longer than private memory to give
   * each new page: give them all on another core, ahead of whoever writes
   * them first (a decoder, a plug-in's pass). Small images are done
   * sooner than a thread starts. */
  const size_t worth_a_thread = (size_t)8 << 20;
  if (bytes >= worth_a_thread)
    filler_start(fd, bytes);
  *at = mapped;
  return fd;
}

void shared_memory_settle(void) {
  g_mutex_lock(&fillers_lock);
  for (gint i = 0; i < filler_count; i++)
    pthread_join(fillers[i], NULL);
  filler_count = 0;
  g_mutex_unlock(&fillers_lock);
}

static size_t image_bytes(const HostImage *image) {
  return MAX((size_t)image->width * (size_t)image->height * (size_t)image->bpp, (size_t)1);
}

/* For memory a loader is about to fill whole: its pages made in one go
 * cost less than a fault each (some 4% of reading a photograph). A kernel
 * without MADV_POPULATE_WRITE makes them as they are touched. */
static void pixels_prefault(void *at, size_t bytes) {
  madvise(at, bytes, MADV_POPULATE_WRITE);
}

gboolean image_alloc(HostImage *image, ImageType type, gint width, gint height,
                     std::string *error) {
  memset(image, 0, sizeof(*image));
  image->type = type;
  image->width = width;
  image->height = height;
  image->bpp = image_type_bpp(type);
  void *pixels = NULL;
  gint fd = shared_memory_new("tonejolt-image", image_bytes(image), &pixels);
  image->fd = MAX(fd, 0);
  image->pixels = (guchar *)pixels;
  if (fd < 0) {
    *error = "an image of " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels does not fit in memory";
    return FALSE;
  }
  return TRUE;
}

void image_free(HostImage *image) {
  shared_memory_settle();
  if (image->pixels && image->fd > 0)
    munmap(image->pixels, image_bytes(image));
  if (image->fd > 0)
    close(image->fd);
  if (image->meta.fields)
    g_object_unref(image->meta.fields);
  memset(image, 0, sizeof(*image));
}

void image_io_init(const char *argv0) {
  static gboolean started;
  if (started)
    return;
  started = TRUE;
  if (VIPS_INIT(argv0 ? argv0 : "tonejolt") != 0)
    g_error("cannot start libvips: %s", vips_error_buffer());
  /* Every file is outside input: the loaders that libvips itself calls
   * unsafe for it (ImageMagick, PDF, MATLAB, ...) stay off. */
  vips_block_untrusted_set(TRUE);
  /* PPM is a header and raw samples: nothing there to exploit. */
  vips_operation_block_set("VipsForeignLoadPpm", FALSE);
  /* Warnings repeat what the error of the failed load says. */
  g_log_set_handler(
      "VIPS", G_LOG_LEVEL_WARNING, [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
      NULL);
  /* One file at a time: no operation cache to grow. */
  vips_cache_set_max(0);
}

/* libvips's error buffer as one line: its messages joined, the class
 * names that prefix them dropped. Clears the buffer. */
static std::string vips_failure(void) {
  gchar **lines = g_strsplit(vips_error_buffer(), "\n", -1);
  std::string text;
  for (gint i = 0; lines[i]; i++) {
    const char *line = lines[i];
    const char *colon = strstr(line, ": ");
    if (colon && g_str_has_prefix(line, "Vips"))
      line = colon + 2;
    if (!*line || text.find(line) != std::string::npos)
      continue;
    if (!text.empty())
      text += "; ";
    text += line;
  }
  g_strfreev(lines);
  vips_error_clear();
  return text.empty() ? std::string("unknown error") : text;
}

/* ---- JPEG facts that libvips does not give: quality and comments ---- */

/* The quantisation tables of the JPEG standard's example, from which
 * libjpeg scales every quality; in natural (row by row) order. */
static const int standard_luma[64] = {
  16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
  69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
  81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99
};
static const int standard_chroma[64] = { 17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99,
                                         99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99, 47, 66,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99 };
/* Where the k-th value of a stored (zigzag) table goes in natural order. */
static const int zigzag_to_natural[64] = { 0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18,
                                           11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20,
                                           13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43,
                                           36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45,
                                           38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63 };

typedef struct {
  int tables[4][64]; /* natural order */
  gboolean present[4];
  std::vector<std::string> comments;
} JpegFacts;

/* Walks the markers before the first scan. Answers FALSE for what is not a
 * JPEG stream; stops quietly where the stream ends early (libvips judges
 * the damage). */
static gboolean jpeg_facts_read(const guchar *bytes, size_t length, JpegFacts *facts) {
  if (length < 4 || bytes[0] != 0xff || bytes[1] != 0xd8)
    return FALSE;
  size_t at = 2;
  while (at + 4 <= length) {
    if (bytes[at] != 0xff)
      return TRUE;
    guchar marker = bytes[at + 1];
    if (marker == 0xff) {
      at++; /* fill byte */
      continue;
    }
    if (marker == 0xda || marker == 0xd9)
      return TRUE;
    size_t segment = (size_t)bytes[at + 2] << 8 | bytes[at + 3];
    if (segment < 2 || at + 2 + segment > length)
      return TRUE;
    const guchar *data = bytes + at + 4;
    size_t left = segment - 2;
    if (marker == 0xdb) {
      while (left >= 1) {
        int precision = data[0] >> 4, id = data[0] & 15;
        size_t size = 1 + 64 * (precision ? 2 : 1);
        if (id > 3 || left < size)
          break;
        for (int k = 0; k < 64; k++)
          facts->tables[id][zigzag_to_natural[k]] =
              precision ? (data[1 + 2 * k] << 8 | data[2 + 2 * k]) : data[1 + k];
        facts->present[id] = TRUE;
        data += size;
        left -= size;
      }
    } else if (marker == 0xfe) {
      facts->comments.push_back(std::string((const char *)data, left));
    }
    at += 2 + segment;
  }
  return TRUE;
}

/* The libjpeg quality whose scaled standard tables are closest to the
 * file's: exact for files libjpeg wrote, near for the rest. 0 without
 * tables. */
static gint jpeg_quality_estimate(const JpegFacts *facts) {
  if (!facts->present[0])
    return 0;
  gint best = 0;
  long best_error = -1;
  for (gint quality = 1; quality <= 100; quality++) {
    long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    long error = 0;
    for (int table = 0; table < 2; table++) {
      if (!facts->present[table])
        continue;
      const int *standard = table == 0 ? standard_luma : standard_chroma;
      for (int i = 0; i < 64; i++) {
        long value = CLAMP((standard[i] * scale + 50) / 100, 1L, 255L);
        error += labs(value - facts->tables[table][i]);
      }
    }
    if (best_error < 0 || error <= best_error) {
      best_error = error;
      best = quality;
    }
  }
  return best;
}

/* Puts COM segments after the JPEG's SOI and application segments, where
 * readers look for them. */
static std::string jpeg_with_comments(const guchar *jpeg, size_t length,
                                      const std::vector<std::string> &comments) {
  size_t at = 2;
  while (at + 4 <= length && jpeg[at] == 0xff && jpeg[at + 1] >= 0xe0 && jpeg[at + 1] <= 0xef)
    at += 2 + ((size_t)jpeg[at + 2] << 8 | jpeg[at + 3]);
  at = MIN(at, length);
  std::string out((const char *)jpeg, at);
  for (const std::string &comment : comments) {
    size_t size = MIN(comment.size(), (size_t)65533);
    out += "\xff\xfe";
    out += (char)((size + 2) >> 8);
    out += (char)((size + 2) & 255);
    out.append(comment, 0, size);
  }
  out.append((const char *)jpeg + at, length - at);
  return out;
}

/* ---- Reading ---- */

/* The loaders taken, by libvips's class name and nickname; the rest (CSV,
 * matrix, raw, ...) would read text or anything as pixels. */
static const struct {
  const char *type;
  const char *loader;
  const char *format;
} loaders[] = {
  { "VipsForeignLoadPng", "pngload", "png" },    { "VipsForeignLoadJpeg", "jpegload", "jpg" },
  { "VipsForeignLoadTiff", "tiffload", "tif" },  { "VipsForeignLoadWebp", "webpload", "webp" },
  { "VipsForeignLoadNsgif", "gifload", "gif" },  { "VipsForeignLoadPpm", "ppmload", "ppm" },
  { "VipsForeignLoadHeif", "heifload", "heic" }, { "VipsForeignLoadMagick", "magickload", "bmp" },
};

/* The format a loader reads, by its nickname (as the image records it) or
 * class name (as the search answers); NULL for one not taken. */
static const char *format_of_loader(const char *loader) {
  for (const auto &entry : loaders)
    if (g_str_has_prefix(loader, entry.loader) || g_str_has_prefix(loader, entry.type))
      return entry.format;
  return NULL;
}

/* The file's bytes, all of them: standard input is read to its end, a
 * file is mapped. */
typedef struct {
  GMappedFile *mapped;
  GByteArray *read;
  const guchar *data;
  size_t length;
} InputBytes;

static gboolean input_bytes_open(const char *path, InputBytes *input, std::string *error) {
  memset(input, 0, sizeof(*input));
  if (strcmp(path, "-") == 0) {
    input->read = g_byte_array_new();
    guchar buffer[1 << 16];
    for (;;) {
      ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        *error = std::string("cannot read standard input: ") + g_strerror(errno);
        return FALSE;
      }
      if (n == 0)
        break;
      if (input->read->len + (size_t)n > max_image_bytes) {
        *error = "standard input holds more than the largest image tonejolt takes";
        return FALSE;
      }
      g_byte_array_append(input->read, buffer, (guint)n);
    }
    input->data = input->read->data;
    input->length = input->read->len;
    return TRUE;
  }
  struct stat info;
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = std::string("cannot read ") + path + ": it is a folder";
    return FALSE;
  }
  GError *failure = NULL;
  input->mapped = g_mapped_file_new(path, FALSE, &failure);
  if (!input->mapped) {
    /* GLib's message names the file and the cause. */
    *error = failure->message;
    g_error_free(failure);
    return FALSE;
  }
  input->data = (const guchar *)g_mapped_file_get_contents(input->mapped);
  input->length = g_mapped_file_get_length(input->mapped);
  return TRUE;
}

static void input_bytes_close(InputBytes *input) {
  if (input->mapped)
    g_mapped_file_unref(input->mapped);
  if (input->read)
    g_byte_array_unref(input->read);
  memset(input, 0, sizeof(*input));
}

/* The metadata fields worth carrying: all but the header's own and those
 * that describe how the input was stored rather than what it shows. */
static gboolean field_is_carried(const char *name) {
  static const char *const skipped[] = {
    "width",
    "height",
    "bands",
    "format",
    "coding",
    "interpretation",
    "xoffset",
    "yoffset",
    "xres",
    "yres",
    "filename",
    "vips-loader",
    "page-height",
    "n-pages",
    "interlaced",
    "palette-bit-depth",
    "bits-per-sample",
    "palette",
    "jpeg-multiscan",
    "jpeg-chroma-subsample",
    "heif-primary",
    "heif-compression",
    "bitdepth",
  };
  for (const char *skip : skipped)
    if (strcmp(name, skip) == 0)
      return FALSE;
  return TRUE;
}

/* Frees a blob the host copied: libvips's callbacks take two arguments. */
static int blob_free(void *data, void *) {
  g_free(data);
  return 0;
}

/* An ICC profile whose bytes agree with the length its header gives: some
 * loaders pad it (libheif), and PNG writers refuse that. A profile shorter
 * than its header or than a header is dropped; FALSE says so. */
static gboolean icc_profile_fix(VipsImage *fields) {
  const void *data = NULL;
  size_t length = 0;
  if (!vips_image_get_typeof(fields, VIPS_META_ICC_NAME) ||
      vips_image_get_blob(fields, VIPS_META_ICC_NAME, &data, &length) != 0)
    return TRUE;
  const guchar *bytes = (const guchar *)data;
  size_t declared = length >= 4 ? (size_t)bytes[0] << 24 | (size_t)bytes[1] << 16 |
                                      (size_t)bytes[2] << 8 | bytes[3]
                                : 0;
  if (declared < 128 || declared > length) {
    vips_image_remove(fields, VIPS_META_ICC_NAME);
    return FALSE;
  }
  if (declared < length) {
    void *trimmed = g_memdup2(data, declared);
    vips_image_set_blob(fields, VIPS_META_ICC_NAME, blob_free, trimmed, declared);
  }
  return TRUE;
}

/* An orientation that came without EXIF (a TIFF tag, say) as the EXIF
 * block every saver knows: a file written from it shows as the input did. */
static void orientation_as_exif(VipsImage *fields) {
  int orientation = 1;
  if (vips_image_get_typeof(fields, VIPS_META_EXIF_NAME) ||
      !vips_image_get_typeof(fields, VIPS_META_ORIENTATION) ||
      vips_image_get_int(fields, VIPS_META_ORIENTATION, &orientation) != 0 || orientation < 2 ||
      orientation > 8)
    return;
  /* The APP1 name, a little-endian TIFF header, one IFD of one entry. */
  static const guchar exif[] = { 'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                 0x12, 0x01, 3,   0,   1, 0, 0,   0,   0,  0, 0, 0, 0, 0, 0, 0 };
  guchar *block = (guchar *)g_memdup2(exif, sizeof(exif));
  block[24] = (guchar)orientation; /* the entry's value, inline */
  vips_image_set_blob(fields, VIPS_META_EXIF_NAME, blob_free, block, sizeof(exif));
}

/* A one-pixel image holding a copy of from's metadata fields. */
static VipsImage *fields_copy(VipsImage *from) {
  VipsImage *fields = NULL;
  if (vips_black(&fields, 1, 1, NULL) != 0)
    return NULL;
  gchar **names = vips_image_get_fields(from);
  for (gint i = 0; names[i]; i++) {
    if (!field_is_carried(names[i]))
      continue;
    /* A blob may point into the loader's own memory (libheif's profile
     * does), gone with the loader: keep a copy of its bytes. */
    if (vips_image_get_typeof(from, names[i]) == VIPS_TYPE_BLOB) {
      const void *data = NULL;
      size_t length = 0;
      if (vips_image_get_blob(from, names[i], &data, &length) == 0)
        vips_image_set_blob(fields, names[i], blob_free, g_memdup2(data, MAX(length, (size_t)1)),
                            length);
      continue;
    }
    GValue value = G_VALUE_INIT;
    if (vips_image_get(from, names[i], &value) == 0) {
      vips_image_set(fields, names[i], &value);
      g_value_unset(&value);
    }
  }
  g_strfreev(names);
  return fields;
}

/* Copies the image's pixels into pixels, top to bottom, on this thread: a
 * loader's failure then comes back here, whatever the timing, and nothing
 * is read ahead of what is asked for. */
static gboolean rows_read(VipsImage *image, guchar *pixels, size_t stride) {
  enum { strip_rows = 64 };
  VipsRegion *region = vips_region_new(image);
  gint width = vips_image_get_width(image), height = vips_image_get_height(image);
  size_t bytes = (size_t)width * VIPS_IMAGE_SIZEOF_PEL(image);
  gboolean ok = region != NULL;
  for (gint top = 0; ok && top < height; top += strip_rows) {
    VipsRect strip = { 0, top, width, MIN((gint)strip_rows, height - top) };
    ok = vips_region_prepare(region, &strip) == 0;
    for (gint y = 0; ok && y < strip.height; y++)
      memcpy(pixels + (size_t)(top + y) * stride, VIPS_REGION_ADDR(region, 0, top + y), bytes);
  }
  if (region)
    g_object_unref(region);
  return ok;
}

/* Replaces *image with *next, dropping the old reference; FALSE (with both
 * released) when the step that made next failed. */
static gboolean step(VipsImage **image, int failed, VipsImage **next) {
  g_object_unref(*image);
  *image = failed ? NULL : *next;
  *next = NULL;
  return !failed;
}

/* The last image_load refused its image for its colour model. */
static gboolean load_refused_model;

gboolean image_load_refused_model(void) {
  return load_refused_model;
}

/* The loaded image made one the drawable can hold: 8-bit, RGB(A) or grey
 * (with alpha), converted to RGB when asked. */
static gboolean image_normalise(VipsImage **image, const LoadOptions *options, std::string *error,
                                std::string *notice) {
  VipsImage *next = NULL;
  VipsInterpretation kind = vips_image_get_interpretation(*image);
  gint bands = vips_image_get_bands(*image);
  gboolean cmyk = kind == VIPS_INTERPRETATION_CMYK;
  gboolean grey = !cmyk && bands <= 2;
  if (cmyk && !options->to_rgb) {
    *error = "is a CMYK image; tonejolt works on RGB images (use --rgb to convert it)";
    load_refused_model = TRUE;
    return FALSE;
  }
  if (!cmyk && bands > 4) {
    *error = "has " + std::to_string(bands) + " channels; tonejolt takes 1 to 4";
    return FALSE;
  }
  VipsBandFormat format = vips_image_get_format(*image);
  if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT && !(cmyk || grey)) {
    *error = "is not an 8- or 16-bit image; tonejolt takes 8 and 16 bits per channel";
    return FALSE;
  }
  if ((cmyk || grey) && options->to_rgb) {
    /* Through the embedded profile where there is one; the pixels are then
     * sRGB, and the old profile no longer describes them. */
    int failed;
    if (vips_image_get_typeof(*image, VIPS_META_ICC_NAME))
      failed = vips_icc_transform(*image, &next, "srgb", "embedded", TRUE, "depth",
                                  format == VIPS_FORMAT_USHORT ? 16 : 8, NULL);
    else
      failed = vips_colourspace(*image, &next,
                                format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16
                                                             : VIPS_INTERPRETATION_sRGB,
                                NULL);
    if (!step(image, failed, &next)) {
      *error = "cannot be converted to RGB: " + vips_failure();
      return FALSE;
    }
    vips_image_remove(*image, VIPS_META_ICC_NAME);
    format = vips_image_get_format(*image);
  }
  if (format == VIPS_FORMAT_USHORT) {
    *notice = "16-bit image reduced to 8 bits per channel";
    int failed = vips_rshift_const1(*image, &next, 8, NULL);
    if (step(image, failed, &next)) {
      failed = vips_cast_uchar(*image, &next, NULL);
      step(image, failed, &next);
    }
    if (failed) {
      *error = vips_failure();
      return FALSE;
    }
  } else if (format != VIPS_FORMAT_UCHAR) {
    *error = "is not an 8- or 16-bit image; tonejolt takes 8 and 16 bits per channel";
    return FALSE;
  }
  return TRUE;
}

static ImageType type_for_bands(gint bands) {
  switch (bands) {
  case 1: return IMAGE_GRAY;
  case 2: return IMAGE_GRAYA;
  case 3: return IMAGE_RGB;
  default: return IMAGE_RGBA;
  }
}

/* The image libvips reads from the bytes, its loader checked against the
 * list: NULL, with a message, when none will do. */
static VipsImage *image_open(const InputBytes *input, const LoadOptions *options,
                             std::string *error) {
  /* ImageMagick reads too much to be trusted with every file; BMP, which
   * nothing else reads, is the one format it is asked for. */
  gboolean bmp = input->length >= 2 && input->data[0] == 'B' && input->data[1] == 'M';
  vips_operation_block_set("VipsForeignLoadMagick", !bmp);
  /* ImageMagick's loader reads only from memory, not from a source. */
  VipsSource *source = bmp ? NULL : vips_source_new_from_memory(input->data, input->length);
  const char *loader = bmp      ? vips_foreign_find_load_buffer(input->data, input->length)
                       : source ? vips_foreign_find_load_source(source)
                                : NULL;
  vips_error_clear();
  if (!loader || !format_of_loader(loader) ||
      (g_str_has_prefix(loader, "VipsForeignLoadMagick") && !bmp)) {
    if (source)
      g_object_unref(source);
    *error = "is not an image in a format tonejolt reads";
    return NULL;
  }
  VipsFailOn fail = options->accept_damaged ? VIPS_FAIL_ON_NONE : VIPS_FAIL_ON_WARNING;
  VipsImage *image = bmp ? vips_image_new_from_buffer(input->data, input->length, "", "access",
                                                      VIPS_ACCESS_SEQUENTIAL, "fail_on", fail, NULL)
                         : vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                      "fail_on", fail, NULL);
  if (source)
    g_object_unref(source);
  if (!image)
    *error = "is not a readable image (" + vips_failure() + ")";
  return image;
}

/* The refusal of an image larger than the host takes; "" for one it takes. */
static std::string size_refusal(gint width, gint height) {
  if (width <= max_image_side && height <= max_image_side &&
      (size_t)width * height * 4 <= max_image_bytes)
    return "";
  return "is " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels; tonejolt takes at most " + std::to_string(max_image_side) +
         " pixels a side and " + std::to_string(max_image_bytes >> 20) + " MB of pixels";
}

/* A PNM file holds its samples plainly: one too short for the size its
 * header gives is cut, and libvips would spend minutes reading the samples
 * that are not there. The refusal; "" for a file that may be whole. */
static std::string pnm_shortfall(const InputBytes *input, VipsImage *image) {
  const char *loader = NULL;
  if (vips_image_get_string(image, VIPS_META_LOADER, &loader) != 0 || !loader ||
      !g_str_has_prefix(loader, "ppmload") || input->length < 2 || input->data[0] != 'P')
    return "";
  char kind = (char)input->data[1];
  size_t pixels = (size_t)vips_image_get_width(image) * (size_t)vips_image_get_height(image);
  size_t samples = pixels * (size_t)vips_image_get_bands(image);
  size_t sample_bytes = (size_t)vips_format_sizeof(vips_image_get_format(image));
  size_t least;
  switch (kind) {
  case '1': least = pixels; break; /* a digit a pixel, no space needed */
  case '2':
  case '3': least = 2 * samples - 1; break; /* a digit and a space a sample */
  case '4':
    least = (vips_image_get_width(image) + 7) / 8 * (size_t)vips_image_get_height(image);
    break;
  default: least = samples * sample_bytes; /* P5, P6, P7, PF, Pf */
  }
  if (input->length >= least)
    return "";
  return "is damaged (" + std::to_string(input->length) + " bytes, where its size of " +
         std::to_string(vips_image_get_width(image)) + " x " +
         std::to_string(vips_image_get_height(image)) + " needs at least " + std::to_string(least) +
         "); --accept-damaged takes what can be read";
}

/* ---- PNG by our own reader ---- */

/* Where the PNG reader decodes: the image's own shared memory, made a
 * little larger than the pixels for the reader's filter bytes and cut back
 * once it is done, so that no full-size copy is made. */
typedef struct {
  HostImage *image;
  size_t mapped; /* bytes mapped at image->pixels */
  std::string refusal;
} PngTarget;

static guchar *png_target_buffer(void *user, gint width, gint height, gint channels, size_t bytes) {
  PngTarget *target = (PngTarget *)user;
  target->refusal = size_refusal(width, height);
  if (!target->refusal.empty())
    return NULL;
  HostImage *image = target->image;
  memset(image, 0, sizeof(*image));
  image->type = type_for_bands(channels);
  image->width = width;
  image->height = height;
  image->bpp = channels;
  void *at = NULL;
  gint fd = shared_memory_new("tonejolt-image", bytes, &at);
  if (fd < 0) {
    target->refusal = "is " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels, which do not fit in memory";
    return NULL;
  }
  pixels_prefault(at, bytes);
  image->fd = fd;
  image->pixels = (guchar *)at;
  target->mapped = bytes;
  return image->pixels;
}

/* Gives back the memory past the pixels, leaving the image as image_alloc
 * makes it. */
static void png_target_trim(PngTarget *target) {
  HostImage *image = target->image;
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t keep = image_bytes(image);
  size_t kept_pages = (keep + page - 1) / page * page;
  if (target->mapped > kept_pages)
    munmap(image->pixels + kept_pages, target->mapped - kept_pages);
  if (ftruncate(image->fd, (off_t)keep) != 0) {
    /* Still whole and mapped; only the slack stays allocated. */
  }
}

static void png_target_drop(PngTarget *target) {
  HostImage *image = target->image;
  if (image->pixels)
    munmap(image->pixels, target->mapped);
  if (image->fd > 0)
    close(image->fd);
  memset(image, 0, sizeof(*image));
}

/* libvips's own reading of an image's exif-data blob into the fields its
 * loaders add (exif-ifdN-..., orientation) and the resolution: not in its
 * public headers, but exported, and the one reading every saver expects. */
extern "C" int vips__exif_parse(VipsImage *image);

/* The metadata of a decoded PNG as the fields libvips's PNG loader makes
 * of the same file, so that every saver finds what it knows. */
static VipsImage *png_fields(const PngDecoded *decoded) {
  VipsImage *fields = NULL;
  if (vips_black(&fields, 1, 1, NULL) != 0)
    return NULL;
  if (decoded->has_icc)
    vips_image_set_blob_copy(fields, VIPS_META_ICC_NAME, decoded->icc_profile.data(),
                             decoded->icc_profile.size());
  if (decoded->has_exif)
    vips_image_set_blob_copy(fields, VIPS_META_EXIF_NAME, decoded->exif.data(),
                             decoded->exif.size());
  for (size_t i = 0; i < decoded->texts.size(); i++) {
    const PngText &text = decoded->texts[i];
    if (text.keyword == "XML:com.adobe.xmp") {
      vips_image_set_blob_copy(fields, VIPS_META_XMP_NAME, text.text.data(), text.text.size());
      continue;
    }
    std::string name = "png-comment-" + std::to_string(i) + "-" + text.keyword;
    vips_image_set_string(fields, name.c_str(), text.text.c_str());
  }
  return fields;
}

enum { png_loaded = 1, png_left_to_libvips = 0, png_refused = -1 };

/* Decodes a PNG file by our own reader into image: png_loaded, with
 * image and its metadata filled in; png_left_to_libvips for a file it does
 * not decode (and a damaged one, when damage is accepted: libvips reads
 * what it can); png_refused with the reason in why. */
static gint png_load(const InputBytes *input, const LoadOptions *options, HostImage *image,
                     std::string *why) {
  /* Grey to RGB goes through the profile: libvips's work. The colour type
   * is IHDR's tenth byte, and IHDR comes first. */
  if (options->to_rgb && input->length > 25 && memcmp(input->data + 12, "IHDR", 4) == 0 &&
      (input->data[25] == 0 || input->data[25] == 4))
    return png_left_to_libvips;
  /* The host's own limit is checked when the reader asks for memory, so
   * that a large file gets the same refusal from either reader. */
  PngReadLimits limits = png_read_default_limits(G_MAXSIZE);
  PngTarget target = { image, 0, "" };
  PngDecoded decoded = {};
  std::string reason;
  PngResult result = png_read_image_into(input->data, input->length, limits, png_target_buffer,
                                         &target, &decoded, &reason);
  if (result != PNG_OK) {
    png_target_drop(&target);
    png_decoded_clear(&decoded);
    if (!target.refusal.empty()) {
      *why = target.refusal;
      return png_refused;
    }
    if (result == PNG_NOT_HANDLED || options->accept_damaged)
      return png_left_to_libvips;
    std::string prefix = std::string(png_strerror(PNG_DAMAGED)) + ": ";
    if (g_str_has_prefix(reason.c_str(), prefix.c_str()))
      reason.erase(0, prefix.size());
    *why = "is damaged (" + reason + "); --accept-damaged takes what can be read";
    return png_refused;
  }
  png_target_trim(&target);
  ImageMeta *meta = &image->meta;
  g_strlcpy(meta->format, "png", sizeof(meta->format));
  /* The resolution as libvips's PNG loader gives it: pHYs in pixels per
   * millimetre (the bare numbers when its unit is unknown), else its
   * default of 2834 pixels per metre; EXIF's, where it has one, wins. */
  meta->xres = meta->yres = 2.834;
  if (decoded.has_phys) {
    double scale = decoded.phys_unit == 1 ? 1000.0 : 1.0;
    meta->xres = decoded.phys_x / scale;
    meta->yres = decoded.phys_y / scale;
  }
  meta->fields = png_fields(&decoded);
  if (meta->fields && decoded.has_exif) {
    meta->fields->Xres = meta->xres;
    meta->fields->Yres = meta->yres;
    /* EXIF that does not parse is carried as it is. */
    if (vips__exif_parse(meta->fields) == 0) {
      meta->xres = meta->fields->Xres;
      meta->yres = meta->fields->Yres;
    }
    vips_error_clear();
  }
  png_decoded_clear(&decoded);
  return png_loaded;
}

gboolean image_load(const char *path, HostImage *image, std::string *error, std::string *notice,
                    const LoadOptions *options) {
  static const LoadOptions defaults = {};
  options = options ? options : &defaults;
  memset(image, 0, sizeof(*image));
  load_refused_model = FALSE;
  image_io_init(NULL);
  std::string name = strcmp(path, "-") == 0 ? "standard input" : path;

  InputBytes input;
  if (!input_bytes_open(path, &input, error))
    return FALSE;
  std::string why;
  if (png_has_signature(input.data, input.length)) {
    gint done = png_load(&input, options, image, &why);
    if (done != png_left_to_libvips) {
      input_bytes_close(&input);
      if (done == png_refused)
        *error = name + " " + why;
      return done == png_loaded;
    }
  }
  VipsImage *loaded = image_open(&input, options, &why);
  if (!loaded) {
    input_bytes_close(&input);
    *error = name + " " + why;
    return FALSE;
  }
  gint width = vips_image_get_width(loaded), height = vips_image_get_height(loaded);
  std::string refusal = size_refusal(width, height);
  if (refusal.empty() && !options->accept_damaged)
    refusal = pnm_shortfall(&input, loaded);
  if (!refusal.empty()) {
    *error = name + " " + refusal;
    g_object_unref(loaded);
    input_bytes_close(&input);
    return FALSE;
  }

  ImageMeta meta = {};
  const char *loader = NULL;
  vips_image_get_string(loaded, VIPS_META_LOADER, &loader);
  g_strlcpy(meta.format, loader ? format_of_loader(loader) : "", sizeof(meta.format));
  meta.xres = vips_image_get_xres(loaded);
  meta.yres = vips_image_get_yres(loaded);
  std::vector<std::string> comments;
  if (strcmp(meta.format, "jpg") == 0) {
    JpegFacts facts = {};
    jpeg_facts_read(input.data, input.length, &facts);
    meta.jpeg_quality = jpeg_quality_estimate(&facts);
    const char *sampling = NULL;
    meta.jpeg_subsampled = vips_image_get_string(loaded, "jpeg-chroma-subsample", &sampling) == 0 &&
                           sampling && strcmp(sampling, "4:4:4") != 0;
    comments = facts.comments;
  }

  VipsImage *pixels = loaded;
  g_object_ref(pixels);
  gboolean ok = image_normalise(&pixels, options, &why, notice);
  if (ok) {
    meta.fields = fields_copy(pixels);
    if (meta.fields)
      orientation_as_exif(meta.fields);
    if (meta.fields && !icc_profile_fix(meta.fields))
      *notice += std::string(notice->empty() ? "" : "; ") +
                 "the embedded ICC profile is damaged and is not kept";
    for (size_t i = 0; meta.fields && i < comments.size(); i++) {
      std::string field = "jpeg-comment-" + std::to_string(i);
      vips_image_set_string(meta.fields, field.c_str(), comments[i].c_str());
    }
    ok = image_alloc(image, type_for_bands(vips_image_get_bands(pixels)), width, height, &why);
    if (ok)
      pixels_prefault(image->pixels, image_bytes(image));
  }
  if (ok) {
    if (!rows_read(pixels, image->pixels, (size_t)width * image->bpp)) {
      why = "is damaged (" + vips_failure() + ")";
      if (!options->accept_damaged)
        why += "; --accept-damaged takes what can be read";
      ok = FALSE;
    }
  }
  if (pixels)
    g_object_unref(pixels);
  g_object_unref(loaded);
  input_bytes_close(&input);
  if (!ok) {
    if (meta.fields)
      g_object_unref(meta.fields);
    image_free(image);
    *error = name + " " + why;
    return FALSE;
  }
  image->meta = meta;
  return TRUE;
}

/* ---- Writing ---- */

/* What each format can hold of an image's metadata. */
enum {
  holds_exif = 1,
  holds_icc = 2,
  holds_xmp = 4,
  holds_iptc = 8,
  holds_text = 16,
};

typedef struct {
  const char *extension;
  const char *suffix; /* libvips's name of the format, as an extension */
  gboolean alpha;     /* can hold an alpha channel */
  gboolean lossy;     /* takes a quality */
  gint holds;
} OutputFormat;

static const OutputFormat output_formats[] = {
  { "png", ".png", TRUE, FALSE, holds_exif | holds_icc | holds_xmp | holds_text },
  { "jpg", ".jpg", FALSE, TRUE, holds_exif | holds_icc | holds_xmp | holds_iptc | holds_text },
  { "jpeg", ".jpg", FALSE, TRUE, holds_exif | holds_icc | holds_xmp | holds_iptc | holds_text },
  { "tif", ".tif", TRUE, FALSE, holds_icc | holds_xmp },
  { "tiff", ".tif", TRUE, FALSE, holds_icc | holds_xmp },
  { "webp", ".webp", TRUE, TRUE, holds_exif | holds_icc | holds_xmp },
  { "gif", ".gif", TRUE, FALSE, 0 },
  { "ppm", ".ppm", FALSE, FALSE, 0 },
  { "pgm", ".pgm", FALSE, FALSE, 0 },
  { "pnm", ".pnm", FALSE, FALSE, 0 },
  { "avif", ".avif", TRUE, TRUE, holds_exif | holds_icc | holds_xmp },
  { "heic", ".heic", TRUE, TRUE, holds_exif | holds_icc | holds_xmp },
  { "heif", ".heic", TRUE, TRUE, holds_exif | holds_icc | holds_xmp },
};

static const OutputFormat *output_format_named(const std::string &extension) {
  for (const OutputFormat &format : output_formats)
    if (g_ascii_strcasecmp(format.extension, extension.c_str()) == 0)
      return &format;
  return NULL;
}

/* OUTPUT as the file name and the libvips options in brackets after it. */
typedef struct {
  std::string file;
  std::string options; /* between the brackets; "" for none */
} OutputName;

static OutputName output_name_split(const char *output) {
  OutputName name = { output, "" };
  size_t open = name.file.rfind('[');
  if (!name.file.empty() && name.file.back() == ']' && open != std::string::npos) {
    name.options = name.file.substr(open + 1, name.file.size() - open - 2);
    name.file.resize(open);
  }
  return name;
}

static std::string extension_of(const std::string &file) {
  size_t dot = file.rfind('.'), slash = file.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  return file.substr(dot + 1);
}

static const OutputFormat *output_format_for(const OutputName &name, const SaveOptions *options,
                                             std::string *error) {
  std::string extension;
  if (name.file == "-") {
    extension = options->format ? options->format : "";
    if (extension.empty()) {
      *error = "standard output needs a format: give --format (png, jpg, tif, webp, ...)";
      return NULL;
    }
  } else {
    extension = options->format && *options->format ? options->format : extension_of(name.file);
  }
  const OutputFormat *format = output_format_named(extension);
  if (!format) {
    std::string list;
    for (const OutputFormat &known : output_formats)
      list += std::string(list.empty() ? "" : ", ") + "." + known.extension;
    *error = (name.file == "-" ? "unknown format \"" + extension + "\""
                               : "OUTPUT must end in one of " + list + ": " + name.file);
    return NULL;
  }
  /* HEIF and AVIF are written only where libheif has an encoder. */
  if (!vips_foreign_find_save(format->suffix)) {
    vips_error_clear();
    *error = std::string("this build of libvips cannot write ") + format->extension;
    return NULL;
  }
  return format;
}

/* Whether the format holds an image of this type. */
static gboolean format_takes(const OutputFormat *format, const OutputName &name, ImageType type,
                             std::string *error) {
  gboolean alpha = type == IMAGE_RGBA || type == IMAGE_GRAYA || type == IMAGE_INDEXEDA;
  if (alpha && !format->alpha) {
    *error = std::string("a ") + image_type_name(type) + " image cannot be written as " +
             format->extension + " (it has no alpha channel); use .png: " + name.file;
    return FALSE;
  }
  return TRUE;
}

gboolean image_output_check(const char *output, const SaveOptions *options, const HostImage *image,
                            std::string *error) {
  static const SaveOptions defaults = {};
  image_io_init(NULL);
  OutputName name = output_name_split(output);
  const OutputFormat *format = output_format_for(name, options ? options : &defaults, error);
  return format && (!image || format_takes(format, name, image->type, error));
}

/* What the metadata holds, as holds_* flags. */
static gint meta_kinds(const ImageMeta *meta) {
  if (!meta->fields)
    return 0;
  gint kinds = 0;
  VipsImage *fields = meta->fields;
  if (vips_image_get_typeof(fields, VIPS_META_EXIF_NAME))
    kinds |= holds_exif;
  if (vips_image_get_typeof(fields, VIPS_META_ICC_NAME))
    kinds |= holds_icc;
  if (vips_image_get_typeof(fields, VIPS_META_XMP_NAME))
    kinds |= holds_xmp;
  if (vips_image_get_typeof(fields, VIPS_META_IPTC_NAME))
    kinds |= holds_iptc;
  gchar **names = vips_image_get_fields(fields);
  for (gint i = 0; names[i]; i++)
    if (g_str_has_prefix(names[i], "png-comment-") || g_str_has_prefix(names[i], "jpeg-comment-"))
      kinds |= holds_text;
  g_strfreev(names);
  return kinds;
}

static std::string kinds_named(gint kinds) {
  static const struct {
    gint kind;
    const char *name;
  } names[] = { { holds_exif, "EXIF" },
                { holds_icc, "the ICC profile" },
                { holds_xmp, "XMP" },
                { holds_iptc, "IPTC" },
                { holds_text, "text comments" } };
  std::string text;
  for (const auto &entry : names)
    if (kinds & entry.kind)
      text += std::string(text.empty() ? "" : ", ") + entry.name;
  return text;
}

static gboolean blob_field(VipsImage *fields, const char *name, const void **data, size_t *length) {
  return fields && vips_image_get_typeof(fields, name) &&
         vips_image_get_blob(fields, name, data, length) == 0;
}

gboolean write_all(int fd, const void *bytes, size_t length) {
  const char *at = (const char *)bytes;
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

/* ---- PNG by our own writer ---- */

/* The chunk a builder made, if it made one: a text whose keyword PNG
 * cannot hold is left out, as libpng leaves it out. */
static void chunk_keep(PngMetadata *metadata, gboolean built, PngChunk *chunk) {
  if (built)
    metadata->chunks.push_back(*chunk);
}

/* A resolution in pixels per millimetre as pHYs holds it: the input's
 * numbers can be anything, PNG's are 1 to 2^31 - 1. */
static guint32 pixels_per_metre(double per_mm) {
  return (guint32)CLAMP(per_mm * 1000.0 + 0.5, 1.0, (double)G_MAXINT32);
}

/* The chunks that carry meta: the ICC profile, EXIF (without the JPEG
 * header libvips keeps for files from JPEG), the resolution, the input's
 * PNG text under its own keywords, JPEG comments under "Comment", and XMP
 * under the keyword readers look for. */
static void png_metadata_of(const ImageMeta *meta, PngMetadata *metadata) {
  VipsImage *fields = meta->fields;
  PngChunk chunk;
  std::string ignored;
  const void *data = NULL;
  size_t length = 0;
  if (blob_field(fields, VIPS_META_ICC_NAME, &data, &length))
    chunk_keep(metadata, png_chunk_iccp("icc", (const guchar *)data, length, &chunk, &ignored),
               &chunk);
  if (blob_field(fields, VIPS_META_EXIF_NAME, &data, &length))
    chunk_keep(metadata, png_chunk_exif((const guchar *)data, length, &chunk, &ignored), &chunk);
  if (meta->xres > 0 && meta->yres > 0) {
    png_chunk_phys(pixels_per_metre(meta->xres), pixels_per_metre(meta->yres), &chunk);
    metadata->chunks.push_back(chunk);
  }
  gchar **names = fields ? vips_image_get_fields(fields) : NULL;
  for (gint i = 0; names && names[i]; i++) {
    std::string key;
    if (g_str_has_prefix(names[i], "png-comment-")) {
      /* png-comment-N-KEYWORD */
      const char *dash = strchr(names[i] + strlen("png-comment-"), '-');
      key = dash ? dash + 1 : "Comment";
    } else if (g_str_has_prefix(names[i], "jpeg-comment-")) {
      key = "Comment";
    } else {
      continue;
    }
    const char *value = NULL;
    if (vips_image_get_string(fields, names[i], &value) != 0 || key.empty())
      continue;
    chunk_keep(metadata, png_chunk_itxt(key.substr(0, 79).c_str(), value, &chunk, &ignored),
               &chunk);
  }
  g_strfreev(names);
  if (blob_field(fields, VIPS_META_XMP_NAME, &data, &length))
    chunk_keep(metadata, png_chunk_xmp(std::string((const char *)data, length), &chunk, &ignored),
               &chunk);
}

/* The PNG writer's sink: the host's one write_all, errno left as write(2)
 * leaves it, for the writer's message. */
static gboolean png_sink_fd(void *user, const void *bytes, size_t length) {
  return write_all(*(const int *)user, bytes, length);
}

/* Filtered and deflated on every core. ISA-L with Paeth rather than zlib
 * with Avg: a third of the CPU time (what a batch, one file per core, gets)
 * for files still smaller than libpng's level 1 with Sub made them (37.1
 * against 38.6 MB for the 17.9-megapixel photograph; smaller than zlib's
 * for screenshots too). */
static gboolean png_write_fd(int fd, const HostImage *image, gboolean strip, std::string *error) {
  PngMetadata metadata;
  if (!strip)
    png_metadata_of(&image->meta, &metadata);
  PngImageDesc desc = {};
  desc.pixels = image->pixels;
  desc.width = image->width;
  desc.height = image->height;
  desc.channels = image->bpp;
  desc.rowstride = (size_t)image->width * image->bpp;
  desc.filter_rule = PNG_FILTER_RULE_AUTO;
  desc.deflater = PNG_DEFLATE_FASTEST;
  return png_write_image(png_sink_fd, &fd, &desc, &metadata, 0, error) == PNG_OK;
}

/* ---- Every other format by libvips ---- */

/* Whether a field goes into a format that holds these kinds: a saver
 * would write some blobs where they do not belong (the IPTC of a JPEG,
 * which lives in a Photoshop block, as a TIFF's raw IPTC tag). */
static gboolean field_fits(const char *name, gint holds) {
  static const struct {
    const char *name;
    gint kind;
  } blobs[] = { { VIPS_META_EXIF_NAME, holds_exif },
                { VIPS_META_ICC_NAME, holds_icc },
                { VIPS_META_XMP_NAME, holds_xmp },
                { VIPS_META_IPTC_NAME, holds_iptc } };
  for (const auto &blob : blobs)
    if (strcmp(name, blob.name) == 0)
      return (holds & blob.kind) != 0;
  return field_is_carried(name);
}

/* The drawable's pixels as a libvips image, with the input's metadata that
 * the format holds. */
static VipsImage *vips_image_of(const HostImage *image, gboolean strip, gint holds) {
  VipsImage *wrapped =
      vips_image_new_from_memory(image->pixels, (size_t)image->width * image->height * image->bpp,
                                 image->width, image->height, image->bpp, VIPS_FORMAT_UCHAR);
  if (!wrapped)
    return NULL;
  gboolean grey = image->bpp <= 2;
  /* Some savers write a resolution whatever strip says: make it say nothing
   * of the input. */
  gboolean known = !strip && image->meta.xres > 0 && image->meta.yres > 0;
  double xres = known ? image->meta.xres : 72.0 / 25.4;
  double yres = known ? image->meta.yres : 72.0 / 25.4;
  VipsImage *out = NULL;
  int failed = vips_copy(wrapped, &out, "interpretation",
                         grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, "xres", xres,
                         "yres", yres, NULL);
  g_object_unref(wrapped);
  if (failed)
    return NULL;
  if (!strip && image->meta.fields) {
    gchar **names = vips_image_get_fields(image->meta.fields);
    for (gint i = 0; names[i]; i++) {
      if (!field_fits(names[i], holds))
        continue;
      GValue value = G_VALUE_INIT;
      if (vips_image_get(image->meta.fields, names[i], &value) == 0) {
        vips_image_set(out, names[i], &value);
        g_value_unset(&value);
      }
    }
    g_strfreev(names);
  }
  return out;
}

static std::vector<std::string> jpeg_comments_of(const ImageMeta *meta) {
  std::vector<std::string> comments;
  for (gint i = 0; meta->fields; i++) {
    std::string field = "jpeg-comment-" + std::to_string(i);
    const char *value = NULL;
    if (!vips_image_get_typeof(meta->fields, field.c_str()) ||
        vips_image_get_string(meta->fields, field.c_str(), &value) != 0)
      break;
    comments.push_back(value);
  }
  return comments;
}

static gboolean vips_write_fd(int fd, const HostImage *image, const OutputFormat *format,
                              const OutputName *name, const SaveOptions *options,
                              std::string *error) {
  /* The options we choose come first, so that the user's own override. */
  std::string chosen;
  auto option = [&chosen](const std::string &text) {
    chosen += (chosen.empty() ? "" : ",") + text;
  };
  if (options->strip)
    option("strip");
  if (format->lossy) {
    gint quality = options->quality;
    gboolean from_jpeg = image->meta.jpeg_quality > 0;
    if (quality <= 0)
      quality = from_jpeg ? image->meta.jpeg_quality : default_jpeg_quality;
    option("Q=" + std::to_string(quality));
    if (strcmp(format->suffix, ".jpg") == 0) {
      gboolean subsample = options->quality <= 0 && from_jpeg && image->meta.jpeg_subsampled;
      option(std::string("subsample_mode=") + (subsample ? "on" : "off"));
    }
  }
  if (!name->options.empty())
    option(name->options);
  std::string suffix = std::string(format->suffix) + "[" + chosen + "]";

  VipsImage *out = vips_image_of(image, options->strip, format->holds);
  if (!out) {
    *error = vips_failure();
    return FALSE;
  }
  std::vector<std::string> comments;
  if (strcmp(format->suffix, ".jpg") == 0 && !options->strip)
    comments = jpeg_comments_of(&image->meta);
  gboolean ok;
  if (comments.empty()) {
    VipsTarget *target = vips_target_new_to_descriptor(fd);
    ok = target && vips_image_write_to_target(out, suffix.c_str(), target, NULL) == 0;
    if (target)
      g_object_unref(target);
    if (!ok)
      *error = vips_failure();
  } else {
    void *bytes = NULL;
    size_t length = 0;
    ok = vips_image_write_to_buffer(out, suffix.c_str(), &bytes, &length, NULL) == 0;
    if (!ok) {
      *error = vips_failure();
    } else {
      std::string jpeg = jpeg_with_comments((const guchar *)bytes, length, comments);
      g_free(bytes);
      ok = write_all(fd, jpeg.data(), jpeg.size());
      if (!ok)
        *error = g_strerror(errno);
    }
  }
  g_object_unref(out);
  return ok;
}

static gboolean write_fd(int fd, const HostImage *image, const OutputFormat *format,
                         const OutputName *name, const SaveOptions *options, std::string *error) {
  /* Our own PNG writer takes no libvips options; given any, libvips's
   * saver does what they ask. */
  if (strcmp(format->suffix, ".png") == 0 && name->options.empty())
    return png_write_fd(fd, image, options->strip, error);
  return vips_write_fd(fd, image, format, name, options, error);
}

/* ---- Interrupts while a file is written ----
 * The handler may run on any thread, at any point of a save. While the
 * temporary file's name is being made or renamed it only notes the signal,
 * which the save acts on once the step is done; while the name is armed it
 * removes the file; then the process ends by the signal, as shells expect. */

enum { save_idle, save_busy, save_armed };
static std::atomic<int> save_state;
static std::atomic<int> save_deferred;
static char save_temporary[8192]; /* the armed temporary file */

static void end_by_signal(int signal_number) {
  if (save_state.load() == save_armed)
    unlink(save_temporary);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

static void on_interrupt(int signal_number) {
  int saved_errno = errno;
  if (save_state.load() == save_busy) {
    save_deferred.store(signal_number);
    /* The step may have ended between the look and the note. */
    if (save_state.load() == save_busy) {
      errno = saved_errno;
      return;
    }
  }
  end_by_signal(signal_number);
}

static void save_state_enter(int state) {
  save_state.store(state);
  int pending = save_deferred.exchange(0);
  if (pending)
    end_by_signal(pending);
}

void image_save_interrupts_install(void) {
  static const int signals[] = { SIGINT, SIGTERM, SIGHUP };
  for (int signal_number : signals) {
    struct sigaction action = {}, before = {};
    sigaction(signal_number, NULL, &before);
    /* A signal ignored by whoever started us (nohup) stays ignored. */
    if (before.sa_handler == SIG_IGN)
      continue;
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, NULL);
  }
}

/* Where a write to path lands: the file at the end of its symbolic links,
 * so that a link stays a link, or path itself. FALSE with errno ELOOP for
 * links without end. */
static gboolean write_target(const std::string &path, std::string *target) {
  std::string at = path;
  for (gint hops = 0; hops < 40; hops++) {
    gchar *link = g_file_read_link(at.c_str(), NULL);
    if (!link) {
      *target = at;
      return TRUE;
    }
    if (g_path_is_absolute(link)) {
      at = link;
    } else {
      gchar *folder = g_path_get_dirname(at.c_str());
      at = std::string(folder) + "/" + link;
      g_free(folder);
    }
    g_free(link);
  }
  errno = ELOOP;
  return FALSE;
}

/* The temporary file gets what the file it replaces had: its permission
 * bits, and its owner and group where we may give them; a new file what
 * the umask allows (mkstemp makes it private). */
static void permissions_take(int fd, const char *replaced) {
  struct stat before;
  if (stat(replaced, &before) == 0 && S_ISREG(before.st_mode)) {
    /* Owner first: a change of owner clears some mode bits. */
    if (fchown(fd, before.st_uid, before.st_gid) != 0 &&
        fchown(fd, (uid_t)-1, before.st_gid) != 0) {
      /* Not ours to give: the file is ours, as a new one would be. */
    }
    fchmod(fd, before.st_mode & 0777);
    return;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}

gboolean image_save(const char *output, const HostImage *image, std::string *error,
                    std::string *notice, const SaveOptions *options) {
  static const SaveOptions defaults = {};
  options = options ? options : &defaults;
  image_io_init(NULL);
  OutputName name = output_name_split(output);
  const OutputFormat *format = output_format_for(name, options, error);
  if (!format)
    return FALSE;
  if (!format_takes(format, name, image->type, error))
    return FALSE;
  gint dropped = options->strip ? 0 : meta_kinds(&image->meta) & ~format->holds;
  if (dropped && notice)
    *notice = std::string(format->extension) + " cannot hold " + kinds_named(dropped) +
              " of the input; not written";

  if (name.file == "-") {
    std::string why;
    if (!write_fd(STDOUT_FILENO, image, format, &name, options, &why)) {
      *error = "cannot write standard output: " + why;
      return FALSE;
    }
    return TRUE;
  }

  std::string target;
  if (!write_target(name.file, &target)) {
    *error = "cannot write " + name.file + ": " + g_strerror(errno);
    return FALSE;
  }
  gchar *folder = g_path_get_dirname(target.c_str());
  gchar *base = g_path_get_basename(target.c_str());
  std::string temporary = std::string(folder) + "/." + base + ".XXXXXX";
  g_free(folder);
  g_free(base);
  if (temporary.size() >= sizeof save_temporary) {
    *error = "cannot write " + name.file + ": " + g_strerror(ENAMETOOLONG);
    return FALSE;
  }
  save_state_enter(save_busy);
  gint fd = g_mkstemp(&temporary[0]);
  if (fd >= 0)
    memcpy(save_temporary, temporary.c_str(), temporary.size() + 1);
  int made = errno;
  save_state_enter(fd >= 0 ? save_armed : save_idle);
  if (fd < 0) {
    *error = "cannot write " + name.file + ": " + g_strerror(made);
    return FALSE;
  }
  std::string why;
  gboolean ok = write_fd(fd, image, format, &name, options, &why);
  if (ok && fsync(fd) != 0) {
    ok = FALSE;
    why = g_strerror(errno);
  }
  permissions_take(fd, target.c_str());
  if (close(fd) != 0 && ok) {
    ok = FALSE;
    why = g_strerror(errno);
  }
  save_state_enter(save_busy);
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
    ok = FALSE;
    why = g_strerror(errno);
  }
  if (!ok)
    unlink(temporary.c_str());
  save_state_enter(save_idle);
  if (!ok)
    *error = "cannot write " + name.file + ": " + why;
  return ok;
}
