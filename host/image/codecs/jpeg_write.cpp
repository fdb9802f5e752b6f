/* The bridge between the host's images and our own JPEG codec (jpeg/):
 * files read straight into the drawable's shared memory, on every core
 * where restart markers allow, and grey and RGB images encoded in strips
 * on every core, the input's metadata spliced after SOI as for libvips's
 * JPEG. Every call into jpeg/ is here; a file may be made strip by strip
 * while its pixels still come. */
#include <errno.h>
#include <string.h>

#include "host/image/codecs/codecs.h"
#include "jpeg/jpeg.h"

gboolean jpeg_writer_takes(const HostImage *image) {
  return (image->bpp == 1 || image->bpp == 3) && image->width <= 65535 && image->height <= 65535;
}

JpegStripSet *jpeg_strips_for(const HostImage *image, const JpegAsked *asked, std::string *error) {
  const JpegKept *kept = &image->meta.jpeg_kept;
  JpegImageDesc desc = {};
  desc.width = image->width;
  desc.height = image->height;
  desc.channels = image->bpp;
  desc.rowstride = (size_t)image->width * image->bpp;
  desc.quality = asked->quality;
  /* The input's own sampling where baseline takes it; else 4:2:0 for any
   * kind of subsampling, as libvips would write it. */
  gboolean input_sampling = asked->input_sampling && kept->sampling_kept;
  desc.h_sampling = input_sampling ? kept->h_sampling : asked->subsample ? 2 : 1;
  desc.v_sampling = input_sampling ? kept->v_sampling : asked->subsample ? 2 : 1;
  /* The input's tables fit only the components they were made for: a
   * grey JPEG read as RGB is written at its quality instead. */
  desc.has_tables = asked->input_tables && kept->tables_kept && kept->components == image->bpp;
  if (desc.has_tables)
    memcpy(desc.tables, kept->tables, sizeof(desc.tables));
  JpegStripSet *set = NULL;
  jpeg_strips_begin(&desc, &set, error);
  return set;
}

/* Where a file goes once its headers are spliced: the writer hands them
 * over alone, first, so that they take the input's segments, and every
 * byte after them goes straight to the file, with no copy of the file in
 * memory. */
typedef struct {
  int fd;
  const HostImage *image;
  gboolean headers_done;
  std::string *error; /* set when the splice refused the headers */
  int write_errno;    /* the file's write failure; 0 for none */
} SplicingSink;

static gboolean splicing_sink(void *user, const void *bytes, size_t length) {
  SplicingSink *sink = (SplicingSink *)user;
  gboolean written;
  if (sink->headers_done) {
    written = sink_to_fd(&sink->fd, bytes, length);
  } else {
    sink->headers_done = TRUE;
    std::string headers((const char *)bytes, length), spliced;
    if (!splice_apply(SPLICE_JPEG, sink->image, headers, &spliced, sink->error))
      return FALSE;
    written = sink_to_fd(&sink->fd, spliced.data(), spliced.size());
  }
  if (!written)
    sink->write_errno = errno;
  return written;
}

gboolean jpeg_strips_write_fd(int fd, JpegStripSet *set, const HostImage *image, gboolean strip,
                              std::string *error) {
  size_t stride = (size_t)image->width * image->bpp;
  if (strip || !jpeg_splice_needs_file(&image->meta)) {
    std::string refused;
    SplicingSink sink = { fd, image, strip, &refused, 0 };
    if (jpeg_strips_finish(set, image->pixels, stride, host_workers(), splicing_sink, &sink,
                           error) == JPEG_OK)
      return TRUE;
    /* The file's own failure in its own words, as every save says it. */
    if (!refused.empty())
      *error = refused;
    else if (sink.write_errno)
      *error = g_strerror(sink.write_errno);
    return FALSE;
  }
  std::string written, spliced;
  /* Room for a photograph's file at once: grown by doubling, its copies
   * and fresh pages cost more than the encoding of the strips left. Pages
   * never written cost nothing. */
  written.reserve((size_t)image->width * image->height * image->bpp / 2);
  if (jpeg_strips_finish(set, image->pixels, stride, host_workers(), sink_to_string, &written,
                         error) != JPEG_OK ||
      !splice_apply(SPLICE_JPEG, image, written, &spliced, error))
    return FALSE;
  if (!write_all(fd, spliced.data(), spliced.size())) {
    *error = g_strerror(errno);
    return FALSE;
  }
  return TRUE;
}

gboolean jpeg_write_fd(int fd, const HostImage *image, const JpegAsked *asked, gboolean strip,
                       std::string *error) {
  JpegStripSet *set = jpeg_strips_for(image, asked, error);
  gboolean written = set && jpeg_strips_write_fd(fd, set, image, strip, error);
  jpeg_strips_free(set);
  return written;
}

gboolean jpeg_strips_put_fd(int fd, JpegStripSet *set, gint piece, const HostImage *image,
                            gboolean strip, std::string *error) {
  std::string refused;
  SplicingSink sink = { fd, image, strip || piece > 0, &refused, 0 };
  if (jpeg_strips_put(set, piece, splicing_sink, &sink, error) == JPEG_OK)
    return TRUE;
  if (!refused.empty())
    *error = refused;
  return FALSE;
}
