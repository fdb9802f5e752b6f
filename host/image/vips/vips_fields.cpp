/* The metadata record (fields.h) to and from a libvips image's fields: what
 * libvips's loaders found taken into our record (a header our own reader
 * read too), and our record given to its savers. Values of a type the
 * record has no kind for are left out. */
#include <string.h>

#include "host/image/vips/vips_private.h"

/* The fields of a file's header as libvips's loader parses them, for a
 * file our own reader read (vips_module.h's header_fields). */
gboolean vips_header_fields(const std::string &file, ImageFields *fields, double *xres,
                            double *yres) {
  VipsImage *parsed = vips_image_new_from_buffer(file.data(), file.size(), "", NULL);
  gboolean read = parsed != NULL;
  if (read) {
    fields_from_vips(parsed, fields, TRUE);
    *xres = vips_image_get_xres(parsed);
    *yres = vips_image_get_yres(parsed);
    g_object_unref(parsed);
  }
  vips_error_clear();
  return read;
}

/* The value of libvips's field as a record field of ours; FALSE for a
 * type we have no kind for. */
static gboolean field_of_value(const char *name, const GValue *value, Field *field) {
  GType type = G_VALUE_TYPE(value);
  *field = Field();
  field->name = name;
  if (type == G_TYPE_INT) {
    field->kind = FIELD_INT;
    field->number = g_value_get_int(value);
  } else if (type == G_TYPE_DOUBLE) {
    field->kind = FIELD_DOUBLE;
    field->real = g_value_get_double(value);
  } else if (type == G_TYPE_STRING || type == VIPS_TYPE_REF_STRING) {
    field->kind = FIELD_STRING;
    const char *text =
        type == G_TYPE_STRING ? g_value_get_string(value) : vips_value_get_ref_string(value, NULL);
    field->data = text ? text : "";
  } else if (type == VIPS_TYPE_BLOB) {
    /* A blob may point into the loader's own memory (libheif's profile
     * does), gone with the loader: the record keeps a copy of its bytes. */
    size_t length = 0;
    const void *data = vips_value_get_blob(value, &length);
    field->kind = FIELD_BYTES;
    field->data.assign((const char *)data, data ? length : 0);
  } else if (type == VIPS_TYPE_ARRAY_INT) {
    int count = 0;
    int *values = vips_value_get_array_int(value, &count);
    field->kind = FIELD_INTS;
    field->values.assign(values, values + count);
  } else if (type == VIPS_TYPE_ARRAY_DOUBLE) {
    int count = 0;
    double *values = vips_value_get_array_double(value, &count);
    field->kind = FIELD_DOUBLES;
    field->values.assign(values, values + count);
  } else {
    return FALSE;
  }
  return TRUE;
}

void fields_from_vips(VipsImage *from, ImageFields *to, gboolean only_new) {
  gchar **names = vips_image_get_fields(from);
  for (gint i = 0; names[i]; i++) {
    if (!field_is_carried(names[i]) || (only_new && field_get(to, names[i])))
      continue;
    GValue value = G_VALUE_INIT;
    Field field;
    if (vips_image_get(from, names[i], &value) != 0)
      continue;
    if (field_of_value(names[i], &value, &field))
      field_put(to, field);
    g_value_unset(&value);
  }
  g_strfreev(names);
}

/* Frees a blob given to libvips: its callbacks take two arguments. */
static int blob_free(void *data, void *) {
  g_free(data);
  return 0;
}

/* Sets field on to as libvips's own loaders would have set it. */
static void field_to_vips(const Field &field, VipsImage *to) {
  const char *name = field.name.c_str();
  switch (field.kind) {
  case FIELD_INT: vips_image_set_int(to, name, field.number); break;
  case FIELD_DOUBLE: vips_image_set_double(to, name, field.real); break;
  case FIELD_STRING: vips_image_set_string(to, name, field.data.c_str()); break;
  case FIELD_BYTES: {
    size_t length = field.data.size();
    vips_image_set_blob(to, name, blob_free, g_memdup2(field.data.data(), MAX(length, (size_t)1)),
                        length);
    break;
  }
  case FIELD_INTS: {
    std::vector<int> values(field.values.begin(), field.values.end());
    vips_image_set_array_int(to, name, values.data(), (int)values.size());
    break;
  }
  case FIELD_DOUBLES: {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, VIPS_TYPE_ARRAY_DOUBLE);
    vips_value_set_array_double(&value, field.values.data(), (int)field.values.size());
    vips_image_set(to, name, &value);
    g_value_unset(&value);
    break;
  }
  }
}

void fields_to_vips(const ImageFields *from, VipsImage *to, gint holds) {
  /* libvips's reading of the header, left until now, adds the fields our
   * own reading did not make. */
  ImageFields read{};
  if (!from->header.empty()) {
    read.list = from->list;
    double xres, yres;
    vips_header_fields(from->header, &read, &xres, &yres);
    from = &read;
  }
  for (const Field &field : from->list)
    if (field_fits(field.name.c_str(), holds))
      field_to_vips(field, to);
}
