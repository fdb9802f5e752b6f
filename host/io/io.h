/* The host's byte I/O: the one loop that writes a whole buffer, the one
 * read of a whole file or stream, and the one atomic replace of a file that
 * the image save, the store and the registration cache all go through. */
#ifndef TONEJOLT_HOST_IO_IO_H
#define TONEJOLT_HOST_IO_IO_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include <glib.h>

/* write_all, the one full write, is the channel's too. */
#include "protocol/wire.h"

/* ---- Whole reads ---- */

/* A file's bytes, all of them: standard input read to its end, or a file
 * mapped. data stays valid until read_all_release. */
typedef struct {
  GMappedFile *mapped; /* a file's; or NULL */
  GByteArray *read;    /* standard input's; or NULL */
  const guchar *data;
  size_t length; /* bytes */
} WholeBytes;

/* Reads path ("-": standard input) whole into bytes. Standard input longer
 * than most bytes is refused with too_long as the message; a folder, a file
 * that can't be mapped or a failed read answer FALSE with a one-line
 * message naming the file. bytes then holds nothing. */
gboolean read_all(const char *path, size_t most, const char *too_long, WholeBytes *bytes,
                  std::string *error);
/* Lets go of what read_all kept; bytes then holds nothing. Can't fail. */
void read_all_release(WholeBytes *bytes);

/* ---- Atomic replace ---- */

/* Writes the new content to fd; FALSE with the cause (one line, without
 * the file's name) in error. */
typedef gboolean (*ContentWriter)(int fd, void *data, std::string *error);
/* The ContentWriter of a text: data is a const std::string *. */
gboolean text_write(int fd, void *data, std::string *error);

/* Replaces the file at path with what write puts in a temporary file in the
 * same folder, synced and renamed over path, so that a reader sees the old
 * file or the new, never half of one. A path that exists keeps its
 * permission bits (and owner and group where allowed); a new one gets mode
 * less the umask; a symbolic link is written through, its target replaced.
 * On failure answers FALSE with the cause (without path) in error, and
 * nothing is left that was not there. One replace at a time per process. */
gboolean atomic_replace(const char *path, mode_t mode, ContentWriter write, void *data,
                        std::string *error);

/* Makes SIGINT, SIGTERM and SIGHUP, at any point of an atomic_replace,
 * remove its temporary file before the process ends by the signal; signals
 * already ignored stay ignored. Call once, in a process that ends on them. */
void atomic_replace_interrupts_install(void);

#endif
