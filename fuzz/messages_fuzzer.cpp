/* The host's side of the channel fed with hostile bytes: whatever a
 * plug-in sends, the host serves it or says it broke the protocol, and
 * never reads, writes or allocates past what the messages allow. The bytes
 * go through a real socket into the same serving loop as a plug-in's. Each
 * decoded message is also written again and must read back the same, and
 * every payload decoder (the plug-in's library's too) is tried on it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fuzz_files.h"
#include "host/image/image.h"
#include "host/call/call_private.h"
#include "protocol/calls.h"

static void fail(const char *what) {
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
}

/* A thread that writes the bytes to fd, ends the stream and drops what
 * comes back. */
static std::thread feeder(int fd, const uint8_t *data, size_t size) {
  return std::thread([fd, data, size] {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = write(fd, data + sent, size - sent);
      if (n <= 0)
        break;
      sent += (size_t)n;
    }
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (read(fd, sink, sizeof(sink)) > 0) {
    }
  });
}

static gboolean same(const WireMessage &a, const WireMessage &b) {
  return a.type == b.type && a.nints == b.nints && memcmp(a.ints, b.ints, 4 * a.nints) == 0 &&
         a.text == b.text && memcmp(&a.number, &b.number, 8) == 0;
}

/* A payload that decodes encodes to one that decodes to the same again. */
template <typename Record>
static void check_payload(const WireMessage &message, void (*encode)(const Record *, WireMessage *),
                          gboolean (*decode)(const WireMessage *, Record *, std::string *)) {
  Record record, again;
  WireMessage first, second;
  std::string error;
  if (!decode(&message, &record, &error)) {
    if (error.empty())
      fail("a payload refused without a reason");
    return;
  }
  encode(&record, &first);
  if (!decode(&first, &again, &error))
    fail("an encoded payload does not decode");
  encode(&again, &second);
  if (!same(first, second))
    fail("a payload encodes otherwise after a decode");
}

static void check_payloads(const WireMessage &message) {
  check_payload(message, calls_run_encode, calls_run_decode);
  check_payload(message, calls_return_encode, calls_return_decode);
  check_payload(message, calls_install_encode, calls_install_decode);
  check_payload(message, calls_set_data_encode, calls_set_data_decode);
  check_payload(message, calls_data_encode, calls_data_decode);
  check_payload(message, calls_drawable_encode, calls_drawable_decode);
  check_payload(message, calls_mask_bounds_encode, calls_mask_bounds_decode);
}

/* Every message that reads is written again and reads back the same. */
static void check_round_trips(const uint8_t *data, size_t size) {
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0)
    fail("no socket pair");
  std::thread feed = feeder(in[1], data, size);
  WireMessage message, again;
  std::string error;
  WireReadResult got;
  while ((got = wire_read(in[0], &message, &error)) == WIRE_READ_MESSAGE) {
    if (!wire_write(out[0], &message))
      fail("a message that was read cannot be written");
    if (wire_read(out[1], &again, &error) != WIRE_READ_MESSAGE || !same(message, again))
      fail("a message reads back other than it was written");
    check_payloads(message);
  }
  if (got == WIRE_READ_BROKEN && error.empty())
    fail("a broken message without a reason");
  shutdown(in[0], SHUT_RDWR);
  feed.join();
  for (int fd : { in[0], in[1], out[0], out[1] })
    close(fd);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string error;
  if (!trace_open("/dev/null", &error))
    fail("no trace");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_round_trips(data, size);

  HostImage image;
  std::string error;
  if (!image_alloc(&image, IMAGE_RGBA, 5, 3, &error))
    fail("no image");
  host_drawable_set(&image, SELECTION_ELLIPSE, 1, 0, 3, 3);
  std::string store = fuzz_folder() + "/store";
  store_open(store.c_str());
  store_hold();

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
    fail("no socket pair");
  std::thread plug_in = feeder(pair[1], data, size);
  PlugInOutcome outcome;
  plug_in_serve(pair[0], &outcome);
  shutdown(pair[0], SHUT_RDWR);
  plug_in.join();
  close(pair[0]);
  close(pair[1]);
  if (!outcome.answered && outcome.fault.empty())
    fail("an unanswered call without a fault");
  store_discard();
  fuzz_remove_file(store);
  return 0;
}
