/* The metadata an image carries from the file it was read from to the
 * files written from it, kept as named fields (fields.h): what is worth
 * carrying (fields.cpp), what each kind is, and the repairs a saver needs. */
#include <string.h>

#include "host/image/metadata/metadata.h"

/* An ICC profile whose bytes agree with the length its header gives: some
 * loaders pad it (libheif), and PNG writers refuse that. A profile shorter
 * than its header or than a header is dropped; FALSE says so. */
gboolean icc_profile_fix(ImageFields *fields) {
  const void *data = NULL;
  size_t length = 0;
  if (!blob_field(fields, FIELD_ICC, &data, &length))
    return TRUE;
  const guchar *bytes = (const guchar *)data;
  size_t declared = length >= 4 ? (size_t)bytes[0] << 24 | (size_t)bytes[1] << 16 |
                                      (size_t)bytes[2] << 8 | bytes[3]
                                : 0;
  if (declared < 128 || declared > length) {
    field_remove(fields, FIELD_ICC);
    return FALSE;
  }
  if (declared < length) {
    std::string trimmed((const char *)data, declared);
    field_set_bytes(fields, FIELD_ICC, trimmed.data(), trimmed.size());
  }
  return TRUE;
}

/* An orientation that came without EXIF (a TIFF tag, say) as the EXIF
 * block every saver knows: a file written from it shows as the input did. */
void orientation_as_exif(ImageFields *fields) {
  int orientation = 1;
  if (field_get(fields, FIELD_EXIF) || !field_int(fields, FIELD_ORIENTATION, &orientation) ||
      orientation < 2 || orientation > 8)
    return;
  /* The APP1 name, a little-endian TIFF header, one IFD of one entry. */
  static const guchar exif[] = { 'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                 0x12, 0x01, 3,   0,   1, 0, 0,   0,   0,  0, 0, 0, 0, 0, 0, 0 };
  guchar block[sizeof(exif)];
  memcpy(block, exif, sizeof(exif));
  block[24] = (guchar)orientation; /* the entry's value, inline */
  field_set_bytes(fields, FIELD_EXIF, block, sizeof(block));
}

void jpeg_comments_set(ImageFields *fields, const std::vector<std::string> &comments) {
  for (size_t i = 0; i < comments.size(); i++) {
    std::string field = "jpeg-comment-" + std::to_string(i);
    field_set_string(fields, field.c_str(), comments[i]);
  }
}

std::vector<std::string> jpeg_comments_of(const ImageMeta *meta) {
  std::vector<std::string> comments;
  for (gint i = 0; meta->fields; i++) {
    std::string field = "jpeg-comment-" + std::to_string(i);
    const char *value = NULL;
    if (!field_string(meta->fields, field.c_str(), &value))
      break;
    comments.push_back(value);
  }
  return comments;
}

/* The fields that are each a block of one kind. */
static const struct {
  const char *name;
  gint kind;
} block_kinds[] = { { FIELD_EXIF, holds_exif },
                    { FIELD_ICC, holds_icc },
                    { FIELD_XMP, holds_xmp },
                    { FIELD_IPTC, holds_iptc } };

/* What the metadata holds, as holds_* flags. */
gint meta_kinds(const ImageMeta *meta) {
  if (!meta->fields)
    return 0;
  gint kinds = 0;
  for (const auto &block : block_kinds)
    if (field_get(meta->fields, block.name))
      kinds |= block.kind;
  for (const Field &field : meta->fields->list)
    if (g_str_has_prefix(field.name.c_str(), "png-comment-") ||
        g_str_has_prefix(field.name.c_str(), "jpeg-comment-"))
      kinds |= holds_text;
  return kinds;
}

std::string kinds_named(gint kinds) {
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

/* Whether a field goes into a format that holds these kinds: a saver
 * would write some blobs where they do not belong (the IPTC of a JPEG,
 * which lives in a Photoshop block, as a TIFF's raw IPTC tag). */
gboolean field_fits(const char *name, gint holds) {
  for (const auto &blob : block_kinds)
    if (strcmp(name, blob.name) == 0)
      return (holds & blob.kind) != 0;
  /* The EXIF block as libvips's loader parsed it: a saver makes a block
   * of its own from these where it is given none. */
  if (g_str_has_prefix(name, "exif-"))
    return (holds & holds_exif) != 0;
  return field_is_carried(name);
}
