/* A TIFF of pages of different sizes, which libvips writes only as one
 * roll of equal pages: each page its own directory, written by libtiff,
 * with its resolution, orientation, ICC profile and XMP. */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <tiffio.h>

#include "host/image/files/files.h"

/* The page's metadata as its directory's tags, unless strip. */
static void page_tags(TIFF *tiff, const HostImage *page, gboolean strip) {
  const ImageMeta *meta = &page->meta;
  gboolean known = !strip && meta->xres > 0 && meta->yres > 0;
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, known ? meta->xres * 10 : 72.0 / 2.54);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, known ? meta->yres * 10 : 72.0 / 2.54);
  const ImageFields *fields = meta->fields;
  if (strip || !fields)
    return;
  const void *data = NULL;
  size_t length = 0;
  if (blob_field(fields, FIELD_ICC, &data, &length))
    TIFFSetField(tiff, TIFFTAG_ICCPROFILE, (uint32_t)length, data);
  if (blob_field(fields, FIELD_XMP, &data, &length))
    TIFFSetField(tiff, TIFFTAG_XMLPACKET, (uint32_t)length, data);
  int orientation = 1;
  if (field_int(fields, FIELD_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, (uint16_t)orientation);
}

/* One page as the directory number of count. */
static gboolean page_write(TIFF *tiff, const HostImage *page, gint number, gint count,
                           gboolean strip) {
  gboolean alpha = page->bpp == 2 || page->bpp == 4;
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tiff, TIFFTAG_PAGENUMBER, (uint16_t)number, (uint16_t)count);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, (uint32_t)page->width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, (uint32_t)page->height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, (uint16_t)8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, (uint16_t)page->bpp);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
               page->bpp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  if (alpha) {
    uint16_t extra[] = { EXTRASAMPLE_UNASSALPHA };
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, (uint16_t)1, extra);
  }
  page_tags(tiff, page, strip);
  size_t stride = (size_t)page->width * page->bpp;
  for (gint y = 0; y < page->height; y++)
    if (TIFFWriteScanline(tiff, page->pixels + stride * y, (uint32_t)y, 0) < 0)
      return FALSE;
  return TIFFWriteDirectory(tiff) == 1;
}

/* libtiff's messages would go to stderr: the first error is kept instead. */
static std::string tiff_error;

static void tiff_error_keep(const char *module, const char *format, va_list args) {
  if (!tiff_error.empty())
    return;
  gchar *text = g_strdup_vprintf(format, args);
  tiff_error = std::string(module ? module : "libtiff") + ": " + text;
  g_free(text);
}

/* The whole file into memory it can seek in (standard output may be a
 * pipe), then onto fd. */
static gboolean pages_write_fd(int fd, const HostPages *pages, gboolean strip, std::string *error) {
  /* TIFFClose closes the descriptor it was given: it gets one of its own. */
  int memory = memfd_create("tonejolt-tiff", MFD_CLOEXEC);
  int lent = memory >= 0 ? fcntl(memory, F_DUPFD_CLOEXEC, 3) : -1;
  TIFF *tiff = lent >= 0 ? TIFFFdOpen(lent, "tonejolt.tif", "w") : NULL;
  if (lent >= 0 && !tiff)
    close(lent);
  tiff_error.clear();
  TIFFErrorHandler before = TIFFSetErrorHandler(tiff_error_keep);
  gboolean ok = tiff != NULL;
  gint count = (gint)pages->pages.size();
  for (gint i = 0; ok && i < count; i++)
    ok = page_write(tiff, &pages->pages[i], i, count, strip);
  if (tiff)
    TIFFClose(tiff);
  TIFFSetErrorHandler(before);
  off_t size = ok ? lseek(memory, 0, SEEK_END) : -1;
  void *bytes = size > 0 ? mmap(NULL, (size_t)size, PROT_READ, MAP_SHARED, memory, 0) : MAP_FAILED;
  ok = bytes != MAP_FAILED;
  if (!ok)
    *error = tiff_error.empty() ? std::string(g_strerror(errno)) : tiff_error;
  else if (!(ok = write_all(fd, bytes, (size_t)size)))
    *error = g_strerror(errno);
  if (bytes != MAP_FAILED)
    munmap(bytes, (size_t)size);
  if (memory >= 0)
    close(memory);
  return ok;
}

typedef struct {
  const HostPages *pages;
  gboolean strip;
} PagesJob;

static gboolean pages_job_write(int fd, void *data, std::string *error) {
  const PagesJob *job = (const PagesJob *)data;
  return pages_write_fd(fd, job->pages, job->strip, error);
}

gboolean tiff_pages_save(const OutputName &name, const HostPages *pages, const SaveOptions *options,
                         std::string *error) {
  PagesJob job = { pages, save_options_folded(options, name).strip };
  return output_replace(name, pages_job_write, &job, error);
}
