/* The few GLib types the plug-in interface's header names, for the Windows
 * cross build of the entry alone; there is no Windows GLib on this machine.
 * Test code only. */
#ifndef TONEJOLT_TESTS_WINDOWS_GLIB_H
#define TONEJOLT_TESTS_WINDOWS_GLIB_H

#include <stdint.h>

typedef char gchar;
typedef unsigned char guchar;
typedef int gint;
typedef unsigned int guint;
typedef long glong;
typedef unsigned long gulong;
typedef int8_t gint8;
typedef int16_t gint16;
typedef int32_t gint32;
typedef uint32_t guint32;
typedef double gdouble;
typedef void *gpointer;

#endif
