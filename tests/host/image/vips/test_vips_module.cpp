/* libvips is a module the host loads only when a run needs it: PNG and
 * JPEG runs (with options our own writers take) never map libvips (the
 * dynamic loader's own account, LD_DEBUG=files, says which files a run
 * opened), while runs that need it (another format read or written, a
 * conversion, a libvips option, a picture turned upright, a JPEG header
 * our reading is not sure to read as libvips does) load it and
 * still write their file. Without the module, such a run says so in one
 * line naming the file; a run that does not need it is not hindered. No
 * run but --view maps GTK, which is in a module of its own. */
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

/* The dynamic loader's lines of the first process that speaks, the host's
 * own: each begins with its process number. */
std::string host_lines(const std::string &err) {
  std::string first, kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? err.size() : end + 1;
    size_t colon = line.find(':');
    std::string pid = line.substr(0, colon);
    pid.erase(0, pid.find_first_not_of(' '));
    if (colon == std::string::npos || pid.empty() ||
        pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (first.empty())
      first = pid;
    if (pid == first)
      kept += line + "\n";
  }
  return kept;
}

class VipsModule : public ::testing::Test {
protected:
  void SetUp() override {
    std::string png = scratch_.path("plain.png");
    save_test_image(png, IMAGE_RGB, 48, 32);
    std::string exif = " -EXIF:Orientation=6 -EXIF:XResolution=300 -EXIF:YResolution=300 "
                       "-EXIF:ResolutionUnit=2 ";
    std::string make =
        "cd '" + scratch_.path("") + "' && cp plain.png exif.png && vips copy plain.png plain.tif" +
        " && vips colourspace plain.png grey.png b-w && vips copy plain.png plain.jpg" +
        " && cp plain.jpg exif.jpg && cp plain.jpg aspect.jpg" +
        " && exiftool -q -overwrite_original -n" + exif + "exif.png exif.jpg" +
        " && exiftool -q -overwrite_original -n -JFIF:XResolution=3 -JFIF:YResolution=2" +
        " -JFIF:ResolutionUnit=0 aspect.jpg";
    ASSERT_EQ(system(make.c_str()), 0);
  }
  /* Runs tonejolt on args under LD_DEBUG=files; whether libvips was loaded
   * is in *loaded, the exit status answered, stderr in *err. */
  int run_watched(const std::vector<std::string> &args, bool *loaded, std::string *err) {
    std::vector<std::string> all = { "--quiet", "--store", scratch_.path("store") };
    all.insert(all.end(), args.begin(), args.end());
    RunResult result = run_tonejolt(all, { "LD_DEBUG=files", "TONEJOLT_SEED=7" });
    *loaded = result.err.find("libvips.so") != std::string::npos;
    *err = result.err;
    return result.exit_code;
  }
  ScratchDir scratch_;
};

TEST_F(VipsModule, LoadedOnlyByTheRunsThatNeedIt) {
  const struct {
    const char *name;
    const char *input;
    const char *output; /* written in the scratch folder */
    std::vector<std::string> options;
    bool needs_libvips;
  } cases[] = {
    { "PNG to PNG", "plain.png", "out.png", {}, false },
    { "PNG with EXIF to PNG", "exif.png", "out.png", {}, false },
    { "PNG to JPEG at a quality", "plain.png", "out.jpg[Q=80]", {}, false },
    { "PNG to JPEG by --quality", "plain.png", "out.jpg", { "--quality", "60" }, false },
    { "PNG to WebP", "plain.png", "out.webp", {}, true },
    { "TIFF to PNG", "plain.tif", "out.png", {}, true },
    { "grey PNG made RGB", "grey.png", "out.png", { "--rgb" }, true },
    { "PNG with a libvips option", "plain.png", "out.png[palette]", {}, true },
    { "JPEG with a libvips option", "plain.png", "out.jpg[optimize_coding]", {}, true },
    { "turned upright for --strip", "exif.png", "out.png", { "--strip" }, true },
    { "JPEG to JPEG", "plain.jpg", "out.jpg", {}, false },
    { "JPEG with EXIF to PNG", "exif.jpg", "out.png", {}, false },
    { "JPEG to TIFF", "exif.jpg", "out.tif", {}, true },
    { "JPEG of a density libvips reads its own way", "aspect.jpg", "out.jpg", {}, true },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back(scratch_.path(c.input));
    std::string output = scratch_.path(c.output);
    args.push_back(output);
    std::string file = output.substr(0, output.find('['));
    unlink(file.c_str());
    bool loaded = false;
    std::string err;
    EXPECT_EQ(run_watched(args, &loaded, &err), 0) << c.name << ": " << err.substr(0, 2000);
    EXPECT_EQ(loaded, c.needs_libvips) << c.name;
    /* exiv2 lives in the module; GTK only in the viewer's (and in the
     * plug-in, whose loader speaks under its own process number). */
    std::string host = host_lines(err);
    EXPECT_EQ(host.find("libexiv2.so") != std::string::npos, c.needs_libvips) << c.name;
    EXPECT_EQ(host.find("libgtk-x11"), std::string::npos) << c.name;
    EXPECT_TRUE(file_exists(file)) << c.name;
  }
}

TEST_F(VipsModule, VersionAndHelpDoNotLoadIt) {
  for (const char *option : { "--version", "--help" }) {
    bool loaded = true;
    std::string err;
    EXPECT_EQ(run_watched({ option }, &loaded, &err), 0) << option;
    EXPECT_FALSE(loaded) << option;
  }
}

/* A host copied without its modules (and no installed ones beside the
 * prefix it was built for): a PNG run goes on, a WebP one and the window
 * fail in one line that names the module's file. */
TEST_F(VipsModule, MissingModuleIsNamedInOneLine) {
  std::string alone = scratch_.path("alone");
  std::string host = alone + "/tonejolt";
  ASSERT_EQ(
      system(("mkdir -p '" + alone + "' && cp '" + TONEJOLT_EXE + "' '" + host + "'").c_str()), 0);
  if (access(TONEJOLT_LIBEXEC "/tonejolt-vips.so", F_OK) == 0)
    GTEST_SKIP() << "a module is installed in " TONEJOLT_LIBEXEC;
  auto run = [&](const char *output, std::string *err) {
    std::string command = "TONEJOLT_SEED=7 '" + host + "' --quiet --store '" +
                          scratch_.path("store") + "' --plug-in '" + TONEJOLT_PLUG_IN + "' '" +
                          scratch_.path("plain.png") + "' '" + scratch_.path(output) + "' 2>&1";
    int status = 0;
    *err = command_output(command, &status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string err;
  EXPECT_EQ(run("alone.png", &err), 0) << err;
  EXPECT_NE(run("alone.webp", &err), 0);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(alone + "/tonejolt-vips.so"), std::string::npos) << err;
  EXPECT_FALSE(file_exists(scratch_.path("alone.webp")));
  if (access(TONEJOLT_LIBEXEC "/tonejolt-viewer.so", F_OK) == 0)
    GTEST_SKIP() << "a viewer module is installed in " TONEJOLT_LIBEXEC;
  int status = 0;
  err = command_output("'" + host + "' --view --plug-in '" + TONEJOLT_PLUG_IN + "' 2>&1", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("cannot load the viewer module " + alone + "/tonejolt-viewer.so"),
            std::string::npos)
      << err;
}

} // namespace
