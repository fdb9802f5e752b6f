/* The one way the host replaces a file: a temporary file beside it,
 * unnamed where the file system can, synced, then linked in as a new file
 * or renamed over the old, the folder synced after; a named one is removed
 * again when a signal ends the process half way. The image save, the store
 * and the registration cache use it. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "host/io/io.h"

/* ---- Interrupts while a file is written ----
 * The handler may run on any thread, at any point of a replace. While the
 * temporary file's name is being made or renamed it only notes the signal,
 * which the replace acts on once the step is done; while the name is armed
 * it removes the file; then the process ends by the signal, as shells
 * expect. An unnamed temporary file needs none of it: it has no name to
 * leave behind, except between the two steps of its link and rename over
 * an existing file, which a SIGKILL may part (the next replace into the
 * folder removes what that leaves). */

enum { replace_idle, replace_busy, replace_armed };
static std::atomic<int> replace_state;
static std::atomic<int> replace_deferred;
static char replace_temporary[8192]; /* the armed temporary file */
/* A named file held open across other work (replace_begin), which may do
 * replaces of its own meanwhile: armed apart from them. */
static std::atomic<int> held_armed;
static char replace_held[8192];

void atomic_replace_remove_now(void) {
  if (replace_state.load() == replace_armed)
    unlink(replace_temporary);
  if (held_armed.load())
    unlink(replace_held);
}

static void end_by_signal(int signal_number) {
  atomic_replace_remove_now();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

static void on_interrupt(int signal_number) {
  int saved_errno = errno;
  if (replace_state.load() == replace_busy) {
    replace_deferred.store(signal_number);
    /* The step may have ended between the look and the note. */
    if (replace_state.load() == replace_busy) {
      errno = saved_errno;
      return;
    }
  }
  end_by_signal(signal_number);
}

static void replace_state_enter(int state) {
  replace_state.store(state);
  int pending = replace_deferred.exchange(0);
  if (pending)
    end_by_signal(pending);
}

void atomic_replace_interrupts_install(void) {
  static const int signals[] = { SIGINT, SIGTERM, SIGHUP };
  for (int signal_number : signals) {
    struct sigaction action = {}, before = {};
    sigaction(signal_number, NULL, &before);
    /* A signal ignored by whoever started us (nohup) stays ignored. */
    if (before.sa_handler == SIG_IGN)
      continue;
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, NULL);
  }
}

/* ---- Where the write lands, and whether it may ---- */

/* Where a write to path lands: the file at the end of its symbolic links,
 * so that a link stays a link, or path itself. FALSE with errno ELOOP for
 * links without end. */
static gboolean write_target(const std::string &path, std::string *target) {
  std::string at = path;
  for (gint hops = 0; hops < 40; hops++) {
    gchar *link = g_file_read_link(at.c_str(), NULL);
    if (!link) {
      *target = at;
      return TRUE;
    }
    if (g_path_is_absolute(link)) {
      at = link;
    } else {
      gchar *folder = g_path_get_dirname(at.c_str());
      at = std::string(folder) + "/" + link;
      g_free(folder);
    }
    g_free(link);
  }
  errno = ELOOP;
  return FALSE;
}

static std::string folder_of(const std::string &target) {
  gchar *folder = g_path_get_dirname(target.c_str());
  std::string named = folder;
  g_free(folder);
  return named;
}

/* Whether an existing target is one this user may write, as the kernel
 * would judge an open for writing (AT_EACCESS: root may write a read-only
 * file, as cp does); a missing one may be made. FALSE with the cause. */
static gboolean existing_writable(const std::string &target, std::string *why) {
  struct stat info;
  if (stat(target.c_str(), &info) != 0)
    return TRUE;
  if (S_ISDIR(info.st_mode)) {
    *why = g_strerror(EISDIR);
    return FALSE;
  }
  /* A device or a pipe is written into, not replaced: renamed over, it
   * would be gone for everyone. */
  if (!S_ISREG(info.st_mode)) {
    *why = "is not a regular file";
    return FALSE;
  }
  if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0)
    return TRUE;
  *why = g_strerror(errno);
  return FALSE;
}

/* Whether target may be replaced: written, were it written in place, and
 * a new file made in its folder. FALSE with the cause. */
