/* What the tests share: generated images, a scratch folder, the real
 * executable run as a user runs it, and traces read back. */
#ifndef TONEJOLT_TESTS_SUPPORT_H
#define TONEJOLT_TESTS_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host.h"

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

std::vector<nlohmann::json> read_trace(const std::string &path);
/* The trace's lines for one call, in order. */
std::vector<nlohmann::json> calls_named(const std::vector<nlohmann::json> &trace,
                                        const std::string &name);
/* The call names of the trace, in order. */
std::vector<std::string> call_names(const std::vector<nlohmann::json> &trace);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);
bool file_exists(const std::string &path);

#endif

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
};

/* Runs body in a child process, as the plug-in runs once per process, and
 * fails the test unless the child ends with every expectation met. */
void expect_in_child(const std::function<void()> &body);
