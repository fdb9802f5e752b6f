/* Which splice puts the input's metadata into the file a writer made, and
 * the splice made: each container's own (jpeg_segments.cpp,
 * webp_container.cpp, heif_exif.cpp, and TIFF's by exiv2 in the libvips
 * module), so that no saver rebuilds what the camera wrote. */
#include <string.h>

#include "host/image/metadata/metadata.h"
#include "host/image/vips_module.h"

Splice splice_for(const char *suffix) {
  static const struct {
    const char *suffix;
    Splice splice;
  } splices[] = { { ".jpg", SPLICE_JPEG },
                  { ".webp", SPLICE_WEBP },
                  { ".tif", SPLICE_TIFF },
                  { ".heic", SPLICE_HEIF },
                  { ".avif", SPLICE_HEIF } };
  for (const auto &entry : splices)
    if (strcmp(suffix, entry.suffix) == 0)
      return entry.splice;
  return SPLICE_NONE;
}

/* libvips's JPEG saver makes an EXIF block even for an image without
 * one, and its WebP container is rebuilt whole: both write nothing of
 * their own. Its TIFF and HEIF savers write the profile and XMP as they
 * are, the HEIF saver an Exif item too. */
gboolean splice_strips(Splice splice) {
  return splice == SPLICE_JPEG || splice == SPLICE_WEBP;
}

gint splice_vips_holds(Splice splice, gint holds) {
  switch (splice) {
  case SPLICE_NONE: return holds;
  case SPLICE_JPEG:
  case SPLICE_WEBP: return 0;
  case SPLICE_TIFF: return holds & (holds_icc | holds_xmp);
  case SPLICE_HEIF: return holds; /* its Exif item is then given the input's block */
  }
  return holds;
}

gboolean splice_apply(Splice splice, const HostImage *image, const std::string &written,
                      std::string *out, std::string *error) {
  const ImageMeta *meta = &image->meta;
  switch (splice) {
  case SPLICE_JPEG: return jpeg_splice(meta, written, out, error);
  case SPLICE_WEBP:
    return webp_splice(meta, image->bpp == 2 || image->bpp == 4, written, out, error);
  case SPLICE_TIFF: {
    const VipsCalls *calls = vips_calls(error);
    return calls && calls->tiff_splice(meta, written, out, error);
  }
  case SPLICE_HEIF: return heif_splice(meta, written, out, error);
  case SPLICE_NONE: break;
  }
  *out = written;
  return TRUE;
}
