/* The one way the host replaces a file: a temporary file beside it, synced,
 * then renamed over it, and removed again when a signal ends the process
 * half way. The image save, the store and the registration cache use it. */
#include <errno.h>
#include <signal.h>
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
 * expect. */

enum { replace_idle, replace_busy, replace_armed };
static std::atomic<int> replace_state;
static std::atomic<int> replace_deferred;
static char replace_temporary[8192]; /* the armed temporary file */

static void end_by_signal(int signal_number) {
  if (replace_state.load() == replace_armed)
    unlink(replace_temporary);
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

/* ---- The replace ---- */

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

/* The temporary file gets what the file it replaces had: its permission
 * bits, and its owner and group where we may give them; a new file mode
 * less the umask (mkstemp makes it private). */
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

/* Makes the temporary file beside target and arms its removal; its
 * descriptor, or -1 with the cause in error. */
static gint temporary_open(const std::string &target, std::string *temporary, std::string *error) {
  gchar *folder = g_path_get_dirname(target.c_str());
  gchar *base = g_path_get_basename(target.c_str());
  *temporary = std::string(folder) + "/." + base + ".XXXXXX";
  g_free(folder);
  g_free(base);
  if (temporary->size() >= sizeof replace_temporary) {
    *error = g_strerror(ENAMETOOLONG);
    return -1;
  }
  replace_state_enter(replace_busy);
  gint fd = g_mkstemp(&(*temporary)[0]);
  if (fd >= 0)
    memcpy(replace_temporary, temporary->c_str(), temporary->size() + 1);
  int made = errno;
  replace_state_enter(fd >= 0 ? replace_armed : replace_idle);
  if (fd < 0)
    *error = g_strerror(made);
  return fd;
}

gboolean atomic_replace(const char *path, mode_t mode, ContentWriter write, void *data,
                        std::string *error) {
  std::string target, temporary;
  if (!write_target(path, &target)) {
    *error = g_strerror(errno);
    return FALSE;
  }
  gint fd = temporary_open(target, &temporary, error);
  if (fd < 0)
    return FALSE;
  std::string why;
  gboolean ok = write(fd, data, &why);
  if (ok && fsync(fd) != 0) {
    ok = FALSE;
    why = g_strerror(errno);
  }
  permissions_take(fd, target.c_str(), mode);
  if (close(fd) != 0 && ok) {
    ok = FALSE;
    why = g_strerror(errno);
  }
  replace_state_enter(replace_busy);
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
    ok = FALSE;
    why = g_strerror(errno);
  }
  if (!ok)
    unlink(temporary.c_str());
  replace_state_enter(replace_idle);
  if (!ok)
    *error = why;
  return ok;
}
