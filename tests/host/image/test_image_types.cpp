/* Images to and from disk in every type the host takes. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

TEST(ImageFiles, LosslessFormatsKeepEveryTypeAndItsPixels) {
  ScratchDir scratch;
  const struct {
    const char *extension;
    std::vector<ImageType> types;
  } cases[] = {
    { "png", { IMAGE_RGB, IMAGE_RGBA, IMAGE_GRAY, IMAGE_GRAYA } },
    { "tif", { IMAGE_RGB, IMAGE_RGBA, IMAGE_GRAY, IMAGE_GRAYA } },
    { "webp[lossless]", { IMAGE_RGB } },
    { "ppm", { IMAGE_RGB } },
    { "pgm", { IMAGE_GRAY } },
  };
  for (const auto &format : cases)
    for (ImageType type : format.types) {
      HostImage image = make_test_image(type, 37, 21);
      // The bracketed part is a save option and goes to save_image with the name, as in
      // ".webp[lossless]"; the file on disk has no such suffix.
      std::string name = std::string(image_type_name(type)) + "." + format.extension;
      save_image(scratch.path(name), image);
      // Cuts the name at '[' to get the file to load. Without a bracket find gives npos, and
      // substr then keeps the whole name.
      std::string file = name.substr(0, name.find('['));
      HostImage back = load_image(scratch.path(file));
      // EXPECT rather than ASSERT, so after a mismatch both images are still freed and the
      // remaining types run.
      EXPECT_TRUE(same_pixels(image, back)) << name;
      image_free(&image);
      image_free(&back);
    }
}

TEST(ImageFiles, PaletteImagesReadAsRgbAndJpegKeepsGrey) {
  ScratchDir scratch;
  const struct {
    const char *file;
    // The path is appended directly, so each command must end in a space or in a format prefix
    // such as PNG8:, which makes ImageMagick write a palette PNG.
    std::string make;
    ImageType type;
  } cases[] = {
    { "palette.png", "convert -size 16x8 gradient:red-blue PNG8:", IMAGE_RGB },
    { "palette-alpha.png", "convert -size 16x8 gradient:red-none PNG8:", IMAGE_RGBA },
    { "palette.gif", "convert -size 16x8 gradient:red-blue ", IMAGE_RGB },
    { "palette-alpha.gif", "convert -size 16x8 gradient:red-none ", IMAGE_RGBA },
    { "grey.jpg", "convert -size 16x8 gradient:black-white -colorspace Gray ", IMAGE_GRAY },
    { "colour.jpg", "convert -size 16x8 gradient:red-blue ", IMAGE_RGB },
  };
  for (const auto &c : cases) {
    std::string path = scratch.path(c.file);
    // Stops the test if convert fails, since there would be no file to load.
    ASSERT_EQ(system((c.make + path).c_str()), 0) << c.file;
    HostImage image = load_image(path);
    EXPECT_EQ(image.type, c.type) << c.file;
    EXPECT_EQ(image.width, 16);
    EXPECT_EQ(image.height, 8);
    image_free(&image);
  }
}

TEST(ImageFiles, SixteenBitPngIsReducedWithANotice) {
  ScratchDir scratch;
  std::string path = scratch.path("deep.png");
  std::string command = "convert -size 8x4 gradient:red-blue -depth 16 PNG48:" + path;
  ASSERT_EQ(system(command.c_str()), 0);
  HostImage image;
  std::string error, notice;
  // Calls image_load itself because the notice is checked below; a failed load ends the test
  // before the pixels are read.
  ASSERT_EQ(image_load(path.c_str(), &image, &error, &notice), LOAD_LOADED) << error;
  EXPECT_EQ(image.type, IMAGE_RGB);
  EXPECT_NE(notice.find("16-bit"), std::string::npos);
  // The first byte is the red of the top left pixel: full 16-bit red, 65535, becomes 255.
  EXPECT_EQ(image.pixels[0], 255); /* red at the top */
  image_free(&image);
}

TEST(ImageFiles, WritingReplacesTheFileWhole) {
  ScratchDir scratch;
  std::string path = scratch.path("out.png");
  // These bytes are no PNG, so the load below succeeds only if the save replaced them.
  write_file(path, "old contents");
  HostImage image = make_test_image(IMAGE_RGB, 10, 10);
  save_image(path, image);
  HostImage back = load_image(path);
  EXPECT_TRUE(same_pixels(image, back));
  /* Nothing of the temporary file is left beside it. */
  GDir *dir = g_dir_open(scratch.path("").c_str(), 0, NULL);
  int entries = 0;
  // g_dir_read_name skips "." and "..", so out.png alone counts 1 and a leftover would make it 2.
  while (g_dir_read_name(dir))
    entries++;
  g_dir_close(dir);
  EXPECT_EQ(entries, 1);
  image_free(&image);
  image_free(&back);
}

} // namespace
