/* Our own PNG reader (png/) behind the host's images: PNG files decoded
 * straight into an image's shared memory, their metadata made the fields
 * libvips's PNG loader makes. */
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host/image/codecs/codecs.h"
#include "host/report/report.h"
#include "host/image/vips_module.h"
#include "png/png.h"

/* Where the PNG reader decodes: the image's own shared memory, made a
 * little larger than the pixels for the reader's filter bytes and cut back
 * once the rows are unfiltered, so that no full-size copy is made. */
typedef struct {
  HostImage *image;
  size_t mapped; /* bytes mapped at image->pixels */
  std::string refusal;
  const LoadOptions *options;
} PngTarget;

static guchar *png_target_buffer(void *user, gint width, gint height, gint channels, size_t bytes) {
  PngTarget *target = (PngTarget *)user;
  if (!size_taken(width, height, channels, &target->refusal) ||
      !pixels_within_limit(width, height, channels, target->options, &target->refusal))
    return NULL;
  HostImage *image = target->image;
  memset(image, 0, sizeof(*image));
  image->type = type_for_bands(channels);
  image->width = width;
  image->height = height;
  image->bpp = channels;
  memory_image_set(width, height, channels);
  void *at = NULL;
  gint fd = shared_memory_new("tonejolt-image", bytes, &at);
  if (fd < 0) {
    target->refusal = "is " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels, which do not fit in memory";
    return NULL;
  }
  image->fd = fd;
  image->pixels = (guchar *)at;
  target->mapped = bytes;
  return image->pixels;
}

/* Gives back the memory past the pixels, leaving the image as image_alloc
 * makes it; the plug-in, which may have them mapped by now, maps no more
 * than the pixels. */
static void png_target_trim(guchar *pixels, gint fd, size_t mapped, size_t keep) {
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t kept_pages = (keep + page - 1) / page * page;
  if (mapped > kept_pages)
    munmap(pixels + kept_pages, mapped - kept_pages);
  if (ftruncate(fd, (off_t)keep) != 0) {
    /* Still whole and mapped; only the slack stays allocated. */
  }
}

/* The message of a refusal from our reader: its own words for the damage,
 * without the codec's prefix. */
static std::string png_damage(std::string reason) {
  std::string prefix = std::string(png_strerror(PNG_DAMAGED)) + ": ";
  if (g_str_has_prefix(reason.c_str(), prefix.c_str()))
    reason.erase(0, prefix.size());
  return "is damaged (" + reason + "); --accept-damaged takes what can be read";
}

gboolean png_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *why) {
  std::string reason;
  gboolean surplus = FALSE;
  PngResult result = PNG_OK;
  if (rows->png)
    result = png_read_rows(rows->png, png_read_workers(rows->png, host_workers()), rows_done, user,
                           &surplus, &reason);
  else if (rows_done)
    rows_done(user, rows->height); /* decoded in the header phase */
  rows->png = NULL;
  png_target_trim(rows->pixels, rows->fd, rows->mapped,
                  (size_t)rows->width * rows->height * rows->bpp);
  /* More image data than rows that then stops short: libvips's PNG loader,
   * which read such files before the rows were streamed, refuses them so. */
  if (result != PNG_OK && surplus)
    *why = "is damaged (libpng read error); --accept-damaged takes what can be read";
  else if (result != PNG_OK)
    *why = png_damage(reason);
  return result == PNG_OK;
}

static void png_target_drop(PngTarget *target) {
  HostImage *image = target->image;
  if (image->pixels)
    munmap(image->pixels, target->mapped);
  if (image->fd > 0)
    close(image->fd);
  memset(image, 0, sizeof(*image));
}

/* The EXIF of a decoded PNG read into the fields libvips's loaders make of
 * it (exif-ifdN-..., orientation, resolution-unit) and the resolution it
 * gives, as libvips's own PNG loader reads them from the file: the reading
 * every saver expects. libvips parses EXIF only inside its loaders, so its
 * PNG loader (in the libvips module) reads the header of a one-pixel PNG
 * that carries the file's eXIf and pHYs. EXIF that does not parse is
 * carried as it is. FALSE, with the message, where the module cannot be
 * loaded. */
