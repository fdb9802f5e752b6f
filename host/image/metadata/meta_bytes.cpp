/* The metadata as the input's own bytes: where each block is found, and
 * what of it a format has no place for; the splices that put it into a
 * written file are in splice.cpp. */
#include <string.h>

#include "host/image/metadata/metadata.h"

const MetaBytes *meta_bytes_of(const ImageMeta *meta) {
  return meta->fields ? meta->fields->bytes : NULL;
}

/* An EXIF block from its TIFF header on: loaders give it after JPEG's
 * "Exif\0\0" or HEIF's four-byte offset to the header too. */
static std::string exif_from_header(const std::string &blob) {
  if (blob.compare(0, 6, std::string("Exif\0\0", 6)) == 0)
    return blob.substr(6);
  if (blob.size() >= 8 && blob.compare(0, 2, "II") != 0 && blob.compare(0, 2, "MM") != 0) {
    size_t skip = 4 + bytes_u32((const guchar *)blob.data(), TRUE);
    if (skip + 2 <= blob.size() &&
        (blob.compare(skip, 2, "II") == 0 || blob.compare(skip, 2, "MM") == 0))
      return blob.substr(skip);
  }
  return blob;
}

/* IPTC as JPEG's Photoshop block holds it: TIFF's bare IPTC records put in
 * the block's IPTC resource. */
static std::string iptc_as_photoshop(const std::string &blob) {
  static const std::string name("Photoshop 3.0", 14);
  if (blob.compare(0, name.size(), name) == 0)
    return blob.substr(name.size());
  if (blob.empty() || blob[0] != 0x1c)
    return blob;
  std::string block("8BIM\x04\x04\0\0", 8);
  guchar size[4];
  bytes_put_u32(size, (guint32)blob.size(), TRUE);
  block.append((const char *)size, 4);
  block += blob;
  if (blob.size() & 1)
    block += '\0';
  return block;
}

gboolean meta_block(const ImageMeta *meta, MetaBlock kind, std::string *block) {
  static const char *const fields[] = { FIELD_EXIF, FIELD_XMP, FIELD_ICC, FIELD_IPTC };
  /* The profile is the pixels' own, as the loader left it (repaired, or
   * gone with a conversion): libvips's field. */
  const MetaBytes *bytes = meta_bytes_of(meta);
  if (bytes && kind != BLOCK_ICC)
    return jpeg_segments_block(bytes, kind, block);
  const void *data = NULL;
  size_t length = 0;
  if (!blob_field(meta->fields, fields[kind], &data, &length) || length == 0)
    return FALSE;
  block->assign((const char *)data, length);
  if (kind == BLOCK_EXIF)
    *block = exif_from_header(*block);
  else if (kind == BLOCK_IPTC)
    *block = iptc_as_photoshop(*block);
  return TRUE;
}

/* Whether a TIFF-structured EXIF block links IFD0 to a next directory, the
 * thumbnail's (IFD1). */
static gboolean exif_has_ifd1(const std::string &exif) {
  if (exif.size() < 8 || (exif.compare(0, 2, "II") != 0 && exif.compare(0, 2, "MM") != 0))
    return FALSE;
  gboolean big = exif[0] == 'M';
  auto word = [&](size_t at, size_t bytes) {
    guint32 value = 0;
    for (size_t i = 0; i < bytes; i++) {
      guint32 byte = (guchar)exif[at + (big ? i : bytes - 1 - i)];
      value = value << 8 | byte;
    }
    return value;
  };
  size_t ifd0 = word(4, 4);
  if (ifd0 + 2 > exif.size())
    return FALSE;
  size_t next = ifd0 + 2 + 12 * (size_t)word(ifd0, 2);
  return next + 4 <= exif.size() && word(next, 4) != 0;
}

/* The entry of tag in the directory at ifd of a TIFF-structured block,
 * its count in *count and its value or offset in *value; FALSE for none. */
static gboolean ifd_entry(const std::string &tiff, size_t ifd, guint16 tag, guint32 *count,
                          guint32 *value) {
  const guchar *bytes = (const guchar *)tiff.data();
  gboolean big = tiff[0] == 'M';
  if (ifd + 2 > tiff.size())
    return FALSE;
  size_t entries = bytes_u16(bytes + ifd, big);
  for (size_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= tiff.size(); i++) {
    const guchar *entry = bytes + ifd + 2 + 12 * i;
    if (bytes_u16(entry, big) == tag) {
      *count = bytes_u32(entry + 4, big);
      *value = bytes_u32(entry + 8, big);
      return TRUE;
    }
  }
  return FALSE;
}

