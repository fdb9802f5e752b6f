/* The metadata fields an image carries, as a record of our own: each a
 * name and a small typed value, in the order they were set, named as
 * libvips names them so that the readers and writers of every format (ours
 * and libvips's, through its module) agree on what each one is. Nothing
 * here needs libvips. */
#ifndef TONEJOLT_HOST_IMAGE_METADATA_FIELDS_H
#define TONEJOLT_HOST_IMAGE_METADATA_FIELDS_H

#include <stddef.h>

#include <string>
#include <vector>

#include <glib.h>

#include "host/image/metadata/meta_bytes.h"

/* The blocks and facts every loader and saver knows, by libvips's names. */
#define FIELD_EXIF "exif-data"
#define FIELD_ICC "icc-profile-data"
#define FIELD_XMP "xmp-data"
#define FIELD_IPTC "iptc-data"
#define FIELD_ORIENTATION "orientation"

typedef enum {
  FIELD_INT,
  FIELD_DOUBLE,
  FIELD_STRING,
  FIELD_BYTES,
  FIELD_INTS,   /* an array of ints (a GIF's delays) */
  FIELD_DOUBLES /* an array of doubles (a background) */
} FieldKind;

typedef struct {
  std::string name;
  FieldKind kind;
  int number;                 /* FIELD_INT */
  double real;                /* FIELD_DOUBLE */
  std::string data;           /* FIELD_STRING's text, FIELD_BYTES's bytes */
  std::vector<double> values; /* FIELD_INTS's and FIELD_DOUBLES's */
} Field;

/* The metadata: the named fields, EXIF, ICC, XMP, IPTC, text..., as every
 * saver finds them, and a JPEG input's own segments as they were. */
struct ImageFields {
  std::vector<Field> list; /* in the order set */
  MetaBytes *bytes;        /* owned; NULL for an input other than JPEG */
  /* A file's header as libvips's loader would read it (a one-pixel PNG of
   * a PNG input's eXIf and pHYs; a JPEG's markers up to its first scan),
   * whose reading by libvips (the exif-ifdN-... fields its savers rebuild
   * EXIF from, and the others ours make no use of) waits until a libvips
   * saver is given the fields; "" for none. */
  std::string header;
};

/* A record with no fields (delete it with fields_free). Can't fail. */
ImageFields *fields_new(void);
/* Lets go of fields and its bytes; NULL is nothing. */
void fields_free(ImageFields *fields);
/* A new record holding a copy of from's carried fields (not its bytes);
 * NULL for a NULL from. */
ImageFields *fields_dup(const ImageFields *from);

/* The field name of fields; NULL when fields is NULL or has none. */
const Field *field_get(const ImageFields *fields, const char *name);
/* Puts field into fields, in place of one of the same name, which it
 * follows every other field as libvips's would. */
void field_put(ImageFields *fields, const Field &field);
void field_set_int(ImageFields *fields, const char *name, int value);
void field_set_string(ImageFields *fields, const char *name, const std::string &text);
void field_set_bytes(ImageFields *fields, const char *name, const void *data, size_t length);
void field_remove(ImageFields *fields, const char *name);

/* The int, string or bytes field name, if fields has one of that kind. */
gboolean field_int(const ImageFields *fields, const char *name, int *value);
gboolean field_string(const ImageFields *fields, const char *name, const char **text);
gboolean blob_field(const ImageFields *fields, const char *name, const void **data, size_t *length);

#endif
