/* What the libvips module's files share: libvips's failures in words, the
 * metadata record to and from libvips's image fields, and the calls the
 * module answers. Only the module's files include it: they alone see
 * libvips. */
#ifndef TONEJOLT_HOST_IMAGE_VIPS_VIPS_PRIVATE_H
#define TONEJOLT_HOST_IMAGE_VIPS_VIPS_PRIVATE_H

#include <string>

#include <vips/vips.h>

#include "host/image/files/files.h"

/* libvips's error buffer as one line, the cause in words a user reads:
 * a failed system call's error, else the messages without the names of
 * the layers that said them or their quotes. Clears the buffer. */
std::string vips_failure(void);
/* vips_failure's cause for a file whose data stops short. */
extern const char vips_ends_early[];

/* Takes the carried fields of from into to, blobs as copies of their
 * bytes; with only_new, only the fields to does not have yet. */
void fields_from_vips(VipsImage *from, ImageFields *to, gboolean only_new);
/* Sets on to every field of from that goes into a format holding holds
 * (field_fits). */
void fields_to_vips(const ImageFields *from, VipsImage *to, gint holds);

/* The module's calls (vips_module.h), each as its entry in VipsCalls says. */
LoadResult vips_load_open(const WholeBytes *input, gint page, const LoadOptions *options,
                          HostImage *image, ImageRows *rows, gint *count, std::string *why,
                          std::string *notice);
gboolean vips_rows_read(ImageRows *rows, ImageRowsFn rows_done, void *user, std::string *cause);
void vips_rows_drop(ImageRows *rows);
gboolean vips_header_fields(const std::string &file, ImageFields *fields, double *xres,
                            double *yres);
gboolean vips_write_fd(int fd, const HostImage *image, const OutputFormat *format,
                       const OutputName *name, const SaveOptions *options, std::string *error);
gboolean vips_alpha_off_copy(const HostImage *image, const SaveOptions *options, HostImage *flat);
gboolean vips_turn(const HostImage *from, gint orientation, void **pixels, gint *width,
                   gint *height, std::string *error);
gboolean vips_options_valid(const OutputFormat *format, const OutputName &name, std::string *error);

#endif
