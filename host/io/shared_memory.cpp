/* Shared memory that a plug-in in another process maps: made under a
 * name, reserved before its size is known so that a process started early
 * inherits it, and given its pages on threads of their own. Also the count
 * of cores this process may run on, which every worker pool here takes. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host/io/io.h"

gint host_cores_usable(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
  return (gint)g_get_num_processors();
}

static gint cores_sharers = 1;

void host_cores_shared_by(gint runs) {
  cores_sharers = MAX(runs, 1);
}

gint host_workers(void) {
  return MAX(host_cores_usable() / cores_sharers, 1);
}

gint host_cores_machine(void) {
  return (gint)g_get_num_processors();
}

/* The threads giving shared memory its pages: joined, never left running,
 * so that none outlives the memory it fills. */
static GMutex fillers_lock;
static pthread_t fillers[16];
static gint filler_count;

typedef struct {
  gint fd;
  size_t bytes;
} Fill;

static void *fill_pages(void *data) {
  Fill *fill = (Fill *)data;
  if (fallocate(fill->fd, 0, 0, (off_t)fill->bytes) != 0) {
    /* The pages then come one fault at a time, as without this. */
  }
  close(fill->fd);
  g_free(fill);
  return NULL;
}

static void filler_start(gint fd, size_t bytes) {
  Fill *fill = g_new(Fill, 1);
  fill->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  fill->bytes = bytes;
  if (fill->fd < 0) {
    g_free(fill);
    return;
  }
  if (filler_count == (gint)G_N_ELEMENTS(fillers))
    shared_memory_settle();
  g_mutex_lock(&fillers_lock);
  if (pthread_create(&fillers[filler_count], NULL, fill_pages, fill) == 0)
    filler_count++;
  else
    fill_pages(fill);
  g_mutex_unlock(&fillers_lock);
}

/* A memory made under a name; never one of the standard descriptors, as 0
 * means "none" to an image. */
static gint memory_made(const char *name) {
  gint fd = memfd_create(name, MFD_CLOEXEC);
  if (fd >= 0 && fd <= 2) {
    gint above = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = above;
  }
  return fd;
}

/* Memories made before their size is known, each for the next
 * shared_memory_new of its name. */
typedef struct {
  const char *name;
  gint fd;
} Reserved;

static GMutex reserved_lock;
static Reserved reserved[4];

gint shared_memory_reserve(const char *name) {
  g_mutex_lock(&reserved_lock);
  gint fd = -1;
  for (Reserved &slot : reserved)
    if (!slot.name) {
      fd = memory_made(name);
      if (fd >= 0)
        slot = { name, fd };
      break;
    }
  g_mutex_unlock(&reserved_lock);
  return fd;
}

/* The reserved memory of name, taken; -1 for none. */
static gint reserved_take(const char *name) {
  g_mutex_lock(&reserved_lock);
  gint fd = -1;
  for (Reserved &slot : reserved)
    if (slot.name && strcmp(slot.name, name) == 0) {
      fd = slot.fd;
      slot = { NULL, -1 };
      break;
    }
  g_mutex_unlock(&reserved_lock);
  return fd;
}

void shared_memory_unreserve(void) {
  g_mutex_lock(&reserved_lock);
  for (Reserved &slot : reserved)
    if (slot.name) {
      close(slot.fd);
      slot = { NULL, -1 };
    }
  g_mutex_unlock(&reserved_lock);
}

gint shared_memory_new(const char *name, size_t bytes, void **at) {
  bytes = MAX(bytes, (size_t)1);
  gint fd = reserved_take(name);
  if (fd < 0)
    fd = memory_made(name);
  if (fd < 0)
    return -1;
  /* The pages come as they are first touched: a shadow nobody writes costs
   * nothing. */
  void *mapped = MAP_FAILED;
  if (ftruncate(fd, (off_t)bytes) == 0)
    mapped = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  /* Shared memory takes several times longer than private memory to give
   * each new page: give them all on another core, ahead of whoever writes
   * them first (a decoder, a plug-in's pass). Small images are done
   * sooner than a thread starts. */
  const size_t worth_a_thread = (size_t)8 << 20;
  if (bytes >= worth_a_thread)
    filler_start(fd, bytes);
  *at = mapped;
  return fd;
}

void shared_memory_settle(void) {
  g_mutex_lock(&fillers_lock);
  for (gint i = 0; i < filler_count; i++)
    pthread_join(fillers[i], NULL);
  filler_count = 0;
  g_mutex_unlock(&fillers_lock);
}
