/* The codecs room's face: our own PNG and JPEG codecs (png/, jpeg/)
 * behind the host's images, a file for each format and direction. */
#ifndef TONEJOLT_HOST_IMAGE_CODECS_CODECS_H
#define TONEJOLT_HOST_IMAGE_CODECS_CODECS_H

#include <string>

#include "host/image/image_private.h"
#include "host/image/metadata/metadata.h"

struct PngStripSet;
struct JpegStripSet;

/* ---- A JPEG's header by our own code (jpeg_read.cpp) ---- */

/* image_load_open's header phase for a JPEG without libvips: LOAD_LOADED,
 * with image allocated, its metadata as libvips's loader would have made
 * it and rows told to have our reader decode it; LOAD_LEFT_TO_LIBVIPS for
 * a file whose header (or a reading of it by our reader) is not plain
 * enough to be sure of agreeing with libvips; LOAD_REFUSED with the
 * refusal in why (too large, damaged by its size, over the memory). */
LoadResult jpeg_header_load(const WholeBytes *input, const LoadOptions *options, HostImage *image,
                            ImageRows *rows, std::string *why, std::string *notice);

/* ---- Our own PNG codec (png_read.cpp, png_write.cpp) ---- */

/* Decodes a PNG file by our own reader into image, all but the last step:
 * LOAD_LOADED, with image allocated and its metadata filled in, rows told
 * what png_rows_read needs (the rows already decoded where damage is
 * accepted, so that libvips may still take a file ours refuses);
 * LOAD_LEFT_TO_LIBVIPS for a file it does not decode (and a damaged one,
 * when damage is accepted: libvips reads what it can); LOAD_REFUSED with
 * the reason in why. Our PNG codec's own results stay behind this call. */
LoadResult png_load(const WholeBytes *input, const LoadOptions *options, HostImage *image,
                    ImageRows *rows, std::string *why);
/* The rows png_load left, inflated and unfiltered into the pixels top to
 * bottom, rows_done told as they are final, and the memory past them given
 * back. FALSE with the reason in why: what the inflate finds refused as the
 * header phase refused it before the rows were streamed. */
gboolean png_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *why);
/* How our PNG writer deflates and filters: its own way (level -1, filter
 * 0), or zlib at level (0 to 9) and filter a PngFilterRule, as OUTPUT's
 * [compression=] and [filter=] ask. */
typedef struct {
  gint level;
  gint filter;
} PngAsked;

/* Writes image as PNG to fd, deflated as asked (NULL: the writer's own
 * way), its metadata too unless strip; FALSE with a one-line cause. */
gboolean png_write_fd(int fd, const HostImage *image, gboolean strip, const PngAsked *asked,
                      std::string *error);
/* png_write_fd in two halves: the pieces of image planned, its metadata
 * made (NULL with a one-line cause where the writer refuses it), then the
 * pieces not yet encoded made from image's pixels and the file written. */
PngStripSet *png_strips_for(const HostImage *image, gboolean strip, const PngAsked *asked,
                            std::string *error);
gboolean png_strips_write_fd(int fd, PngStripSet *set, const HostImage *image, std::string *error);

/* ---- Our own JPEG codec (jpeg_read.cpp, jpeg_write.cpp) ---- */

/* Whether our reader decodes input into image as allocated: a JPEG it
 * takes whose decoded samples are exactly the drawable's pixels (its
 * size, and 1 channel for grey, 3 for YCbCr and RGB). Can't fail. */
gboolean jpeg_reader_takes(const WholeBytes *input, const HostImage *image);
/* Decodes the JPEG file rows names into its pixels (allocated for it: no
 * copy is made), on every core where restart markers allow, rows_done
 * told as rows become final (it may be NULL); damage is taken as
 * rows->accept_damaged says. FALSE with libjpeg's words for what it found
 * in why. */
gboolean jpeg_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *why);

/* Whether our writer takes image as it is: grey or RGB, without alpha,
 * at most 65535 pixels a side. */
gboolean jpeg_writer_takes(const HostImage *image);
/* How a JPEG is written: with the input JPEG's own tables where
 * input_tables and its meta kept them, else the standard ones scaled to
 * quality (1 to 100); its chroma sampled as the input's where
 * input_sampling and its meta kept it, else at 4:2:0 where subsample and
 * 4:4:4 where not. */
typedef struct {
  gint quality;
  gboolean subsample;
  gboolean input_tables;
  gboolean input_sampling;
} JpegAsked;

/* Writes image as a baseline JPEG to fd, as asked, its metadata spliced
 * in unless strip. FALSE with a one-line cause. */
gboolean jpeg_write_fd(int fd, const HostImage *image, const JpegAsked *asked, gboolean strip,
                       std::string *error);
/* jpeg_write_fd in two halves, as png_strips_for and png_strips_write_fd. */
JpegStripSet *jpeg_strips_for(const HostImage *image, const JpegAsked *asked, std::string *error);
gboolean jpeg_strips_write_fd(int fd, JpegStripSet *set, const HostImage *image, gboolean strip,
                              std::string *error);

#endif
