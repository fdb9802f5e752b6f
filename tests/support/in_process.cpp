#include "support/in_process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "host/call/call_private.h"
#include "libgimp/client.h"

static int plug_in_end = -1;

void in_process_host_start(gboolean synchronous) {
  /* The old host thread, if any, ends when its channel closes; a forked
   * child never had it. */
  if (plug_in_end >= 0)
    close(plug_in_end);
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    g_error("no socket pair for the in-process host");
  int host_end = sockets[0];
  plug_in_end = sockets[1];
  host_drawable_share_as(-1, -1);
  std::thread([host_end] {
    PlugInOutcome outcome;
    plug_in_serve(host_end, &outcome);
    close(host_end);
  }).detach();
  libgimp_connect(plug_in_end, synchronous);
}
