/* The payloads both sides read and write: each record encodes to the very
 * integers and text the channel has always carried, decodes back to what
 * encodes the same again, and a payload that does not hold what its type
 * says is refused with a reason. */
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "protocol/calls.h"
#include "protocol/trace_line.h"

namespace {

// The text goes in as a std::string, so a payload with zero bytes keeps them only if the caller
// builds it with an explicit length; a bare literal would end at its first zero.
WireMessage wire(guint32 type, std::initializer_list<gint32> ints, const std::string &text = "") {
  WireMessage message = wire_message(type, ints);
  message.text = text;
  return message;
}

// Turns a message into one string, so that a single comparison covers type, integers and text and
// a failure prints both sides whole. Only the first nints integers are read; whatever lies past
// them in the array does not count. A return of { 1, 21, 3 } shows as "ints [ 1 21 3]".
std::string shown(const WireMessage &message) {
  std::string out = "type " + std::to_string(message.type) + " ints [";
  for (guint32 i = 0; i < message.nints; i++)
    out += " " + std::to_string(message.ints[i]);
  return out + "] text \"" + message.text + "\"";
}

/* Encodes a record; decodes a message into a record and encodes that. */
typedef struct {
  const char *what;
  std::function<void(WireMessage *)> encode;
  // Returns the decoder's own verdict; the second message is filled only when decoding succeeded.
  std::function<gboolean(const WireMessage *, WireMessage *, std::string *)> again;
  WireMessage wire; /* what the channel carries */
} RoundTrip;

// Hides the record's type behind two std::functions, so that rows for different records fit in one
// array. Record is deduced from the value and from both function pointers, which must therefore
// agree. The lambdas capture by copy, so a temporary such as run_record() may be passed.
template <typename Record>
RoundTrip round_trip(const char *what, Record record, void (*encode)(const Record *, WireMessage *),
                     gboolean (*decode)(const WireMessage *, Record *, std::string *),
                     WireMessage carried) {
  return { what, [=](WireMessage *out) { encode(&record, out); },
           [=](const WireMessage *in, WireMessage *out, std::string *error) -> gboolean {
             // A new record rather than the captured one: what is encoded next can come only from
             // what the decoder read.
             Record got;
             if (!decode(in, &got, error))
               return FALSE;
             encode(&got, out);
             return TRUE;
           },
           carried };
}

// A run with seven type and value pairs and no window. On the wire it takes 16 integers: the trace
// flag, the count 7, then 14 for the pairs.
CallsRun run_record(void) {
  CallsRun run = {};
  run.trace = TRUE;
  run.name = "plug_in_tonejolt";
  run.nparams = 7;
  const CallsValue params[7] = { { 0, 1 },  { 13, 1 }, { 16, 2 }, { 0, 10 },
                                 { 0, 20 }, { 0, 30 }, { 0, 40 } };
  // nparams above must equal the number of pairs copied here, since it is the count the wire
  // carries. Entries past the seventh stay zeroed by the initializer.
  std::copy(params, params + 7, run.params);
  return run;
}

// Must agree field by field with install_text below, which is the payload expected from it.
// return_vals is left empty on purpose of the comparison: the text still has to carry it as an
// empty list.
CallsInstall install_record(void) {
  CallsInstall install = {};
  install.name = "p";
  install.blurb = "b";
  install.help = "h";
  install.author = "a";
  install.copyright = "c";
  install.date = "1997";
  install.menu_path = "<Image>/Filters/P";
  install.image_types = "RGB*";
  install.type = 1;
  install.params = { { 0, "run_mode", "mode" }, { 16, "drawable", "input" } };
  return install;
}

// Compared byte for byte with the encoder's output, so the order of the keys and the lack of
// spaces are part of what is tested. install_with also parses it as the valid registration it
// starts from.
const char install_text[] =
    "{\"name\":\"p\",\"blurb\":\"b\",\"help\":\"h\",\"author\":\"a\",\"copyright\":\"c\","
    "\"date\":\"1997\",\"menu_path\":\"<Image>/Filters/P\",\"image_types\":\"RGB*\",\"type\":1,"
    "\"params\":[{\"type\":0,\"name\":\"run_mode\",\"description\":\"mode\"},"
    "{\"type\":16,\"name\":\"drawable\",\"description\":\"input\"}],\"return_vals\":[]}";

TEST(Calls, EachPayloadKeepsItsPositionsBothWays) {
  CallsReturn status = { 1, { { 21, 3 } } };
  CallsReturn none = {};
  // The length is given because the block holds zeros. In the carried message the integer 16 is
  // the key's length, and the text is the key, one zero and the block: 16 + 1 + 5 = 22 bytes.
  CallsSetData set = { "plug_in_tonejolt", std::string("\x05\0\0\0\xff", 5) };
  CallsData found = { TRUE, std::string("\x01\0\x02", 3) };
  CallsData missing = {};
  // The values follow the wire's order after the found flag. A row of 640 pixels at 3 bytes takes
  // 1920 bytes, the first stride; the shadow's stride, 1984, may be longer. A drawable that is not
  // found travels as the single integer 0.
  CallsDrawable drawable = { TRUE, 2, 640, 480, 3, 4, 5, 1920, 1984, 6 };
  CallsDrawable nowhere = {};
  CallsMaskBounds bounds = { 1, 10, 20, 310, 220 };
  CallsRun windowed = run_record();
  // A window adds one integer after the last pair, making 17; a run whose window is zero sends
  // none, as the case before it shows.
  windowed.window = 0x2a00005;
  const RoundTrip cases[] = {
    round_trip("run", run_record(), calls_run_encode, calls_run_decode,
               wire(WIRE_RUN, { 1, 7, 0, 1, 13, 1, 16, 2, 0, 10, 0, 20, 0, 30, 0, 40 },
                    "plug_in_tonejolt")),
    round_trip("a window's run", windowed, calls_run_encode, calls_run_decode,
               wire(WIRE_RUN, { 1, 7, 0, 1, 13, 1, 16, 2, 0, 10, 0, 20, 0, 30, 0, 40, 0x2a00005 },
                    "plug_in_tonejolt")),
    round_trip("return of a status", status, calls_return_encode, calls_return_decode,
               wire(WIRE_RETURN, { 1, 21, 3 })),
    round_trip("return of a query", none, calls_return_encode, calls_return_decode,
               wire(WIRE_RETURN, { 0 })),
    round_trip("registration", install_record(), calls_install_encode, calls_install_decode,
               wire(WIRE_INSTALL, {}, install_text)),
    round_trip("set data", set, calls_set_data_encode, calls_set_data_decode,
               wire(WIRE_SET_DATA, { 16 }, std::string("plug_in_tonejolt\0\x05\0\0\0\xff", 22))),
    round_trip("a block found", found, calls_data_encode, calls_data_decode,
               wire(WIRE_REPLY, { 1 }, std::string("\x01\0\x02", 3))),
    round_trip("no block", missing, calls_data_encode, calls_data_decode, wire(WIRE_REPLY, { 0 })),
    round_trip("a drawable", drawable, calls_drawable_encode, calls_drawable_decode,
               wire(WIRE_REPLY, { 1, 2, 640, 480, 3, 4, 5, 1920, 1984, 6 })),
    round_trip("no drawable", nowhere, calls_drawable_encode, calls_drawable_decode,
               wire(WIRE_REPLY, { 0 })),
    round_trip("mask bounds", bounds, calls_mask_bounds_encode, calls_mask_bounds_decode,
               wire(WIRE_REPLY, { 1, 10, 20, 310, 220 })),
  };
  for (const RoundTrip &c : cases) {
    WireMessage encoded, again;
    c.encode(&encoded);
    EXPECT_EQ(shown(encoded), shown(c.wire)) << c.what;
    std::string error;
    // Decodes the carried message written out above, not the one just encoded, so an encoder and a
    // decoder that were wrong in the same way could not hide each other's mistake.
    EXPECT_TRUE(c.again(&c.wire, &again, &error)) << c.what << ": " << error;
    EXPECT_EQ(shown(again), shown(c.wire)) << c.what;
  }
}

// The drawable in the table above is filled by position; here the fields are read by name, which
// shows that each integer lands in the member meant for it.
TEST(Calls, DecodedFieldsAreTheOnesNamed) {
  CallsRun run;
  std::string error;
  // Trace flag 0, a count of 2, then the pairs (0, 1) and (16, 2).
  WireMessage message = wire(WIRE_RUN, { 0, 2, 0, 1, 16, 2 }, "plug_in_tonejolt");
  ASSERT_TRUE(calls_run_decode(&message, &run, &error));
  EXPECT_FALSE(run.trace);
  EXPECT_EQ(run.name, "plug_in_tonejolt");
  ASSERT_EQ(run.nparams, 2);
  EXPECT_EQ(run.params[1].type, 16);
  EXPECT_EQ(run.params[1].value, 2);
  EXPECT_EQ(run.window, 0u) << "a run without a window names none";
  // Two pairs account for 2 + 2 * 2 = 6 integers, so the seventh, 77, is the window. The pair is
  // checked again below to show that the extra integer shifted nothing.
  message = wire(WIRE_RUN, { 0, 2, 0, 1, 16, 2, 77 }, "plug_in_tonejolt");
  ASSERT_TRUE(calls_run_decode(&message, &run, &error));
  EXPECT_EQ(run.window, 77u);
  EXPECT_EQ(run.params[1].value, 2);

  CallsDrawable drawable;
  // Nearly all the values differ, so swapped fields would show. The strides have to pass the
  // decoder's checks: 7 pixels of 4 bytes make 28, and the shadow's 64 is no shorter.
  message = wire(WIRE_REPLY, { 1, 2, 7, 5, 4, 8, 9, 28, 64, 10 });
  ASSERT_TRUE(calls_drawable_decode(&message, &drawable, &error));
  EXPECT_EQ(drawable.width, 7);
  EXPECT_EQ(drawable.height, 5);
  EXPECT_EQ(drawable.pixels_fd, 8);
  EXPECT_EQ(drawable.shadow_stride, 64);
  EXPECT_EQ(drawable.rows_fd, 10);
  /* A reply that does not say found is no drawable, not a broken one. */
  message = wire(WIRE_REPLY, { 1, 2, 7 });
  ASSERT_TRUE(calls_drawable_decode(&message, &drawable, &error));
  // The record is the one filled by the full reply above, so the decoder has to clear found
  // itself.
  EXPECT_FALSE(drawable.found);
}

/* Decodes a message and forgets the record: only the refusal counts. */
template <typename Record>
std::function<gboolean(const WireMessage *, std::string *)>
refusing(gboolean (*decode)(const WireMessage *, Record *, std::string *)) {
  return [=](const WireMessage *message, std::string *error) {
    Record record;
    return decode(message, &record, error);
  };
}

// Gives the trace line's decoder the shape of the table's decode column; the parsed line is
// dropped.
gboolean trace_decode(const WireMessage *message, std::string *error) {
  nlohmann::ordered_json line;
  return trace_line_decode(message, &line, error);
}

// Replaces one key of a registration that is otherwise valid, so a refusal can be put down to that
// key alone.
std::string install_with(const char *key, const nlohmann::ordered_json &value) {
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(install_text);
  json[key] = value;
  return json.dump();
}

TEST(Calls, MalformedPayloadsAreRefused) {
  // Each of the 65 entries is well formed, so only their number can be the reason for the refusal.
  nlohmann::ordered_json too_many = nlohmann::ordered_json::array();
  for (gint i = 0; i < 65; i++)
    too_many.push_back({ { "type", 0 }, { "name", "n" }, { "description", "d" } });
  // Each payload breaks one rule. A run { 1, 2, 0, 1 } counts two pairs but holds one; { 1, 1, 0,
  // 1, 0, 2 } counts one pair, and the two integers left over are one more than a window takes.
  const struct {
    const char *what;
    std::function<gboolean(const WireMessage *, std::string *)> decode;
    // For set data, length 3 in the three bytes "k\0b" leaves no room for the closing zero, and
    // length 1 in "kxb" finds an x in its place. For drawables, 7 pixels of 3 bytes need 21 bytes
    // a row, so a stride of 20 is refused, and G_MAXINT32 pixels of 4 bytes exceed 32 bits.
    WireMessage wire;
  } cases[] = {
    { "run without integers", refusing(calls_run_decode), wire(WIRE_RUN, {}) },
    { "run with a negative count", refusing(calls_run_decode), wire(WIRE_RUN, { 1, -1 }) },
    { "run counting more than it holds", refusing(calls_run_decode),
      wire(WIRE_RUN, { 1, 2, 0, 1 }) },
    { "run holding more than it counts", refusing(calls_run_decode),
      wire(WIRE_RUN, { 1, 1, 0, 1, 0, 2 }) },
    { "return without integers", refusing(calls_return_decode), wire(WIRE_RETURN, {}) },
    { "return with a negative count", refusing(calls_return_decode), wire(WIRE_RETURN, { -1 }) },
    { "return whose count overflows", refusing(calls_return_decode),
      wire(WIRE_RETURN, { G_MAXINT32 }) },
    { "return with half a value", refusing(calls_return_decode), wire(WIRE_RETURN, { 1, 21 }) },
    { "registration that is not JSON", refusing(calls_install_decode),
      wire(WIRE_INSTALL, {}, "{\"name\":") },
    { "registration that is a list", refusing(calls_install_decode), wire(WIRE_INSTALL, {}, "[]") },
    { "registration with a number for a name", refusing(calls_install_decode),
      wire(WIRE_INSTALL, {}, install_with("name", 5)) },
    { "registration with a text for a type", refusing(calls_install_decode),
      wire(WIRE_INSTALL, {}, install_with("type", "1")) },
    { "registration with a definition short of a description", refusing(calls_install_decode),
      wire(WIRE_INSTALL, {}, install_with("params", { { { "type", 0 }, { "name", "n" } } })) },
    { "registration with too many definitions", refusing(calls_install_decode),
      wire(WIRE_INSTALL, {}, install_with("return_vals", too_many)) },
    { "set data with a negative key length", refusing(calls_set_data_decode),
      wire(WIRE_SET_DATA, { -1 }, std::string("k\0b", 3)) },
    { "set data whose key runs to the end", refusing(calls_set_data_decode),
      wire(WIRE_SET_DATA, { 3 }, std::string("k\0b", 3)) },
    { "set data whose key does not end in a zero", refusing(calls_set_data_decode),
      wire(WIRE_SET_DATA, { 1 }, "kxb") },
    { "set data with a zero inside its key", refusing(calls_set_data_decode),
      wire(WIRE_SET_DATA, { 3 }, std::string("k\0y\0b", 5)) },
    { "a block reply without its answer", refusing(calls_data_decode), wire(WIRE_REPLY, {}) },
    { "a drawable of no width", refusing(calls_drawable_decode),
      wire(WIRE_REPLY, { 1, 2, 0, 5, 3, 4, 5, 0, 0, 6 }) },
    { "a drawable of five bytes a pixel", refusing(calls_drawable_decode),
      wire(WIRE_REPLY, { 1, 2, 7, 5, 5, 4, 5, 35, 64, 6 }) },
    { "a drawable whose rows are shorter than its pixels", refusing(calls_drawable_decode),
      wire(WIRE_REPLY, { 1, 2, 7, 5, 3, 4, 5, 20, 64, 6 }) },
    { "a drawable whose row length overflows", refusing(calls_drawable_decode),
      wire(WIRE_REPLY, { 1, 2, G_MAXINT32, 5, 4, 4, 5, G_MAXINT32, G_MAXINT32, 6 }) },
    { "a drawable whose shadow rows are shorter", refusing(calls_drawable_decode),
      wire(WIRE_REPLY, { 1, 2, 7, 5, 3, 4, 5, 21, 20, 6 }) },
    { "mask bounds short of a corner", refusing(calls_mask_bounds_decode),
      wire(WIRE_REPLY, { 1, 10, 20, 310 }) },
    { "a trace line that is a list", trace_decode, wire(WIRE_TRACE, {}, "[]") },
    { "a trace line without a call", trace_decode, wire(WIRE_TRACE, {}, "{\"args\":[]}") },
    { "a trace line whose call is a number", trace_decode,
      wire(WIRE_TRACE, {}, "{\"call\":1,\"args\":[]}") },
    { "a trace line whose args are not a list", trace_decode,
      wire(WIRE_TRACE, {}, "{\"call\":\"c\",\"args\":{}}") },
    { "a trace line with more than a result", trace_decode,
      wire(WIRE_TRACE, {}, "{\"call\":\"c\",\"args\":[],\"result\":1,\"more\":2}") },
  };
  for (const auto &c : cases) {
    // Declared anew for each case, so that a reason left by an earlier refusal cannot satisfy the
    // check for this one.
    std::string error;
    EXPECT_FALSE(c.decode(&c.wire, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// The texts are exact, key order included. A call without a result has no "result" key, while a
// null result is written out as null. The byte 0xff is not valid UTF-8 and comes out as the
// replacement character, EF BF BD, so the line stays readable JSON.
TEST(TraceLine, ReadsCallArgsResultAndSurvivesBadText) {
  const struct {
    nlohmann::ordered_json line;
    const char *text;
  } cases[] = {
    { trace_line_call("gimp_pixel_rgn_get_rect", { 0, 0, 64, 64 }),
      "{\"call\":\"gimp_pixel_rgn_get_rect\",\"args\":[0,0,64,64]}" },
    { trace_line_result("gimp_tile_width", nlohmann::json::array(), 64),
      "{\"call\":\"gimp_tile_width\",\"args\":[],\"result\":64}" },
    { trace_line_result("gimp_get_data", { "k" }, nullptr),
      "{\"call\":\"gimp_get_data\",\"args\":[\"k\"],\"result\":null}" },
    { trace_line_call("gimp_progress_init", { "bad \xff" }),
      "{\"call\":\"gimp_progress_init\",\"args\":[\"bad \xef\xbf\xbd\"]}" },
  };
  for (const auto &c : cases) {
    WireMessage message;
    trace_line_encode(c.line, &message);
    EXPECT_EQ(message.type, (guint32)WIRE_TRACE);
    EXPECT_EQ(message.text, c.text);
    nlohmann::ordered_json back;
    std::string error;
    ASSERT_TRUE(trace_line_decode(&message, &back, &error)) << c.text << ": " << error;
    // Printing the decoded line must give the same text again; for the bad byte this holds because
    // the replacement was already made when encoding.
    EXPECT_EQ(trace_line_text(back), c.text);
  }
}

} // namespace

/* The rows mark between two processes, as the host and the plug-in have
 * it: a reader in a child waits for each row in turn and finds it written;
 * the writer here raises the count a row at a time, slowly, so that the
 * reader waits on the futex rather than finding every row there. */
TEST(Calls, TheRowsMarkLetsAReaderSeeEachRowOnceItIsFinal) {
  enum { rows = 40 };
  struct Shared {
    // How many rows are final: with a count of n, rows 0 to n - 1 may be read.
    guint32 count;
    guint32 row[rows];
  };
  // Mapped shared and before the fork, so both processes see the same memory; in a private mapping
  // the child would never see the parent's rows or count.
  Shared *shared = (Shared *)mmap(NULL, sizeof(Shared), PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  memset(shared, 0, sizeof(Shared));
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    int wrong = 0;
    for (guint32 y = 0; y < rows; y++) {
      // Row y is final once the count reaches y + 1, so row 0 waits for 1, not for 0, which the
      // count holds from the start.
      calls_rows_wait(&shared->count, y + 1);
      // The memory starts zeroed and no row's value is zero (row 3 holds 103), so a row read too
      // early counts as wrong.
      wrong += shared->row[y] != y + 100;
    }
    // _exit leaves without running the test program's exit handlers or flushing output buffers
    // copied from the parent. At most 40 rows can be wrong, which fits in an exit status.
    _exit(wrong);
  }
  for (guint32 y = 0; y < rows; y++) {
    // The row must be written before the count is raised; the other way round, the reader could be
    // let through to a row still zero.
    shared->row[y] = y + 100;
    calls_rows_raise(&shared->count, y + 1);
    g_usleep(2000);
  }
  int status = 0;
  // The child is reaped before its status is judged. A reader that was never woken would keep the
  // test waiting here.
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "rows read before they were final";
  munmap(shared, sizeof(Shared));
}
