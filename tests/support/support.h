/* What the tests share: generated images, a scratch folder, the real
 * executable run as a user runs it, and traces read back. */
#ifndef TONEJOLT_TESTS_SUPPORT_H
#define TONEJOLT_TESTS_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "host/call/call.h"
#include "host/image/image.h"
#include "host/io/io.h"
#include "host/report/report.h"

/* A folder of its own for one test, removed with everything in it. */
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  std::string path(const std::string &name) const;

private:
  std::string root_;
};

/* An image whose every byte is pixel(x, y, channel). */
HostImage make_image(ImageType type, int width, int height,
                     const std::function<guchar(int x, int y, int channel)> &pixel);
/* A deterministic, colourful image: every pixel differs from its neighbours. */
HostImage make_test_image(ImageType type, int width, int height);
void save_image(const std::string &path, const HostImage &image);
/* Writes make_test_image's picture to path as a file of its type. */
void save_test_image(const std::string &path, ImageType type, int width, int height);
/* An RGB PNG of make_test_image's picture, side pixels square, made once
 * for the test program and taken away at its end: for runs long enough to
 * be caught at one of their stages. */
std::string big_test_png(int side);
HostImage load_image(const std::string &path);
bool same_pixels(const HostImage &a, const HostImage &b);

struct RunResult {
  int exit_code;
  std::string out, err;
};
/* Runs build/tonejolt with args; env entries "NAME=value" are added to the
 * environment, "NAME=" removes one. */
RunResult run_tonejolt(const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {});

/* A run of the executable whose stderr the test reads as it comes, with
 * TONEJOLT_TIMING set (each stage's end is said) and the stopping signals
 * at their defaults. */
class Running {
public:
  explicit Running(const std::vector<std::string> &args);
  /* Reads stderr until it holds text; false at its end. */
  bool wait_for(const std::string &text);
  /* Sends signal (0: none), reads stderr to its end, and answers the wait
   * status. */
  int end_with(int signal_number);
  const std::string &said() const {
    return said_;
  }

private:
  GPid pid_ = 0;
  int err_ = -1;
  std::string said_;
};

std::vector<nlohmann::json> read_trace(const std::string &path);
/* The trace's lines for one call, in order. */
std::vector<nlohmann::json> calls_named(const std::vector<nlohmann::json> &trace,
                                        const std::string &name);
/* The call names of the trace, in order. */
std::vector<std::string> call_names(const std::vector<nlohmann::json> &trace);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);
bool file_exists(const std::string &path);
/* Polls folder until a file is being written in it: a hidden (temporary)
 * name in it, or a file open in some process there with no name (an
 * unnamed temporary file, which only /proc shows). False if none shows
 * within seconds. */
bool write_begins_in(const std::string &folder);

/* What command (run by the shell) writes on its standard output; its exit
 * status in status, where given. */
std::string command_output(const std::string &command, int *status = NULL);

/* The store file's text for one block of 32-bit values: what the store
 * holds under plug_in_tonejolt, and a file holding only that block. */
std::string block_hex(const std::vector<gint32> &values);
void write_store(const std::string &path, const std::vector<gint32> &values);
/* The hex of the block stored under plug_in_tonejolt; "" when there is none. */
std::string stored_hex(const std::string &path);

/* What a non-interactive run of input with these values (holdness, hue,
 * saturation, value) writes, its environment holding seed_env
 * ("TONEJOLT_SEED=N"). */
std::string scattered_with(const std::string &input, const std::vector<gint32> &values,
                           const std::string &seed_env);

/* A private X server for tests that need a display: started on a free
 * display number, with DISPLAY pointing at it, and stopped with the object. */
class XvfbDisplay {
public:
  XvfbDisplay();
  ~XvfbDisplay();
  const std::string &name() const {
    return name_;
  }

private:
  std::string name_;
  GPid pid_ = 0;
  int said_ = -1; /* where it said its number, open while it runs */
};

/* Runs body in a child process, as the plug-in runs once per process, and
 * fails the test unless the child ends with every expectation met. */
void expect_in_child(const std::function<void()> &body);

/* For tests that need a display: one private X server for the suite. */
class DisplayTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    display_ = new XvfbDisplay();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = NULL;
  }

private:
  static inline XvfbDisplay *display_ = NULL;
};

/* The widgets directly inside container, in packing order. */
std::vector<GtkWidget *> children_of(GtkWidget *container);
/* A child's packing property of an unsigned or flags type, by name. */
guint child_property(GtkWidget *container, GtkWidget *child, const char *name);

#endif