static gboolean exif_parse(const PngDecoded *decoded, ImageFields *fields, ImageMeta *meta,
                           std::string *why) {
  static const guchar black = 0;
  PngImageDesc desc = {};
  desc.pixels = &black;
  desc.width = desc.height = desc.channels = 1;
  desc.rowstride = 1;
  PngMetadata metadata;
  PngChunk chunk;
  std::string ignored;
  if (!png_chunk_exif((const guchar *)decoded->exif.data(), decoded->exif.size(), &chunk, &ignored))
    return TRUE;
  metadata.chunks.push_back(chunk);
  if (decoded->has_phys) {
    /* As the file has it, its unit too: the loader gives the resolution
     * from it where EXIF gives none. */
    guchar phys[9];
    for (int i = 0; i < 4; i++) {
      phys[i] = (guchar)(decoded->phys_x >> (24 - 8 * i));
      phys[4 + i] = (guchar)(decoded->phys_y >> (24 - 8 * i));
    }
    phys[8] = decoded->phys_unit;
    g_strlcpy(chunk.type, "pHYs", sizeof(chunk.type));
    chunk.data.assign((const char *)phys, sizeof(phys));
    metadata.chunks.push_back(chunk);
  }
  std::string file;
  if (png_write_image(sink_to_string, &file, &desc, &metadata, 1, &ignored) != PNG_OK)
    return TRUE;
  /* What our own writers need of it, where we read it as libvips would;
   * the rest of libvips's reading only once a libvips saver needs it. */
  ExifFacts facts;
  if (exif_facts_read((const guchar *)decoded->exif.data(), decoded->exif.size(), &facts)) {
    if (facts.has_orientation)
      field_set_int(fields, FIELD_ORIENTATION, facts.orientation);
    if (facts.has_resolution) {
      meta->xres = facts.xres;
      meta->yres = facts.yres;
    }
    fields->header = file;
    return TRUE;
  }
  const VipsCalls *vips = vips_calls(why);
  if (!vips)
    return FALSE;
  double xres, yres;
  if (vips->header_fields(file, fields, &xres, &yres)) {
    meta->xres = xres;
    meta->yres = yres;
  }
  return TRUE;
}

/* The metadata of a decoded PNG as the fields libvips's PNG loader makes
 * of the same file, so that every saver finds what it knows. */
static ImageFields *png_fields(const PngDecoded *decoded) {
  ImageFields *fields = fields_new();
  if (decoded->has_icc)
    field_set_bytes(fields, FIELD_ICC, decoded->icc_profile.data(), decoded->icc_profile.size());
  if (decoded->has_exif)
    field_set_bytes(fields, FIELD_EXIF, decoded->exif.data(), decoded->exif.size());
  for (size_t i = 0; i < decoded->texts.size(); i++) {
    const PngText &text = decoded->texts[i];
    if (text.keyword == "XML:com.adobe.xmp") {
      field_set_bytes(fields, FIELD_XMP, text.text.data(), text.text.size());
      continue;
    }
    std::string name = "png-comment-" + std::to_string(i) + "-" + text.keyword;
    field_set_string(fields, name.c_str(), text.text);
  }
  return fields;
}

LoadResult png_load(const WholeBytes *input, const LoadOptions *options, HostImage *image,
                    ImageRows *rows, std::string *why) {
  /* Before either reader: libvips would allocate the rows first. */
  std::string short_by;
  if (!options->accept_damaged && !png_data_can_fill(input->data, input->length, &short_by)) {
    *why = "is damaged (" + short_by + "); --accept-damaged takes what can be read";
    return LOAD_REFUSED;
  }
  /* Grey to RGB goes through the profile: libvips's work. The colour type
   * is IHDR's tenth byte, and IHDR comes first. */
  if (options->to_rgb && input->length > 25 && memcmp(input->data + 12, "IHDR", 4) == 0 &&
      (input->data[25] == 0 || input->data[25] == 4))
    return LOAD_LEFT_TO_LIBVIPS;
  /* The host's own limit is checked when the reader asks for memory, so
   * that a large file gets the same refusal from either reader. */
  PngReadLimits limits = png_read_default_limits(G_MAXSIZE);
  PngTarget target = { image, 0, "", options };
  PngDecoded decoded = {};
  PngRows *left = NULL;
  std::string reason;
  PngResult result = png_read_header(input->data, input->length, limits, png_target_buffer, &target,
                                     &decoded, &left, &reason);
  /* Damage accepted: the rows decoded now, so that a file our reader
   * refuses, or one with more data than rows, is still libvips's to read
   * what it can of. */
  if (result == PNG_OK && options->accept_damaged) {
    gboolean surplus = FALSE;
    result =
        png_read_rows(left, png_read_workers(left, host_workers()), NULL, NULL, &surplus, &reason);
    left = NULL;
    if (result == PNG_OK && surplus)
      result = PNG_NOT_HANDLED;
  }
  if (result != PNG_OK) {
    png_target_drop(&target);
    png_decoded_clear(&decoded);
    if (!target.refusal.empty()) {
      *why = target.refusal;
      return LOAD_REFUSED;
    }
    if (result == PNG_NOT_HANDLED || options->accept_damaged)
      return LOAD_LEFT_TO_LIBVIPS;
    *why = png_damage(reason);
    return LOAD_REFUSED;
  }
  rows->png = left;
  rows_lend_pixels(rows, image);
  rows->vips = NULL;
  rows->fd = image->fd;
  rows->mapped = target.mapped;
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
  ImageFields *fields = png_fields(&decoded);
  meta->fields = fields;
  gboolean parsed = !decoded.has_exif || exif_parse(&decoded, fields, meta, why);
  png_decoded_clear(&decoded);
  if (!parsed) {
    png_rows_free(left);
    rows->png = NULL;
    image_meta_clear(meta);
    png_target_drop(&target);
    return LOAD_REFUSED;
  }
  return LOAD_LOADED;
}
