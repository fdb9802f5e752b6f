/* Images in memory: the record, its pixels in the shared memory that a
 * plug-in maps (io/shared_memory.cpp), and the rows a reader lends them. */
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host/image/metadata/metadata.h"
#include "host/report/report.h"

// Keeps an image as a record whose pixels are a mapping of a shared memory descriptor. image_alloc
// sets the size and bytes per pixel, and image_bytes works out the mapping's length from them.
// image_free computes that length again to unmap, so those fields must not change while the pixels
// are held.
gint image_type_bpp(ImageType type) {
  switch (type) {
  case IMAGE_RGB: return 3;
  case IMAGE_RGBA: return 4;
  case IMAGE_GRAY: return 1;
  case IMAGE_GRAYA: return 2;
  case IMAGE_INDEXED: return 1;
  case IMAGE_INDEXEDA: return 2;
  }
  return 0;
}

const char *image_type_name(ImageType type) {
  switch (type) {
  case IMAGE_RGB: return "RGB";
  case IMAGE_RGBA: return "RGBA";
  case IMAGE_GRAY: return "GRAY";
  case IMAGE_GRAYA: return "GRAYA";
  case IMAGE_INDEXED: return "INDEXED";
  case IMAGE_INDEXEDA: return "INDEXEDA";
  }
  return "?";
}

// Widened before multiplying, since 50000 x 50000 x 4 is more than 32 bits hold. An image without
// pixels still counts one byte, as a mapping cannot have length zero.
size_t image_bytes(const HostImage *image) {
  return MAX((size_t)image->width * (size_t)image->height * (size_t)image->bpp, (size_t)1);
}

gboolean image_alloc(HostImage *image, ImageType type, gint width, gint height,
                     std::string *error) {
  // Whatever the record held is overwritten, not freed: an image in use must go through image_free
  // first.
  memset(image, 0, sizeof(*image));
  image->type = type;
  image->width = width;
  image->height = height;
  image->bpp = image_type_bpp(type);
  memory_image_set(width, height, image->bpp);
  void *pixels = NULL;
  gint fd = shared_memory_new("tonejolt-image", image_bytes(image), &pixels);
  // Descriptor 0 stands for none, as in a zeroed record, so image_free passes over a failed
  // allocation.
  image->fd = MAX(fd, 0);
  image->pixels = (guchar *)pixels;
  if (fd < 0) {
    *error = "an image of " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels does not fit in memory";
    return FALSE;
  }
  return TRUE;
}

void image_free(HostImage *image) {
  /* Only memory being given back waits for the fillers: an empty record
   * is freed at once, as before a drawable is first set. */
  if (image->fd > 0)
    shared_memory_settle();
  // Pixels without a descriptor are not this record's mapping and are left alone.
  if (image->pixels && image->fd > 0)
    munmap(image->pixels, image_bytes(image));
  if (image->fd > 0)
    close(image->fd);
  image_meta_clear(&image->meta);
  // Zeroed so that freeing the record again finds nothing to release.
  memset(image, 0, sizeof(*image));
}

// The copy gets pixels, type and size only; its metadata stays empty.
gboolean image_copy_pixels(const HostImage *from, HostImage *to, std::string *error) {
  if (!image_alloc(to, from->type, from->width, from->height, error))
    return FALSE;
  memcpy(to->pixels, from->pixels, (size_t)from->width * from->height * from->bpp);
  return TRUE;
}

void image_meta_clear(ImageMeta *meta) {
  if (meta->fields) {
    fields_free(meta->fields);
  }
  memset(meta, 0, sizeof(*meta));
}

// Any count other than 1 to 3 is taken as RGBA, and indexed types never come from here.
ImageType type_for_bands(gint bands) {
  switch (bands) {
  case 1: return IMAGE_GRAY;
  case 2: return IMAGE_GRAYA;
  case 3: return IMAGE_RGB;
  default: return IMAGE_RGBA;
  }
}

// The rows borrow the image's pixels and must not be used after image_free.
void rows_lend_pixels(ImageRows *rows, const HostImage *image) {
  rows->pixels = image->pixels;
  rows->width = image->width;
  rows->height = image->height;
  rows->bpp = image->bpp;
}
