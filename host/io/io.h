/* The host's byte I/O: the one loop that writes a whole buffer, the one
 * read of a whole file or stream, and the one atomic replace of a file that
 * the image save, the store and the registration cache all go through. */
#ifndef TONEJOLT_HOST_IO_IO_H
#define TONEJOLT_HOST_IO_IO_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <glib.h>

/* write_all, the one full write, is the channel's too. */
#include "protocol/wire.h"

/* Sinks for the codecs' writers (png/, jpeg/), which hand their bytes to a
 * callback: into a file through write_all, its write-back to disk started
 * every few megabytes, user an int * (FALSE with errno as write(2) left
 * it), or appended to a std::string * (can't fail). */
gboolean sink_to_fd(void *user, const void *bytes, size_t length);
gboolean sink_to_string(void *user, const void *bytes, size_t length);

/* ---- Whole reads ---- */

/* A file's bytes, all of them, in memory of the host's own: a regular
 * file read whole, or a stream (standard input, a pipe, a device) read to
 * its end. data stays valid until read_all_release. */
typedef struct {
  void *held;         /* a regular file's bytes, in a mapping of no file; or NULL */
  size_t held_length; /* bytes held */
  GByteArray *read;   /* a stream's bytes; or NULL */
  const guchar *data;
  size_t length; /* bytes */
} WholeBytes;

/* How much of a stream read_all takes: a stream cannot be measured before
 * it is read, so a reader that wants only some kinds of bytes says so and
 * the rest is never read. The causes are said after the stream's name. */
typedef struct {
  size_t most;          /* bytes; a longer stream is refused with too_long */
  const char *too_long; /* "holds more than ..." */
  /* Whether a stream's first bytes (stream_head_bytes of them, or all of a
   * shorter one) may begin what the reader reads; NULL takes any. */
  gboolean (*head_fits)(const guchar *head, size_t length);
  const char *head_refused; /* "is not ..." */
} StreamLimits;

enum { stream_head_bytes = 16 };

/* Reads path ("-": standard input) whole into bytes: a regular file at
 * the size it has when opened, anything else that opens (a pipe, <(...),
 * a device) as a stream, within limits. An empty file or stream, a
 * folder, a missing or unreadable file answer FALSE with one line naming
 * it ("x.jpg: No such file or directory", "standard input is empty"), and
 * so does a regular file that another process wrote, truncated or put
 * another file in the place of while it was read ("x.jpg changed while it
 * was read; nothing written"); bytes then holds nothing. */
gboolean read_all(const char *path, const StreamLimits *limits, WholeBytes *bytes,
                  std::string *error);
/* Lets go of what read_all kept; bytes then holds nothing. Can't fail. */
void read_all_release(WholeBytes *bytes);

/* ---- Which file a name is ---- */

/* The refusal of outputs[i] that is the very file (by device and inode,
 * through any name or link) of an input: unless in_place, of any input;
 * with in_place, of an input other than inputs[i], which another file's
 * run may still be reading. "-" and names that do not exist are no file.
 * outputs and inputs pair by index (a single run: one of each). FALSE with
 * one line naming the output, when one is refused. */
gboolean outputs_not_inputs(const std::vector<std::string> &inputs,
                            const std::vector<std::string> &outputs, gboolean in_place,
                            std::string *error);

/* Whether output may be written as cp would write it: an existing file
 * (at the end of its links) that this user may write (root may write a
 * read-only one, as with cp), in a folder where a new file can be made
 * beside it. FALSE with one line naming output and the cause ("o.jpg:
 * Permission denied"). "-" may always be written. */
gboolean output_writable(const char *output, std::string *error);

/* ---- Atomic replace ---- */

/* Writes the new content to fd; FALSE with the cause (one line, without
 * the file's name) in error. */
typedef gboolean (*ContentWriter)(int fd, void *data, std::string *error);
/* The ContentWriter of a text: data is a const std::string *. */
gboolean text_write(int fd, void *data, std::string *error);

