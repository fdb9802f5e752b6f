/* A JPEG's header read by our own code, so that a JPEG our reader decodes
 * needs no libvips: its size, its metadata as the fields libvips's JPEG
 * loader makes (EXIF, XMP, ICC, IPTC as the segments hold them), its
 * resolution and orientation as libvips gives them. Only a plain header is
 * read here: anything libvips might read otherwise (another kind of frame,
 * CMYK, an Adobe transform, unusual sampling or density, metadata split
 * or repeated oddly, bytes between markers) is left to libvips, whose
 * reading is the one to agree with. The header's own bytes are kept for
 * libvips to read the rest of its fields from, once a saver of its needs
 * them. */
#include <string.h>

#include "host/image/codecs/codecs.h"

/* The offset just past the first scan's header, every marker before it
 * contiguous (fill bytes aside) and of a kind a plain header holds; 0
 * where the header is not one. */
static size_t plain_header_end(const guchar *bytes, size_t length) {
  size_t at = 2;
  gint frames = 0;
  while (at + 4 <= length) {
    if (bytes[at] != 0xff)
      return 0;
    guchar marker = bytes[at + 1];
    if (marker == 0xff) {
      at++;
      continue;
    }
    size_t segment = (size_t)bytes[at + 2] << 8 | bytes[at + 3];
    if (segment < 2 || at + 2 + segment > length)
      return 0;
    gboolean plain = (marker >= 0xc0 && marker <= 0xc2) || marker == 0xc4 || marker == 0xdb ||
                     marker == 0xdd || marker == 0xda || marker == 0xfe ||
                     (marker >= 0xe0 && marker <= 0xef && marker != 0xee);
    frames += marker >= 0xc0 && marker <= 0xc2;
    if (!plain || frames > 1)
      return 0;
    at += 2 + segment;
    if (marker == 0xda)
      return at;
  }
  return 0;
}

/* Whether the segment's payload begins with the text (its NUL too). */
static gboolean segment_is(const JpegSegment &segment, guchar marker, const char *text,
                           size_t length) {
  return segment.marker == marker && segment.data.size() >= length &&
         memcmp(segment.data.data(), text, length) == 0;
}

/* The blocks of the segments as libvips's loader makes its fields of them:
 * EXIF and IPTC as their whole segment, XMP after its namespace, the ICC
 * profile its chunks joined. FALSE for segments it might read otherwise. */
static gboolean blocks_of(const MetaBytes *bytes, ImageFields *fields) {
  static const char xmp[] = "http://ns.adobe.com/xap/1.0/";
  std::string icc;
  gint chunks = 0, exif = 0, xmps = 0, iptc = 0, jfif = 0;
  for (const JpegSegment &segment : bytes->segments) {
    const std::string &data = segment.data;
    if (segment_is(segment, 0xe1, "Exif", 4)) {
      exif++;
      field_set_bytes(fields, FIELD_EXIF, data.data(), data.size());
    } else if (segment_is(segment, 0xe1, xmp, sizeof(xmp))) {
      xmps++;
      field_set_bytes(fields, FIELD_XMP, data.data() + sizeof(xmp), data.size() - sizeof(xmp));
    } else if (segment_is(segment, 0xe1, "http", 4)) {
      return FALSE; /* extended XMP, or another namespace */
    } else if (segment_is(segment, 0xe2, "ICC_PROFILE", 12) && data.size() >= 14) {
      if ((guchar)data[12] != chunks + 1)
        return FALSE;
      chunks++;
      icc.append(data, 14, std::string::npos);
    } else if (segment_is(segment, 0xed, "Photoshop 3.0", 14)) {
      iptc++;
      field_set_bytes(fields, FIELD_IPTC, data.data(), data.size());
    } else if (segment_is(segment, 0xe0, "JFIF", 5)) {
      jfif++;
    } else if ((segment.marker == 0xe2 && !segment_is(segment, 0xe2, "MPF", 4)) ||
               segment.marker == 0xed) {
      return FALSE;
    }
  }
  if (chunks > 0)
    field_set_bytes(fields, FIELD_ICC, icc.data(), icc.size());
  return exif <= 1 && xmps <= 1 && iptc <= 1 && jfif <= 1;
}

/* The resolution as libvips's loader gives it: 72 dots an inch, else the
 * JFIF density where both numbers are not 1, else EXIF's. FALSE for a
 * density or a unit it might read otherwise. */
static gboolean resolution_of(const MetaBytes *bytes, const ExifFacts *exif, ImageMeta *meta) {
  meta->xres = meta->yres = 72.0 / 25.4;
  for (const JpegSegment &segment : bytes->segments) {
    if (!segment_is(segment, 0xe0, "JFIF", 5) || segment.data.size() < 12)
      continue;
    const guchar *jfif = (const guchar *)segment.data.data();
    guint x = jfif[8] << 8 | jfif[9], y = jfif[10] << 8 | jfif[11];
    if (x == 1 && y == 1)
      continue;
    if (x <= 1 || y <= 1 || (jfif[7] != 1 && jfif[7] != 2))
      return FALSE;
    double per = jfif[7] == 1 ? 25.4 : 10.0;
    meta->xres = x / per;
    meta->yres = y / per;
  }
  if (exif->has_resolution) {
    meta->xres = exif->xres;
    meta->yres = exif->yres;
  }
  return TRUE;
}

