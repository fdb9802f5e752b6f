/* One plain libjpeg-turbo decode with default settings: the reference the
 * JPEG codec's tests hold its files and pixels to. */
#ifndef TONEJOLT_TESTS_JPEG_LIBJPEG_DECODE_H
#define TONEJOLT_TESTS_JPEG_LIBJPEG_DECODE_H

#include <string>
#include <vector>

#include <glib.h>

/* The file's pixels, packed rows, and its size in *width and *height:
 * read on to EOI when to_eoi (every byte of the file judged), else as
 * libvips reads a file, up to the last row. Empty where libjpeg failed, or
 * warned and take_warnings is FALSE. */
std::vector<guchar> libjpeg_decode(const std::string &file, gboolean take_warnings, gboolean to_eoi,
                                   gint *width, gint *height);

#endif