/* Replaces the file at path with what write puts in a temporary file in the
 * same folder, synced and put in place in one rename, the folder synced
 * after, so that a reader sees the old file or the new, never half of one.
 * The temporary file is unnamed (O_TMPFILE) where the file system makes
 * such files, so that nothing is left of it however the process ends: a
 * new path is that file linked in under its name, in one step; over an
 * existing one it is linked in under a short name just before the rename.
 * Elsewhere it is named from the start. Its name says whose it is
 * (".tonejolt-PID-" and six characters), and every replace first removes
 * those in its folder that a process now gone left (killed between its
 * link and its rename): this user's only, and never a live process's nor
 * one held open. A path that exists
 * keeps its permission bits (and owner and group where allowed); a new one
 * gets mode less the umask; a symbolic link is written through, its target
 * replaced. A path that exists and that this user may not write is refused
 * (EACCES: "Permission denied"), before the write and again before the
 * rename, as cp refuses it, though the folder would take the rename. On
 * failure answers FALSE with the cause (without path) in error, and nothing
 * is left that was not there. One replace at a time per process, besides
 * one held open by replace_begin. */
gboolean atomic_replace(const char *path, mode_t mode, ContentWriter write, void *data,
                        std::string *error);

/* atomic_replace in steps, for a content written while other work goes
 * on: replace_begin opens the temporary file (*file, the caller's until
 * commit or abandon) or answers FALSE with the cause, as atomic_replace;
 * replace_fd is where the content goes (its offset the writer's); commit
 * syncs it and puts it in place, FALSE with the cause and nothing left;
 * abandon leaves nothing (NULL is nothing). Both free file. A named file
 * held meanwhile is removed by the interrupts as atomic_replace's is,
 * whatever other replaces come and go; one held at a time. */
typedef struct ReplaceFile ReplaceFile;
gboolean replace_begin(const char *path, ReplaceFile **file, std::string *error);
int replace_fd(const ReplaceFile *file);
gboolean replace_commit(ReplaceFile *file, mode_t mode, std::string *error);
void replace_abandon(ReplaceFile *file);

/* Makes SIGINT, SIGTERM and SIGHUP, at any point of an atomic_replace,
 * remove its temporary file (while it has a name) before the process ends
 * by the signal; signals already ignored stay ignored. Call once, in a
 * process that ends on them. */
void atomic_replace_interrupts_install(void);

/* Removes the named temporary file of a replace under way, as an
 * interrupt does, for a process about to end at once. Async-signal-safe. */
void atomic_replace_remove_now(void);

/* Makes every later atomic_replace write a named temporary file, as on a
 * file system without unnamed ones: the tests' way to that path. */
void atomic_replace_named_only(gboolean named_only);

/* The temporary files' names (temporary_names.cpp), for atomic_replace: a
 * new one for a file in folder, of this process; a temporary file's fd
 * marked as held while it lives (locked), which tells a live writer in
 * another PID namespace; and the removal of such files in folder whose
 * process is gone. None can fail. */
std::string temporary_name(const std::string &folder);
void temporary_hold(int fd);
void temporary_leftovers_remove(const std::string &folder);

/* ---- Companions ---- */

/* The folders the host's companion files (the plug-in, the two modules)
 * are looked for in, in order: beside the running executable, the libexec
 * folder relative to it, and the libexec it was built for. argv0 stands for
 * the executable where the system cannot say which it is. Can't fail. */
std::vector<std::string> companion_folders(const char *argv0);

/* The companion file of name in the first of those folders that has it;
 * in the first folder where none does. */
std::string companion_file(const char *argv0, const char *name);

/* ---- Shared memory and cores (shared_memory.cpp) ---- */

/* The processors this process may run on (GLib counts every one the
 * machine has, even for a process kept to one of them by taskset or a
 * container's cpuset). */
gint host_cores_usable(void);
/* A batch's file runs beside runs - 1 others, each on its share of the
 * cores: call before any worker starts. Can't fail. */
void host_cores_shared_by(gint runs);
/* The threads worth starting for work that spreads over cores: those
 * usable, or a batch's file's share of them; at least one. Where every
 * core already has a file, more threads only contend for it. */
gint host_workers(void);
/* Every processor the machine has: what a PNG we write is cut into pieces
 * for, so that its bytes stay the same under taskset or a container's
 * cpuset, where the cores usable are fewer. */
gint host_cores_machine(void);

/* Makes shared memory of bytes (at least one), zeroed, mapped at *at;
 * answers its descriptor (never 0 to 2), or -1 with errno set. */
gint shared_memory_new(const char *name, size_t bytes, void **at);

/* Makes a memory of name, empty, for the next shared_memory_new of that
 * name to size and map: a process started before the size is known
 * inherits it. Answers its descriptor, or -1 (then shared_memory_new makes
 * its own). At most four are held at once. */
gint shared_memory_reserve(const char *name);

/* Closes the reserved memories that no shared_memory_new took. */
void shared_memory_unreserve(void);

/* Waits until every shared memory made so far has all its pages. */
void shared_memory_settle(void);

#endif