/* Whether the file is taken before its pixels, as libvips's path takes
 * it; FALSE with the refusal of one too large, damaged by what its size
 * says, or over the memory. */
static gboolean header_taken(const WholeBytes *input, const JpegFacts *facts,
                             const LoadOptions *options, std::string *why) {
  return size_taken(facts->width, facts->height, facts->components, why) &&
         (options->accept_damaged || jpeg_size_filled(input->data, input->length, why)) &&
         pixels_within_limit(facts->width, facts->height, facts->components, options, why);
}

/* Whether the frame is one our path reads as libvips would: baseline,
 * extended or progressive Huffman, 8 bits, grey (not to be made RGB) or three components
 * whose chromas are not subsampled themselves. Whether the chroma is
 * subsampled, as libvips's name for it says, into *subsampled. */
static gboolean frame_plain(const JpegFacts *facts, const LoadOptions *options,
                            gboolean *subsampled) {
  if (facts->frame < 0xc0 || facts->frame > 0xc2 || facts->precision != 8 || facts->width == 0 ||
      facts->height == 0)
    return FALSE;
  *subsampled = FALSE;
  if (facts->components == 1)
    return !options->to_rgb;
  if (facts->components != 3)
    return FALSE;
  for (gint i = 1; i < 3; i++)
    if (facts->sampling[i][0] != 1 || facts->sampling[i][1] != 1)
      return FALSE;
  *subsampled = facts->sampling[0][0] != 1 || facts->sampling[0][1] != 1;
  return TRUE;
}

/* The metadata of the header into meta: FALSE where libvips might read it
 * otherwise. */
static gboolean meta_of(const WholeBytes *input, size_t header_end, const JpegFacts *facts,
                        ImageMeta *meta, std::string *notice) {
  ImageFields *fields = fields_new();
  meta->fields = fields;
  fields->bytes = meta_bytes_new();
  jpeg_segments_read(input->data, input->length, fields->bytes);
  for (const JpegSegment &segment : fields->bytes->segments)
    if (segment.marker == 0xee)
      return FALSE; /* an Adobe transform */
  ExifFacts exif = {};
  const void *data = NULL;
  size_t length = 0;
  if (!blocks_of(fields->bytes, fields) ||
      (blob_field(fields, FIELD_EXIF, &data, &length) &&
       !exif_facts_read((const guchar *)data, length, &exif)) ||
      !resolution_of(fields->bytes, &exif, meta))
    return FALSE;
  if (exif.has_orientation)
    field_set_int(fields, FIELD_ORIENTATION, exif.orientation);
  if (!icc_profile_fix(fields))
    *notice += std::string(notice->empty() ? "" : "; ") +
               "the embedded ICC profile is damaged and is not kept";
  jpeg_comments_set(fields, facts->comments);
  fields->header.assign((const char *)input->data, header_end);
  g_strlcpy(meta->format, "jpg", sizeof(meta->format));
  meta->jpeg_quality = jpeg_quality_estimate(facts);
  jpeg_kept_of(facts, &meta->jpeg_kept);
  return TRUE;
}

LoadResult jpeg_header_load(const WholeBytes *input, const LoadOptions *options, HostImage *image,
                            ImageRows *rows, std::string *why, std::string *notice) {
  JpegFacts facts = {};
  size_t header_end = plain_header_end(input->data, input->length);
  gboolean subsampled = FALSE;
  if (!header_end || !jpeg_facts_read(input->data, input->length, &facts) ||
      !frame_plain(&facts, options, &subsampled))
    return LOAD_LEFT_TO_LIBVIPS;
  if (!header_taken(input, &facts, options, why))
    return LOAD_REFUSED;
  ImageMeta meta = {};
  std::string said;
  if (!meta_of(input, header_end, &facts, &meta, &said)) {
    image_meta_clear(&meta);
    return LOAD_LEFT_TO_LIBVIPS;
  }
  meta.jpeg_subsampled = subsampled;
  if (!image_alloc(image, type_for_bands(facts.components), facts.width, facts.height, why)) {
    image_meta_clear(&meta);
    return LOAD_REFUSED;
  }
  if (!jpeg_reader_takes(input, image)) {
    image_meta_clear(&meta);
    image_free(image);
    return LOAD_LEFT_TO_LIBVIPS;
  }
  image->meta = meta;
  *notice += said;
  rows->jpeg_file = input->data;
  rows->jpeg_length = input->length;
  rows_lend_pixels(rows, image);
  return LOAD_LOADED;
}

gboolean jpeg_reader_takes(const WholeBytes *input, const HostImage *image) {
  JpegReadInfo info;
  std::string why;
  return jpeg_read_probe(input->data, input->length, &info, &why) && info.width == image->width &&
         info.height == image->height && info.channels == image->bpp;
}

/* The decoders on every core usable, a batch's file too: in a batch of
 * 30 progressive photos on 15 cores, a file's share (one decoder) took
 * 0.93 of the time the batch took before it, all of them 0.89. */
gboolean jpeg_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *why) {
  JpegReadResult result = jpeg_read_image(rows->jpeg_file, rows->jpeg_length, rows->pixels,
                                          (size_t)rows->width * rows->bpp, host_cores_usable(),
                                          rows->accept_damaged, rows_done, user, why);
  return result == JPEG_READ_DECODED;
}