static gboolean replace_allowed(const std::string &target, std::string *why) {
  if (!existing_writable(target, why))
    return FALSE;
  std::string folder = folder_of(target);
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
    return TRUE;
  *why = "cannot make a file in its folder " + folder + ": " + g_strerror(errno);
  return FALSE;
}

gboolean output_writable(const char *output, std::string *error) {
  if (strcmp(output, "-") == 0)
    return TRUE;
  std::string target, why;
  if (!write_target(output, &target))
    why = g_strerror(errno);
  else if (replace_allowed(target, &why))
    return TRUE;
  *error = std::string(output) + ": " + why;
  return FALSE;
}

/* ---- The temporary file ---- */

/* A replace under way: where it lands, and the temporary file's descriptor
 * and, once it has one, name. */
typedef struct {
  std::string target, folder;
  std::string name; /* "" while the file is unnamed */
  gint fd;
} Temporary;

static gboolean named_only;

void atomic_replace_named_only(gboolean named) {
  named_only = named;
}

/* Names the temporary file, which the step make makes under the name it is
 * given (FALSE with errno), and arms its removal; tries other names while
 * one is taken. FALSE with the cause in error. */
static gboolean temporary_name_take(Temporary *temporary,
                                    gboolean (*make)(Temporary *, const std::string &),
                                    std::string *error) {
  replace_state_enter(replace_busy);
  int failed = EEXIST;
  for (gint tries = 0; tries < 100 && failed == EEXIST; tries++) {
    std::string name = temporary_name(temporary->folder);
    if (name.size() >= sizeof replace_temporary)
      failed = ENAMETOOLONG;
    else if (make(temporary, name))
      failed = 0;
    else
      failed = errno;
    if (!failed) {
      temporary->name = name;
      memcpy(replace_temporary, name.c_str(), name.size() + 1);
    }
  }
  replace_state_enter(failed ? replace_idle : replace_armed);
  if (failed)
    *error = g_strerror(failed);
  return !failed;
}

static gboolean named_make(Temporary *temporary, const std::string &name) {
  temporary->fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (temporary->fd < 0)
    return FALSE;
  temporary_hold(temporary->fd);
  return TRUE;
}

/* The unnamed file linked in under name: through /proc, which any user may
 * do with a file of their own; without /proc, by its descriptor. */
