/* Images to and from disk in every type the host takes. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

TEST(ImageFiles, PngKeepsEveryTypeAndItsPixels) {
  ScratchDir scratch;
  for (ImageType type :
       { IMAGE_RGB, IMAGE_RGBA, IMAGE_GRAY, IMAGE_GRAYA, IMAGE_INDEXED, IMAGE_INDEXEDA }) {
    // The pattern wraps modulo 256 and differs by byte: pixel (1, 2), byte 1 gives 37 + 182 + 53 =
    // 272, stored as 16.
    HostImage image = make_image(type, 37, 21, [type](int x, int y, int c) {
      /* An indexed image's alpha byte is its palette entry's alpha. */
      if (type == IMAGE_INDEXEDA && c == 1)
        return (guchar)(((x + y) & 255) * 3);
      return (guchar)((x * 37 + y * 91 + c * 53) & 255);
    });
    // A palette entry has one alpha, so pixels sharing an index must share it too. The index bytes
    // are therefore rewritten as x + y, the sum the alpha above is made from: pixel (3, 7) gets
    // index 10 and alpha 30. The largest sum is 36 + 20 = 56, alpha 168, so nothing wraps.
    if (type == IMAGE_INDEXEDA)
      for (int i = 0; i < 37 * 21; i++)
        image.pixels[2 * i] = (guchar)((i % 37 + i / 37) & 255);
    std::string path = scratch.path(std::string(image_type_name(type)) + ".png");
    save_image(path, image);
    HostImage back = load_image(path);
    EXPECT_TRUE(same_pixels(image, back)) << image_type_name(type);
    if (type == IMAGE_INDEXED || type == IMAGE_INDEXEDA) {
      // The IMAGE_INDEXEDA pixels use indices up to 56 only, so this also holds the palette
      // entries no pixel uses to surviving the trip.
      EXPECT_EQ(back.ncolors, 256);
      EXPECT_EQ(memcmp(back.palette, image.palette, 3 * 256), 0);
    }
    image_free(&image);
    image_free(&back);
  }
}

TEST(ImageFiles, JpegReadsAsRgb) {
  ScratchDir scratch;
  for (ImageType type : { IMAGE_RGB, IMAGE_GRAY }) {
    // The ramp peaks at 39 * 4 + 29 * 2 = 214; a wrap past 255 would make a hard edge that JPEG
    // blurs beyond the tolerance below.
    HostImage image =
        make_image(type, 40, 30, [](int x, int y, int) { return (guchar)(x * 4 + y * 2); });
    save_image(scratch.path("a.jpg"), image);
    HostImage back = load_image(scratch.path("a.jpg"));
    EXPECT_EQ(back.type, IMAGE_RGB);
    EXPECT_EQ(back.width, 40);
    EXPECT_EQ(back.height, 30);
    /* A smooth ramp survives JPEG within a few levels. */
    int worst = 0;
    // Only the first channel is compared; the source steps by its own bpp because a grey image
    // comes back as RGB.
    for (int i = 0; i < 40 * 30; i++)
      worst = std::max(worst, abs(back.pixels[3 * i] - image.pixels[i * image.bpp]));
    EXPECT_LE(worst, 8) << image_type_name(type);
    image_free(&image);
    image_free(&back);
  }
}

TEST(ImageFiles, SixteenBitPngIsReducedWithANotice) {
  ScratchDir scratch;
  std::string path = scratch.path("deep.png");
  std::string command = "convert -size 8x4 gradient:red-blue -depth 16 PNG48:" + path;
  ASSERT_EQ(system(command.c_str()), 0);
  HostImage image;
  std::string error, notice;
  ASSERT_TRUE(image_load(path.c_str(), &image, &error, &notice)) << error;
  EXPECT_EQ(image.type, IMAGE_RGB);
  EXPECT_NE(notice.find("16-bit"), std::string::npos);
  EXPECT_EQ(image.pixels[0], 255); /* red at the top */
  image_free(&image);
}

TEST(ImageFiles, WritingReplacesTheFileWhole) {
  ScratchDir scratch;
  std::string path = scratch.path("out.png");
  write_file(path, "old contents");
  HostImage image = make_test_image(IMAGE_RGB, 10, 10);
  save_image(path, image);
  HostImage back = load_image(path);
  EXPECT_TRUE(same_pixels(image, back));
  /* Nothing of the temporary file is left beside it. */
  GDir *dir = g_dir_open(scratch.path("").c_str(), 0, NULL);
  int entries = 0;
  // g_dir_read_name skips "." and ".." but returns other dot files, so a hidden leftover would
  // raise the count above one.
  while (g_dir_read_name(dir))
    entries++;
  g_dir_close(dir);
  EXPECT_EQ(entries, 1);
  image_free(&image);
  image_free(&back);
}

} // namespace
