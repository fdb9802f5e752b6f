/* The metadata room's face for the rest of the image folder: the fields a
 * file's metadata is held as, the file's own bytes of it (fields.h,
 * meta_bytes.h), and the facts of JPEG and EXIF headers read without
 * libvips. */
#ifndef TONEJOLT_HOST_IMAGE_METADATA_METADATA_H
#define TONEJOLT_HOST_IMAGE_METADATA_METADATA_H

#include <string>
#include <vector>

#include "host/image/image_private.h"
#include "host/image/metadata/fields.h"
#include "host/image/metadata/meta_bytes.h"
#include "jpeg/jpeg.h"

/* ---- The metadata (metadata.cpp) ---- */

/* Whether a field is worth carrying: not the header's own, nor one that
 * describes how the input was stored rather than what it shows. */
gboolean field_is_carried(const char *name);
/* An ICC profile trimmed to the length its header gives; one shorter than
 * its header or than a header is dropped, and FALSE says so. */
gboolean icc_profile_fix(ImageFields *fields);
/* An orientation that came without EXIF put into an EXIF block. */
void orientation_as_exif(ImageFields *fields);
/* The JPEG comments, as jpeg-comment-N fields. */
void jpeg_comments_set(ImageFields *fields, const std::vector<std::string> &comments);
std::vector<std::string> jpeg_comments_of(const ImageMeta *meta);

/* What meta holds, as holds_* flags, and those flags named for a notice. */
gint meta_kinds(const ImageMeta *meta);
std::string kinds_named(gint kinds);
/* Whether a field goes into a format that holds these kinds. */
gboolean field_fits(const char *name, gint holds);

/* ---- JPEG facts that libvips does not give (jpeg_facts.cpp) ---- */

typedef struct {
  int tables[4][64]; /* natural order */
  gboolean present[4];
  gboolean wide[4]; /* stored at 16 bits a value */
  std::vector<std::string> comments;
  guchar frame;          /* the SOF marker's second byte (0xc0 baseline); 0 for none seen */
  guint32 width, height; /* as the frame declares them; height 0: given later by DNL */
  gint components;       /* in the frame; sampling kept for the first four */
  guchar sampling[4][2]; /* each component's horizontal and vertical factors */
  guchar table_of[4];    /* each component's quantisation table */
  guchar precision;      /* bits a sample, as the frame declares */
} JpegFacts;

/* Walks the markers before the first scan. Answers FALSE for what is not a
 * JPEG stream; stops quietly where the stream ends early. */
gboolean jpeg_facts_read(const guchar *bytes, size_t length, JpegFacts *facts);
/* The libjpeg quality whose tables are closest to the file's; 0 without. */
gint jpeg_quality_estimate(const JpegFacts *facts);
/* The tables and sampling of facts our writer can write again into *kept;
 * a part it cannot (16-bit or 12-bit tables, chromas on tables of their
 * own, sampling baseline libjpeg does not take) is left not kept. */
void jpeg_kept_of(const JpegFacts *facts, JpegKept *kept);

/* ---- EXIF facts read without libvips (exif_facts.cpp) ---- */

/* What IFD0 of an EXIF block says of how to show the picture. */
typedef struct {
  gboolean has_orientation;
  gint orientation; /* 1 to 8 */
  gboolean has_resolution;
  double xres, yres; /* pixels per millimetre */
} ExifFacts;

/* Reads the orientation and resolution of a TIFF-structured EXIF block
 * (after JPEG's "Exif\0\0" or not) as libvips reads them. FALSE where the
 * block, or those tags in it, are not plain enough to be sure of agreeing
 * with libvips: its reading is then the one to take. */
gboolean exif_facts_read(const guchar *data, size_t length, ExifFacts *facts);

#endif
