/* What the image folder's libvips side shares among its files: libvips's
 * failures in words, and the metadata record to and from libvips's image
 * fields. Only files that call libvips include it. */
#ifndef TONEJOLT_HOST_IMAGE_VIPS_PRIVATE_H
#define TONEJOLT_HOST_IMAGE_VIPS_PRIVATE_H

#include <string>

#include <vips/vips.h>

#include "host/image/image_private.h"

/* libvips's error buffer as one line, the cause in words a user reads:
 * a failed system call's error, else the messages without the names of
 * the layers that said them or their quotes. Clears the buffer. */
std::string vips_failure(void);

/* Takes the carried fields of from into to, blobs as copies of their
 * bytes; with only_new, only the fields to does not have yet. */
void fields_from_vips(VipsImage *from, ImageFields *to, gboolean only_new);
/* Sets on to every field of from that goes into a format holding holds
 * (field_fits). */
void fields_to_vips(const ImageFields *from, VipsImage *to, gint holds);

#endif
