/* A JPEG's application and comment segments kept as the input's bytes, and
 * spliced after the SOI of a JPEG libvips wrote without metadata: what the
 * camera wrote goes out as it came in, MPF images and all. */
#include <string.h>

#include "host/image/metadata/metadata.h"

/* The signatures that say what an application segment holds. */
static const char exif_name[] = "Exif\0"; /* and a second NUL */
static const char xmp_name[] = "http://ns.adobe.com/xap/1.0/";
static const char icc_name[] = "ICC_PROFILE";
static const char iptc_name[] = "Photoshop 3.0";
static const char mpf_name[] = "MPF";

/* Whether segment is marker's and its payload starts with name and its NUL. */
static gboolean segment_is(const JpegSegment *segment, guchar marker, const char *name) {
  size_t size = strlen(name) + 1;
  return segment->marker == marker && segment->data.size() >= size &&
         memcmp(segment->data.data(), name, size) == 0;
}

static gboolean segment_is_jfif(const JpegSegment *segment) {
  return segment_is(segment, 0xe0, "JFIF");
}

/* Where the MPF directory's entries are in its TIFF structure: the MP
 * Entry tag's value in the first IFD. FALSE where there is none. */
static gboolean mpf_entries(const guchar *tiff, size_t length, size_t *at, size_t *count,
                            gboolean *big) {
  if (length < 8 || !(memcmp(tiff, "II*\0", 4) == 0 || memcmp(tiff, "MM\0*", 4) == 0))
    return FALSE;
  *big = tiff[0] == 'M';
  size_t ifd = bytes_u32(tiff + 4, *big);
  if (ifd + 2 > length)
    return FALSE;
  size_t tags = bytes_u16(tiff + ifd, *big);
  for (size_t i = 0; i < tags && ifd + 2 + 12 * (i + 1) <= length; i++) {
    const guchar *entry = tiff + ifd + 2 + 12 * i;
    if (bytes_u16(entry, *big) != 0xb002)
      continue;
    size_t bytes = bytes_u32(entry + 4, *big);
    *at = bytes_u32(entry + 8, *big);
    *count = bytes / 16;
    return bytes >= 16 && *at <= length && bytes <= length - *at;
  }
  return FALSE;
}

/* The images after the primary one, as the MPF directory at tiff (an
 * offset into the file) lists them; FALSE where one lies outside it. */
static gboolean mpf_images_read(const guchar *jpeg, size_t length, size_t tiff, size_t tiff_length,
                                std::vector<std::string> *images) {
  size_t at = 0, count = 0;
  gboolean big = FALSE;
  if (!mpf_entries(jpeg + tiff, tiff_length, &at, &count, &big))
    return FALSE;
  for (size_t i = 1; i < count; i++) {
    const guchar *entry = jpeg + tiff + at + 16 * i;
    size_t size = bytes_u32(entry + 4, big), offset = bytes_u32(entry + 8, big);
    if (offset == 0 || size == 0 || offset > length - tiff || size > length - tiff - offset)
      return FALSE;
    images->push_back(std::string((const char *)jpeg + tiff + offset, size));
  }
  return TRUE;
}

void jpeg_segments_read(const guchar *jpeg, size_t length, MetaBytes *bytes) {
  if (length < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8)
    return;
  size_t at = 2, mpf_tiff = 0, mpf_index = 0;
  while (at + 4 <= length && jpeg[at] == 0xff) {
    guchar marker = jpeg[at + 1];
    if (marker == 0xff) {
      at++; /* fill byte */
      continue;
    }
    if (marker == 0xda || marker == 0xd9)
      break;
    size_t size = (size_t)jpeg[at + 2] << 8 | jpeg[at + 3];
    if (size < 2 || at + 2 + size > length)
      break;
    if ((marker >= 0xe0 && marker <= 0xef) || marker == 0xfe) {
      JpegSegment segment = { marker, std::string((const char *)jpeg + at + 4, size - 2) };
      if (!mpf_tiff && segment_is(&segment, 0xe2, mpf_name)) {
        mpf_tiff = at + 8;
        mpf_index = bytes->segments.size();
      }
      bytes->segments.push_back(segment);
    }
    at += 2 + size;
  }
  /* A directory that points at nothing is not written again: it goes, with
   * what it did point at, and the notice says so. */
  if (mpf_tiff) {
    size_t tiff_length = bytes->segments[mpf_index].data.size() - 4;
    if (!mpf_images_read(jpeg, length, mpf_tiff, tiff_length, &bytes->mpf_images)) {
      bytes->mpf_images.clear();
      bytes->segments.erase(bytes->segments.begin() + (long)mpf_index);
      bytes->mpf_dropped = TRUE;
    }
  }
}