static gboolean unnamed_link(Temporary *temporary, const std::string &name) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", temporary->fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return TRUE;
  return errno == ENOENT && linkat(temporary->fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

/* Opens the temporary file in the folder: unnamed where the file system
 * makes such files, else named. FALSE with the cause in error. */
static gboolean temporary_open(Temporary *temporary, std::string *error) {
  if (!named_only) {
    /* Read and write: some savers read back what they wrote. */
    temporary->fd = open(temporary->folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (temporary->fd >= 0) {
      temporary_hold(temporary->fd);
      return TRUE;
    }
    /* The three ways a kernel or file system says it has no unnamed files. */
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      *error = g_strerror(errno);
      return FALSE;
    }
  }
  return temporary_name_take(temporary, named_make, error);
}

/* The temporary file gets what the file it replaces had: its permission
 * bits, and its owner and group where we may give them; a new file mode
 * less the umask (the temporary file is made private). */
static void permissions_take(int fd, const char *replaced, mode_t mode) {
  struct stat before;
  if (stat(replaced, &before) == 0 && S_ISREG(before.st_mode)) {
    /* Owner first: a change of owner clears some mode bits. */
    if (fchown(fd, before.st_uid, before.st_gid) != 0 &&
        fchown(fd, (uid_t)-1, before.st_gid) != 0) {
      /* Not ours to give: the file is ours, as a new one would be. */
    }
    fchmod(fd, before.st_mode & 0777);
    return;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, mode & ~mask);
}

/* Puts the written temporary file at the target, the folder synced so
 * that it lasts: a new target linked straight in under its name, in one
 * step; else (an existing target, a named temporary file, one made by
 * another process meanwhile, which the link refuses) named, if it is not
 * yet, then renamed over it. FALSE with the cause in why, the temporary
 * file's name removed. */
static gboolean temporary_place(Temporary *temporary, std::string *why) {
  gboolean ok = temporary->name.empty() && unnamed_link(temporary, temporary->target);
  if (!ok) {
    if (temporary->name.empty() && !temporary_name_take(temporary, unnamed_link, why))
      return FALSE;
    replace_state_enter(replace_busy);
    /* The target may have been made read-only while its new content was
     * made: still not ours to replace. */
    ok = existing_writable(temporary->target, why);
    if (ok && rename(temporary->name.c_str(), temporary->target.c_str()) != 0) {
      ok = FALSE;
      *why = g_strerror(errno);
    }
    if (!ok)
      unlink(temporary->name.c_str());
    replace_state_enter(replace_idle);
  }
  if (ok) {
    /* The replace is done whatever the folder's sync answers. */
    int folder = open(temporary->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      fsync(folder);
      close(folder);
    }
  }
  return ok;
}

/* ---- The replace ---- */

struct ReplaceFile {
  Temporary temporary;
  gboolean held; /* named, and armed in the held slot */
};

/* The temporary file for path opened, as atomic_replace opens it; FALSE
 * with the cause. */
static gboolean replace_open(const char *path, ReplaceFile **file, std::string *error) {
  Temporary temporary = {};
  temporary.fd = -1;
  if (!write_target(path, &temporary.target)) {
    *error = g_strerror(errno);
    return FALSE;
  }
  temporary.folder = folder_of(temporary.target);
  if (!replace_allowed(temporary.target, error))
    return FALSE;
  temporary_leftovers_remove(temporary.folder);
  if (!temporary_open(&temporary, error))
    return FALSE;
  *file = new ReplaceFile{ temporary, FALSE };
  return TRUE;
}

gboolean replace_begin(const char *path, ReplaceFile **file, std::string *error) {
  if (!replace_open(path, file, error))
    return FALSE;
  const std::string &name = (*file)->temporary.name;
  if (!name.empty()) {
    /* Armed in both slots for the moment the one is handed to the other. */
    memcpy(replace_held, name.c_str(), name.size() + 1);
    held_armed.store(1);
    (*file)->held = TRUE;
    replace_state_enter(replace_idle);
  }
  return TRUE;
}

/* A held named file armed again as the one replace under way, for its end. */
static void held_end(ReplaceFile *file) {
  const Temporary *temporary = &file->temporary;
  if (!file->held)
    return;
  file->held = FALSE;
  replace_state_enter(replace_busy);
  memcpy(replace_temporary, temporary->name.c_str(), temporary->name.size() + 1);
  held_armed.store(0);
  replace_state_enter(replace_armed);
}

int replace_fd(const ReplaceFile *file) {
  return file->temporary.fd;
}

void replace_abandon(ReplaceFile *file) {
  if (!file)
    return;
  held_end(file);
  if (!file->temporary.name.empty()) {
    replace_state_enter(replace_busy);
    unlink(file->temporary.name.c_str());
  }
  close(file->temporary.fd);
  replace_state_enter(replace_idle);
  delete file;
}

gboolean replace_commit(ReplaceFile *file, mode_t mode, std::string *error) {
  Temporary *temporary = &file->temporary;
  held_end(file);
  permissions_take(temporary->fd, temporary->target.c_str(), mode);
  std::string why;
  gboolean ok = fsync(temporary->fd) == 0;
  if (!ok)
    why = g_strerror(errno);
  /* Linked while still open: an unnamed file closed is gone. */
  if (ok)
    ok = temporary_place(temporary, &why);
  else if (!temporary->name.empty()) {
    replace_state_enter(replace_busy);
    unlink(temporary->name.c_str());
  }
  /* What close could still report, the sync before the rename has. */
  close(temporary->fd);
  replace_state_enter(replace_idle);
  delete file;
  if (!ok)
    *error = why;
  return ok;
}

gboolean atomic_replace(const char *path, mode_t mode, ContentWriter write, void *data,
                        std::string *error) {
  ReplaceFile *file = NULL;
  if (!replace_open(path, &file, error))
    return FALSE;
  if (write(replace_fd(file), data, error))
    return replace_commit(file, mode, error);
  replace_abandon(file);
  return FALSE;
}
