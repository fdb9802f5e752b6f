/* The metadata record (fields.h): fields set, replaced, found and copied,
 * as libvips's own image fields behave, so that what a file read by our
 * codecs carries is what one read by libvips would; and which fields are
 * worth carrying at all. */
#include <string.h>

#include "host/image/metadata/metadata.h"

/* The input's own bytes of its metadata, which the fields own. */
MetaBytes *meta_bytes_new(void) {
  return new MetaBytes();
}

void meta_bytes_free(MetaBytes *bytes) {
  delete bytes;
}

ImageFields *fields_new(void) {
  ImageFields *fields = new ImageFields();
  fields->bytes = NULL;
  return fields;
}

void fields_free(ImageFields *fields) {
  if (!fields)
    return;
  meta_bytes_free(fields->bytes);
  delete fields;
}

ImageFields *fields_dup(const ImageFields *from) {
  if (!from)
    return NULL;
  ImageFields *fields = fields_new();
  for (const Field &field : from->list)
    if (field_is_carried(field.name.c_str()))
      fields->list.push_back(field);
  fields->header = from->header;
  return fields;
}

const Field *field_get(const ImageFields *fields, const char *name) {
  if (!fields)
    return NULL;
  for (const Field &field : fields->list)
    if (field.name == name)
      return &field;
  return NULL;
}

void field_remove(ImageFields *fields, const char *name) {
  for (size_t i = 0; i < fields->list.size(); i++)
    if (fields->list[i].name == name) {
      fields->list.erase(fields->list.begin() + (long)i);
      return;
    }
}

void field_put(ImageFields *fields, const Field &field) {
  field_remove(fields, field.name.c_str());
  fields->list.push_back(field);
}

/* A field of the kind, its value still to give. */
static Field field_named(const char *name, FieldKind kind) {
  Field field = {};
  field.name = name;
  field.kind = kind;
  return field;
}

void field_set_int(ImageFields *fields, const char *name, int value) {
  Field field = field_named(name, FIELD_INT);
  field.number = value;
  field_put(fields, field);
}

void field_set_string(ImageFields *fields, const char *name, const std::string &text) {
  Field field = field_named(name, FIELD_STRING);
  field.data = text;
  field_put(fields, field);
}

void field_set_bytes(ImageFields *fields, const char *name, const void *data, size_t length) {
  Field field = field_named(name, FIELD_BYTES);
  field.data.assign((const char *)data, length);
  field_put(fields, field);
}

/* The field name of fields if it is of kind. */
static const Field *field_of_kind(const ImageFields *fields, const char *name, FieldKind kind) {
  const Field *field = field_get(fields, name);
  return field && field->kind == kind ? field : NULL;
}

gboolean field_int(const ImageFields *fields, const char *name, int *value) {
  const Field *field = field_of_kind(fields, name, FIELD_INT);
  if (field)
    *value = field->number;
  return field != NULL;
}

gboolean field_string(const ImageFields *fields, const char *name, const char **text) {
  const Field *field = field_of_kind(fields, name, FIELD_STRING);
  if (field)
    *text = field->data.c_str();
  return field != NULL;
}

gboolean blob_field(const ImageFields *fields, const char *name, const void **data,
                    size_t *length) {
  const Field *field = field_of_kind(fields, name, FIELD_BYTES);
  if (field) {
    *data = field->data.data();
    *length = field->data.size();
  }
  return field != NULL;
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