gboolean jpeg_segments_block(const MetaBytes *bytes, MetaBlock kind, std::string *block) {
  static const struct {
    MetaBlock kind;
    guchar marker;
    const char *name;
    size_t skip; /* the name and what follows it before the block */
  } places[] = { { BLOCK_EXIF, 0xe1, exif_name, 6 },
                 { BLOCK_XMP, 0xe1, xmp_name, sizeof(xmp_name) },
                 { BLOCK_ICC, 0xe2, icc_name, sizeof(icc_name) + 2 },
                 { BLOCK_IPTC, 0xed, iptc_name, sizeof(iptc_name) } };
  block->clear();
  gboolean found = FALSE;
  for (const auto &place : places) {
    if (place.kind != kind)
      continue;
    for (const JpegSegment &segment : bytes->segments) {
      if (!segment_is(&segment, place.marker, place.name) || segment.data.size() < place.skip)
        continue;
      /* A profile comes in chunks, each numbered; the others whole, the
       * first one being the one readers take. */
      block->append(segment.data, place.skip, std::string::npos);
      found = TRUE;
      if (kind != BLOCK_ICC)
        return TRUE;
    }
  }
  return found;
}

const char *jpeg_segment_named(const JpegSegment *segment) {
  static const struct {
    guchar marker;
    const char *signature;
    const char *name;
  } kinds[] = {
    { 0xe0, "JFIF", "the JFIF density" },
    { 0xe0, "JFXX", "the JFXX thumbnail" },
    { 0xe1, exif_name, "EXIF" },
    { 0xe1, xmp_name, "XMP" },
    { 0xe1, "http://ns.adobe.com/xmp/extension/", "extended XMP" },
    { 0xe2, icc_name, "the ICC profile" },
    { 0xe2, mpf_name, "MPF images" },
    { 0xe2, "FPXR", "FlashPix data" },
    { 0xec, "Ducky", "Photoshop's Ducky segment" },
    { 0xed, iptc_name, "IPTC" },
    { 0xee, "Adobe", NULL },
  };
  static const char *const others[16] = {
    "an APP0 segment", "an APP1 segment",  "an APP2 segment",  "an APP3 segment",
    "an APP4 segment", "an APP5 segment",  "an APP6 segment",  "an APP7 segment",
    "an APP8 segment", "an APP9 segment",  "an APP10 segment", "an APP11 segment",
    "PictureInfo",     "an APP13 segment", "an APP14 segment", "an APP15 segment",
  };
  if (segment->marker == 0xfe)
    return "text comments";
  for (const auto &kind : kinds)
    if (segment->marker == kind.marker && segment->data.size() >= strlen(kind.signature) &&
        memcmp(segment->data.data(), kind.signature, strlen(kind.signature)) == 0)
      return kind.name;
  /* Canon's CIFF block, a HEAP of its own in APP0. */
  if (segment->marker == 0xe0 && segment->data.size() >= 14 &&
      memcmp(segment->data.data() + 6, "HEAPCCDR", 8) == 0)
    return "Canon's CIFF block";
  return others[segment->marker & 15];
}

/* Appends the segment, marker and length first; one too long for a
 * segment (a block made for another format) is left out. */
static void segment_append(std::string *out, guchar marker, const std::string &data) {
  if (data.size() > 65533)
    return;
  out->push_back((char)0xff);
  out->push_back((char)marker);
  out->push_back((char)((data.size() + 2) >> 8));
  out->push_back((char)((data.size() + 2) & 255));
  out->append(data);
}

/* The profile as APP2 chunks, numbered from 1. */
static void icc_append(std::string *out, const std::string &icc) {
  const size_t chunk = 65533 - sizeof(icc_name) - 2;
  size_t count = (icc.size() + chunk - 1) / chunk;
  for (size_t i = 0; i < count && count < 256; i++) {
    std::string data(icc_name, sizeof(icc_name));
    data += (char)(i + 1);
    data += (char)count;
    data.append(icc, i * chunk, chunk);
    segment_append(out, 0xe2, data);
  }
}

/* A JFIF segment giving the resolution in dots per inch (none known: a
 * 1:1 aspect). */
static std::string jfif_made(double xres, double yres) {
  gboolean known = xres > 0 && yres > 0;
  guint x = known ? (guint)CLAMP(xres * 25.4 + 0.5, 1.0, 65535.0) : 1;
  guint y = known ? (guint)CLAMP(yres * 25.4 + 0.5, 1.0, 65535.0) : 1;
  const char data[] = {
    'J',     'F', 'I', 'F', 0, 1, 1, (char)(known ? 1 : 0), (char)(x >> 8), (char)x, (char)(y >> 8),
    (char)y, 0,   0
  };
  return std::string(data, sizeof(data));
}

/* The segments a JPEG input held, in its order, as they go after the
 * SOI: its JFIF first, where readers look for it; the encoder's own
 * (Adobe's APP14) left to the encoder; the profile as it was unless the
 * pixels' profile is another (one converted to sRGB has none). Answers
 * where the MPF directory's TIFF structure now starts; 0 for none. */
