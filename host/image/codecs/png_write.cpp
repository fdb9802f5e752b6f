/* Our own PNG writer (png/) behind the host's images: images written
 * with their rows deflated on every core, their metadata as PNG chunks. */
#include "host/image/codecs/codecs.h"
#include "png/png.h"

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
  const ImageFields *fields = meta->fields;
  PngChunk chunk;
  std::string ignored;
  const void *data = NULL;
  size_t length = 0;
  if (blob_field(fields, FIELD_ICC, &data, &length))
    chunk_keep(metadata, png_chunk_iccp("icc", (const guchar *)data, length, &chunk, &ignored),
               &chunk);
  if (blob_field(fields, FIELD_EXIF, &data, &length))
    chunk_keep(metadata, png_chunk_exif((const guchar *)data, length, &chunk, &ignored), &chunk);
  if (meta->xres > 0 && meta->yres > 0) {
    png_chunk_phys(pixels_per_metre(meta->xres), pixels_per_metre(meta->yres), &chunk);
    metadata->chunks.push_back(chunk);
  }
  for (size_t i = 0; fields && i < fields->list.size(); i++) {
    const char *name = fields->list[i].name.c_str();
    std::string key;
    if (g_str_has_prefix(name, "png-comment-")) {
      /* png-comment-N-KEYWORD */
      const char *dash = strchr(name + strlen("png-comment-"), '-');
      key = dash ? dash + 1 : "Comment";
    } else if (g_str_has_prefix(name, "jpeg-comment-")) {
      key = "Comment";
    } else {
      continue;
    }
    const char *value = NULL;
    if (!field_string(fields, name, &value) || key.empty())
      continue;
    chunk_keep(metadata, png_chunk_itxt(key.substr(0, 79).c_str(), value, &chunk, &ignored),
               &chunk);
  }
  if (blob_field(fields, FIELD_XMP, &data, &length))
    chunk_keep(metadata, png_chunk_xmp(std::string((const char *)data, length), &chunk, &ignored),
               &chunk);
}

/* Filtered and deflated on every core. ISA-L with Paeth rather than zlib
 * with Avg: a third of the CPU time (what a batch, one file per core, gets)
 * for files still smaller than libpng's level 1 with Sub made them (37.1
 * against 38.6 MB for the 17.9-megapixel photograph; smaller than zlib's
 * for screenshots too). */
PngStripSet *png_strips_for(const HostImage *image, gboolean strip, const PngAsked *asked,
                            std::string *error) {
  PngMetadata metadata;
  if (!strip)
    png_metadata_of(&image->meta, &metadata);
  PngImageDesc desc = {};
  desc.width = image->width;
  desc.height = image->height;
  desc.channels = image->bpp;
  desc.rowstride = (size_t)image->width * image->bpp;
  desc.filter_rule = asked ? (PngFilterRule)asked->filter : PNG_FILTER_RULE_AUTO;
  desc.deflater = PNG_DEFLATE_FASTEST;
  /* A level asked for is zlib's, as libpng's compression level is. */
  if (asked && asked->level >= 0) {
    desc.deflater = PNG_DEFLATE_LEVEL;
    desc.level = asked->level;
  }
  PngStripSet *set = NULL;
  png_strips_begin(&desc, &metadata, host_cores_machine(), &set, error);
  return set;
}

gboolean png_strips_write_fd(int fd, PngStripSet *set, const HostImage *image, std::string *error) {
  PngResult result = png_strips_finish(set, image->pixels, (size_t)image->width * image->bpp,
                                       sink_to_fd, &fd, error);
  /* A failed write's cause is the system's error: the save says the rest. */
  static const char failed[] = "can't write the PNG file: ";
  if (result == PNG_WRITE_FAILED && g_str_has_prefix(error->c_str(), failed))
    error->erase(0, strlen(failed));
  return result == PNG_OK;
}

gboolean png_write_fd(int fd, const HostImage *image, gboolean strip, const PngAsked *asked,
                      std::string *error) {
  PngStripSet *set = png_strips_for(image, strip, asked, error);
  gboolean written = set && png_strips_write_fd(fd, set, image, error);
  png_strips_free(set);
  return written;
}
