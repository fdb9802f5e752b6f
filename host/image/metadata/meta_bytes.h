/* The metadata an image carries as the input file's own bytes: a JPEG's
 * application and comment segments in their order, the images its MPF
 * directory points at, and the blocks put back into a written file's bytes
 * where libvips would rebuild them (its savers run EXIF through libexif,
 * which loses maker notes and tags outside their standard IFD). */
#ifndef TONEJOLT_HOST_IMAGE_METADATA_META_BYTES_H
#define TONEJOLT_HOST_IMAGE_METADATA_META_BYTES_H

#include <stddef.h>

#include <string>
#include <vector>

#include <glib.h>

#include "host/image/image.h"

/* An APPn or COM segment as the input held it. */
typedef struct {
  guchar marker;    /* 0xe0 + n for APPn, 0xfe for COM */
  std::string data; /* the payload, after the two length bytes */
} JpegSegment;

/* The input's own bytes beside what libvips's fields hold. */
typedef struct {
  std::vector<JpegSegment> segments;   /* a JPEG input's APPn and COM, in order */
  std::vector<std::string> mpf_images; /* the images after the primary, in the MPF's order */
  gboolean mpf_dropped;                /* an MPF directory that pointed outside the file */
} MetaBytes;

/* The blocks every format with a place for metadata knows. */
typedef enum { BLOCK_EXIF, BLOCK_XMP, BLOCK_ICC, BLOCK_IPTC } MetaBlock;

/* ---- JPEG segments (jpeg_segments.cpp) ---- */

/* Reads a JPEG input's APPn and COM segments, and the images its MPF
 * directory points at, into bytes. Stops quietly where the stream ends
 * early or is not a JPEG (libvips judges the damage). */
void jpeg_segments_read(const guchar *jpeg, size_t length, MetaBytes *bytes);
/* The block of the kind the segments hold, as its own bytes (EXIF from
 * its TIFF header on, XMP without its namespace, IPTC as the Photoshop
 * block); FALSE where they hold none. */
gboolean jpeg_segments_block(const MetaBytes *bytes, MetaBlock kind, std::string *block);
/* What a segment is, named for a notice ("Exif", "JFXX thumbnail", ...). */
const char *jpeg_segment_named(const JpegSegment *segment);
/* The JPEG libvips wrote with no metadata, its metadata spliced after the
 * SOI: meta's segments for a JPEG input, else segments made of its blocks;
 * the MPF images after it with their directory rewritten. Answers FALSE,
 * with a message, for what is not a JPEG stream. */
gboolean jpeg_splice(const ImageMeta *meta, const std::string &written, std::string *out,
                     std::string *error);
/* Whether jpeg_splice needs the whole file rather than its headers alone:
 * an MPF directory, which gives the primary image's size and the offsets
 * of the images after it. Can't fail. */
gboolean jpeg_splice_needs_file(const ImageMeta *meta);

/* ---- Other containers ---- */

/* The WebP libvips wrote with no metadata, rebuilt as an extended file
 * with meta's ICC, EXIF and XMP chunks; FALSE, with a message. */
gboolean webp_splice(const ImageMeta *meta, gboolean alpha, const std::string &written,
                     std::string *out, std::string *error);
/* The TIFF libvips wrote, given meta's EXIF as real Exif, GPS and maker
 * note directories and its IPTC, by exiv2; FALSE, with a message. In the
 * libvips module (vips_module.h). */
gboolean tiff_splice(const ImageMeta *meta, const std::string &written, std::string *out,
                     std::string *error);
/* The HEIF or AVIF libvips wrote, given meta's EXIF as an Exif item of
 * the primary image; FALSE, with a message. */
gboolean heif_splice(const ImageMeta *meta, const std::string &written, std::string *out,
                     std::string *error);

/* ---- The record (meta_bytes.cpp) ---- */

/* Numbers in a file's bytes, big-endian or little. */
static inline guint32 bytes_u16(const guchar *at, gboolean big) {
  return big ? (guint32)at[0] << 8 | at[1] : (guint32)at[1] << 8 | at[0];
}

static inline guint32 bytes_u32(const guchar *at, gboolean big) {
  return big ? bytes_u16(at, TRUE) << 16 | bytes_u16(at + 2, TRUE)
             : bytes_u16(at + 2, FALSE) << 16 | bytes_u16(at, FALSE);
}

static inline void bytes_put_u32(guchar *at, guint32 value, gboolean big) {
  for (int i = 0; i < 4; i++)
    at[big ? 3 - i : i] = (guchar)(value >> (8 * i));
}
/* A new MetaBytes for ImageFields, and its end (fields.cpp, as the fields
 * own it). */
MetaBytes *meta_bytes_new(void);
void meta_bytes_free(MetaBytes *bytes);

/* The block of the kind meta holds, as the input's bytes (EXIF from its
 * TIFF header on); FALSE for none. */
gboolean meta_block(const ImageMeta *meta, MetaBlock kind, std::string *block);
/* The JPEG input's own bytes in meta; NULL for another input. */
const MetaBytes *meta_bytes_of(const ImageMeta *meta);
/* What of meta a format holding these holds_* kinds has no place for,
 * named one by one ("IPTC, MPF images"); "" when it keeps everything. */
std::string meta_lost_named(const ImageMeta *meta, gint holds);
/* Whose the maker note of a TIFF-structured EXIF block is ("the Canon
 * maker note") where its offsets count from the block's TIFF header, not
 * from the note, and cannot be read for sure: moved within a rebuilt
 * block, each of them would point elsewhere. "" for none, and for a note
 * that moves (a TIFF header of its own, offsets from its start, or Canon's
 * with the footer that says where it began, where it is). Can't fail. */
std::string exif_maker_note_fixed(const std::string &exif);
/* exif_maker_note_fixed of meta's EXIF, where a format holding these
 * holds_* kinds rebuilds the block (EXIF without its IFD1); else "". */
std::string meta_maker_note_unmoved(const ImageMeta *meta, gint holds);

/* ---- The splices (splice.cpp) ---- */

/* How a format's metadata gets into the file: by libvips's saver, or put
 * into the bytes libvips wrote without it. */
typedef enum { SPLICE_NONE, SPLICE_JPEG, SPLICE_WEBP, SPLICE_TIFF, SPLICE_HEIF } Splice;

/* The splice for a format, by libvips's suffix (".jpg"). */
Splice splice_for(const char *suffix);
/* Whether libvips writes with strip before the splice, and which holds_*
 * kinds it is still given (those it writes as they are). */
gboolean splice_strips(Splice splice);
gint splice_vips_holds(Splice splice, gint holds);
/* The file libvips wrote, with image's metadata put in; FALSE, with a
 * message. */
gboolean splice_apply(Splice splice, const HostImage *image, const std::string &written,
                      std::string *out, std::string *error);

#endif