static size_t segments_kept(const MetaBytes *bytes, const ImageMeta *meta, std::string *head) {
  size_t mpf_tiff = 0;
  for (const JpegSegment &segment : bytes->segments)
    if (segment_is_jfif(&segment)) {
      segment_append(head, segment.marker, segment.data);
      break;
    }
  std::string icc, kept_icc;
  gboolean has_icc = meta_block(meta, BLOCK_ICC, &icc);
  gboolean icc_as_is =
      has_icc && jpeg_segments_block(bytes, BLOCK_ICC, &kept_icc) && kept_icc == icc;
  gboolean icc_done = FALSE;
  for (const JpegSegment &segment : bytes->segments) {
    if (segment_is_jfif(&segment) || segment_is(&segment, 0xee, "Adobe"))
      continue;
    if (segment_is(&segment, 0xe2, icc_name)) {
      if (icc_as_is)
        segment_append(head, segment.marker, segment.data);
      else if (has_icc && !icc_done)
        icc_append(head, icc);
      icc_done = TRUE;
      continue;
    }
    if (!mpf_tiff && segment_is(&segment, 0xe2, mpf_name))
      mpf_tiff = head->size() + 8;
    segment_append(head, segment.marker, segment.data);
  }
  if (has_icc && !icc_done)
    icc_append(head, icc);
  return mpf_tiff;
}

/* The segments made of another format's blocks, as libvips's JPEG saver
 * would place them, the blocks as they are. */
static void segments_made(const ImageMeta *meta, std::string *head) {
  static const struct {
    MetaBlock kind;
    guchar marker;
    std::string prefix;
  } places[] = { { BLOCK_EXIF, 0xe1, std::string(exif_name, 6) },
                 { BLOCK_XMP, 0xe1, std::string(xmp_name, sizeof(xmp_name)) },
                 { BLOCK_IPTC, 0xed, std::string(iptc_name, sizeof(iptc_name)) } };
  std::string block;
  for (const auto &place : places)
    if (meta_block(meta, place.kind, &block))
      segment_append(head, place.marker, place.prefix + block);
  if (meta_block(meta, BLOCK_ICC, &block))
    icc_append(head, block);
}

/* The MPF directory at tiff in out rewritten for where the images now
 * are: the primary (all of out) first, the others after it in order. */
static void mpf_rewrite(std::string *out, size_t tiff, const std::vector<std::string> &images) {
  guchar *file = (guchar *)&(*out)[0];
  size_t tiff_length = ((size_t)file[tiff - 6] << 8 | file[tiff - 5]) - 6;
  size_t at = 0, count = 0;
  gboolean big = FALSE;
  if (!mpf_entries(file + tiff, tiff_length, &at, &count, &big))
    return;
  size_t next = out->size();
  bytes_put_u32(file + tiff + at + 4, (guint32)next, big);
  for (size_t i = 1; i < count && i <= images.size(); i++) {
    bytes_put_u32(file + tiff + at + 16 * i + 8, (guint32)(next - tiff), big);
    next += images[i - 1].size();
  }
  for (const std::string &image : images)
    out->append(image);
}

gboolean jpeg_splice_needs_file(const ImageMeta *meta) {
  const MetaBytes *bytes = meta_bytes_of(meta);
  for (size_t i = 0; bytes && i < bytes->segments.size(); i++)
    if (segment_is(&bytes->segments[i], 0xe2, mpf_name))
      return TRUE;
  return FALSE;
}

gboolean jpeg_splice(const ImageMeta *meta, const std::string &written, std::string *out,
                     std::string *error) {
  if (written.size() < 4 || (guchar)written[0] != 0xff || (guchar)written[1] != 0xd8) {
    *error = "the JPEG encoder wrote no JPEG stream";
    return FALSE;
  }
  const MetaBytes *bytes = meta_bytes_of(meta);
  std::string head = written.substr(0, 2), ignored;
  /* Without a JFIF or an EXIF block the resolution has no place: a JFIF
   * segment gives it, as libjpeg writes one. */
  gboolean jfif = FALSE;
  for (size_t i = 0; bytes && i < bytes->segments.size(); i++)
    jfif = jfif || segment_is_jfif(&bytes->segments[i]);
  if (!jfif && !meta_block(meta, BLOCK_EXIF, &ignored))
    segment_append(&head, 0xe0, jfif_made(meta->xres, meta->yres));
  size_t mpf_tiff = 0;
  if (bytes)
    mpf_tiff = segments_kept(bytes, meta, &head);
  else
    segments_made(meta, &head);
  /* The encoder's own segment (Adobe's APP14) stays; metadata it wrote
   * of its own gives way to the input's. */
  size_t at = 2;
  while (at + 4 <= written.size() && (guchar)written[at] == 0xff &&
         (guchar)written[at + 1] >= 0xe0 && (guchar)written[at + 1] <= 0xef) {
    size_t size = (size_t)(guchar)written[at + 2] << 8 | (guchar)written[at + 3];
    if (written[at + 1] == (char)0xee)
      head.append(written, at, 2 + size);
    at += 2 + size;
  }
  *out = head;
  out->append(written, at, std::string::npos);
  if (mpf_tiff)
    mpf_rewrite(out, mpf_tiff, bytes->mpf_images);
  return TRUE;
}
