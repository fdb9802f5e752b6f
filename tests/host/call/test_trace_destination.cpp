/* Where --trace writes: "-" is standard error (standard output may carry
 * the image), never a file named "-". */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

TEST(TraceDestination, DashIsStandardErrorBesideAnImageOnStandardOutput) {
  ScratchDir scratch;
  save_test_image(scratch.path("in.png"), IMAGE_RGB, 8, 6);
  /* To a file, then to standard output: the image is whole either way. */
  const std::string outputs[] = { "out.png", "-" };
  for (const std::string &output : outputs) {
    int status = -1;
    std::string out =
        command_output("cd '" + scratch.path("") + "' && TONEJOLT_SEED=7 " + TONEJOLT_EXE +
                           " --format png --trace - in.png " + output + " 2> err",
                       &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_FALSE(file_exists(scratch.path("-"))) << output;
    std::string said = read_file(scratch.path("err"));
    EXPECT_NE(said.find("{\"call\":\"gimp_drawable_get\""), std::string::npos) << said;
    std::string image = output == "-" ? out : read_file(scratch.path("out.png"));
    ASSERT_GT(image.size(), 8u) << output;
    EXPECT_EQ(image.substr(1, 3), "PNG") << output;
  }
}

} // namespace
