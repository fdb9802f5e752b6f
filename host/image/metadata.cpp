/* The metadata an image carries from the file it was read from to the
 * files written from it, kept as libvips's named fields: what is worth
 * carrying, what each kind is, and the repairs a saver needs. */
#include <string.h>

#include "host/image/image_private.h"

ImageFields *fields_wrap(VipsImage *fields) {
  if (!fields)
    return NULL;
  ImageFields *wrapped = g_new(ImageFields, 1);
  wrapped->vips = fields;
  wrapped->bytes = NULL;
  return wrapped;
}

VipsImage *fields_of(const ImageMeta *meta) {
  return meta->fields ? meta->fields->vips : NULL;
}

/* The metadata fields worth carrying: all but the header's own and those
 * that describe how the input was stored rather than what it shows. */
gboolean field_is_carried(const char *name) {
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
gboolean icc_profile_fix(VipsImage *fields) {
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
void orientation_as_exif(VipsImage *fields) {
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

void field_copy(VipsImage *from, VipsImage *to, const char *name) {
  GValue value = G_VALUE_INIT;
  if (vips_image_get(from, name, &value) == 0) {
    vips_image_set(to, name, &value);
    g_value_unset(&value);
  }
}

void fields_take(VipsImage *from, VipsImage *to, gboolean only_new) {
  gchar **names = vips_image_get_fields(from);
  for (gint i = 0; names[i]; i++) {
    if (!field_is_carried(names[i]) || (only_new && vips_image_get_typeof(to, names[i])))
      continue;
    /* A blob may point into the loader's own memory (libheif's profile
     * does), gone with the loader: keep a copy of its bytes. */
    if (vips_image_get_typeof(from, names[i]) == VIPS_TYPE_BLOB) {
      const void *data = NULL;
      size_t length = 0;
      if (vips_image_get_blob(from, names[i], &data, &length) == 0)
        vips_image_set_blob(to, names[i], blob_free, g_memdup2(data, MAX(length, (size_t)1)),
                            length);
      continue;
    }
    field_copy(from, to, names[i]);
  }
  g_strfreev(names);
}

VipsImage *fields_copy(VipsImage *from) {
  VipsImage *fields = NULL;
  if (vips_black(&fields, 1, 1, NULL) != 0)
    return NULL;
  fields_take(from, fields, FALSE);
  return fields;
}

void jpeg_comments_set(VipsImage *fields, const std::vector<std::string> &comments) {
  for (size_t i = 0; i < comments.size(); i++) {
    std::string field = "jpeg-comment-" + std::to_string(i);
    vips_image_set_string(fields, field.c_str(), comments[i].c_str());
  }
}

std::vector<std::string> jpeg_comments_of(const ImageMeta *meta) {
  std::vector<std::string> comments;
  VipsImage *fields = fields_of(meta);
  for (gint i = 0; fields; i++) {
    std::string field = "jpeg-comment-" + std::to_string(i);
    const char *value = NULL;
    if (!vips_image_get_typeof(fields, field.c_str()) ||
        vips_image_get_string(fields, field.c_str(), &value) != 0)
      break;
    comments.push_back(value);
  }
  return comments;
}

/* What the metadata holds, as holds_* flags. */
gint meta_kinds(const ImageMeta *meta) {
  if (!meta->fields)
    return 0;
  gint kinds = 0;
  VipsImage *fields = fields_of(meta);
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

gboolean blob_field(VipsImage *fields, const char *name, const void **data, size_t *length) {
  return fields && vips_image_get_typeof(fields, name) &&
         vips_image_get_blob(fields, name, data, length) == 0;
}

/* Whether a field goes into a format that holds these kinds: a saver
 * would write some blobs where they do not belong (the IPTC of a JPEG,
 * which lives in a Photoshop block, as a TIFF's raw IPTC tag). */
gboolean field_fits(const char *name, gint holds) {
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
  /* The EXIF block as libvips's loader parsed it: a saver makes a block
   * of its own from these where it is given none. */
  if (g_str_has_prefix(name, "exif-"))
    return (holds & holds_exif) != 0;
  return field_is_carried(name);
}