std::string exif_maker_note_fixed(const std::string &exif) {
  guint32 count = 0, at = 0, exif_ifd = 0;
  if (exif.size() < 8 || (exif.compare(0, 2, "II") != 0 && exif.compare(0, 2, "MM") != 0))
    return "";
  size_t ifd0 = bytes_u32((const guchar *)exif.data() + 4, exif[0] == 'M');
  if (!ifd_entry(exif, ifd0, 0x8769, &count, &exif_ifd) ||
      !ifd_entry(exif, exif_ifd, 0x927c, &count, &at) || at >= exif.size() || count == 0)
    return "";
  std::string note = exif.substr(at, MIN((size_t)count, exif.size() - at));
  /* The notes that carry a TIFF header of their own, or count their
   * offsets from their own start: as exiv2 names their headers. */
  static const struct {
    const char *head;
    size_t length;
  } movable[] = { { "Nikon\0\2", 7 }, { "OLYMPUS\0", 8 }, { "OM SYSTEM\0", 10 }, { "FUJIFILM", 8 },
                  { "GENERALE", 8 },  { "PENTAX \0", 8 }, { "Apple iOS\0", 10 } };
  for (const auto &kind : movable)
    if (note.compare(0, kind.length, kind.head, kind.length) == 0)
      return "";
  /* Named by IFD0's Make, its first word, where it is a plain one. */
  std::string make;
  guint32 make_at = 0;
  if (ifd_entry(exif, ifd0, 0x010f, &count, &make_at) && count > 4 && make_at < exif.size())
    make = exif.substr(make_at, MIN((size_t)count, exif.size() - make_at)).c_str();
  make = make.substr(0, make.find(' '));
  /* Canon's cameras end the note with a byte order mark and where the note
   * began: where that is where it is, its offsets are read as written and
   * exiv2 moves each of them; a note moved by another tool since is not. */
  gboolean big = exif[0] == 'M';
  if (make == "Canon" && note.size() >= 8 && note.compare(note.size() - 8, 4, exif, 0, 4) == 0 &&
      bytes_u32((const guchar *)note.data() + note.size() - 4, big) == at)
    return "";
  for (char c : make)
    if (!g_ascii_isalnum(c) && c != '-')
      return "the maker note";
  return make.empty() ? "the maker note" : "the " + make + " maker note";
}

std::string meta_maker_note_unmoved(const ImageMeta *meta, gint holds) {
  std::string exif;
  /* Only a block rebuilt moves the note: one kept whole, its IFD1 too,
   * keeps every offset where it was. */
  if (!(holds & holds_exif) || (holds & holds_thumbnail) || !meta_block(meta, BLOCK_EXIF, &exif))
    return "";
  return exif_maker_note_fixed(exif);
}

std::string meta_lost_named(const ImageMeta *meta, gint holds) {
  std::string text = kinds_named(meta_kinds(meta) & ~holds);
  auto add = [&text](const std::string &name) {
    if (text.find(name) == std::string::npos)
      text += (text.empty() ? "" : ", ") + name;
  };
  /* Named by the kinds above, or kept as the resolution. */
  static const char *const covered[] = { "EXIF", "XMP",           "the ICC profile",
                                         "IPTC", "text comments", "the JFIF density" };
  const MetaBytes *bytes = meta_bytes_of(meta);
  for (size_t i = 0; bytes && !(holds & holds_segments) && i < bytes->segments.size(); i++) {
    const char *name = jpeg_segment_named(&bytes->segments[i]);
    /* A directory of the primary image alone says nothing of its own. */
    gboolean known = name == NULL || (strcmp(name, "MPF images") == 0 && bytes->mpf_images.empty());
    for (const char *kind : covered)
      known = known || strcmp(name, kind) == 0;
    if (!known)
      add(name);
  }
  if (bytes && bytes->mpf_dropped)
    add("MPF images");
  std::string exif;
  if ((holds & holds_exif) && !(holds & holds_thumbnail) && meta_block(meta, BLOCK_EXIF, &exif) &&
      exif_has_ifd1(exif))
    add("the EXIF thumbnail");
  return text;
}
