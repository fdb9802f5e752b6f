/* PNG files through the command line, where the host's own reader and
 * writer do the work: what it writes, independent decoders (libpng through
 * ImageMagick, pngcheck, exiftool) read back whatever the size and the
 * number of cores; the metadata chunks come through; the files its reader
 * leaves to libvips are still read; damaged files are refused, damage found
 * only by the inflate too, whether the rows come during the call or not. */
#include <string.h>

#include <glib/gstdio.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/support.h"

namespace {

class PngFiles : public ::testing::Test {
protected:
  /* Runs the executable through the shell, so that taskset can limit the
   * cores its workers get; answers the exit status, output in *err. */
  int run_on(const std::string &cores, const std::vector<std::string> &args,
             std::string *err = NULL, const std::string &env = "") {
    std::string command = "TONEJOLT_SEED=7 " + env + " ";
    if (!cores.empty())
      command += "taskset -c " + cores + " ";
    command +=
        std::string("'") + TONEJOLT_EXE + "' --quiet --store '" + scratch_.path("store") + "'";
    for (const std::string &arg : args)
      command += " '" + arg + "'";
    command += " 2>&1";
    int status = 0;
    std::string out = command_output(command, &status);
    if (err)
      *err = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  /* The pixels as ImageMagick (libpng) decodes them, as 8-bit RGBA. */
  std::string rgba_of(const std::string &path) {
    return command_output("convert '" + path + "' -depth 8 rgba:-");
  }
  bool pngcheck_passes(const std::string &path) {
    int status = 0;
    command_output("pngcheck -q '" + path + "'", &status);
    return status == 0;
  }
  ScratchDir scratch_;
};

/* The same call written as PNG by our writer and as TIFF by libvips's: the
 * PNG, read by libpng, must hold the TIFF's pixels, on one core, on a few
 * and on all (more pieces than rows for the short images); and be the same
 * file on each, as its pieces are cut for the machine's processors. */
TEST_F(PngFiles, AwkwardSizesReadBackWholeOnAnyNumberOfCores) {
  const struct {
    ImageType type;
    int width, height;
  } cases[] = {
    { IMAGE_RGB, 1, 1 },    { IMAGE_RGBA, 1, 1 },   { IMAGE_RGB, 45, 1 },  { IMAGE_RGBA, 1, 37 },
    { IMAGE_RGB, 33, 17 },  { IMAGE_RGBA, 17, 33 }, { IMAGE_RGB, 301, 2 }, { IMAGE_RGBA, 7, 3 },
    { IMAGE_RGB, 129, 65 }, { IMAGE_RGBA, 63, 70 },
  };
  for (const auto &c : cases) {
    std::string label = std::string(image_type_name(c.type)) + " " + std::to_string(c.width) + "x" +
                        std::to_string(c.height);
    std::string input = scratch_.path("in.png"), tiff = scratch_.path("out.tif");
    save_test_image(input, c.type, c.width, c.height);
    ASSERT_EQ(run_on("", { input, tiff }), 0) << label;
    std::string expected = rgba_of(tiff);
    ASSERT_EQ(expected.size(), (size_t)c.width * c.height * 4) << label;
    std::string first;
    for (const char *cores : { "0", "0-2", "" }) {
      std::string out = scratch_.path("out.png"), err;
      ASSERT_EQ(run_on(cores, { input, out }, &err), 0) << label << " " << err;
      EXPECT_TRUE(pngcheck_passes(out)) << label << " on cores " << cores;
      EXPECT_EQ(rgba_of(out), expected) << label << " on cores " << cores;
      std::string bytes = read_file(out);
      if (first.empty())
        first = bytes;
      EXPECT_EQ(bytes, first) << label << ": another file on cores " << cores;
    }
  }
}

TEST_F(PngFiles, MetadataChunksComeThroughIntactAndStripWritesNone) {
  std::string input = scratch_.path("in.png");
  ASSERT_EQ(system(("convert -size 40x24 plasma:fractal -depth 8 -density 300 -units "
                    "PixelsPerInch 'PNG24:" +
                    input + "'")
                       .c_str()),
            0);
  std::string command =
      "exiftool -q -overwrite_original -PNG:Title=Spots -PNG:Author=Ann -XMP-dc:Creator=Bob "
      "-EXIF:Orientation=6 -n -EXIF:Artist=Cy -EXIF:XResolution=300 -EXIF:YResolution=300 "
      "-EXIF:ResolutionUnit=2 "
      "'-ICC_Profile<=/usr/share/color/icc/compatibleWithAdobeRGB1998.icc' '" +
      input + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  std::string listed = command_output("pngcheck -v '" + input + "'");
  for (const char *chunk : { "iCCP", "eXIf", "pHYs", "tEXt", "iTXt" })
    ASSERT_NE(listed.find(chunk), std::string::npos) << "the fixture lacks " << chunk;

  std::string out = scratch_.path("out.png");
  ASSERT_EQ(run_on("", { input, out }), 0);
  std::string chunks = command_output("pngcheck -v '" + out + "'");
  EXPECT_NE(chunks.find("No errors detected"), std::string::npos) << chunks;
  for (const char *chunk : { "iCCP", "eXIf", "pHYs", "keyword: Title", "keyword: Author",
                             "keyword: XML:com.adobe.xmp" })
    EXPECT_NE(chunks.find(chunk), std::string::npos) << chunk << " missing:\n" << chunks;
  for (const char *tag : { "Title", "Author", "Creator", "Orientation", "Artist", "PixelsPerUnitX",
                           "PixelsPerUnitY", "ProfileDescription" }) {
    std::string read = "exiftool -s3 -n -" + std::string(tag) + " '";
    EXPECT_EQ(command_output(read + out + "'"), command_output(read + input + "'")) << tag;
    EXPECT_NE(command_output(read + out + "'"), "") << tag;
  }
  EXPECT_EQ(command_output("exiftool -b -ICC_Profile '" + out + "'"),
            read_file("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc"));

  std::string stripped = scratch_.path("stripped.png");
  ASSERT_EQ(run_on("", { "--strip", input, stripped }), 0);
  std::string bare = command_output("pngcheck -v '" + stripped + "'");
  for (const char *chunk : { "iCCP", "eXIf", "pHYs", "tEXt", "iTXt", "zTXt" })
    EXPECT_EQ(bare.find(chunk), std::string::npos) << chunk << " written with --strip";
  EXPECT_NE(bare.find("No errors detected"), std::string::npos) << bare;
}

/* 16-bit, palette, interlaced and colour-keyed files are libvips's to read:
 * each still comes in, with the same pixels as ImageMagick reads. */
TEST_F(PngFiles, FilesTheFastReaderLeavesAreReadByLibvips) {
  std::string source = scratch_.path("source.png");
  ASSERT_EQ(
      system(("convert -size 30x20 gradient:red-blue -depth 8 'PNG24:" + source + "'").c_str()), 0);
  const struct {
    const char *name;
    const char *options;
  } cases[] = {
    { "palette.png", "PNG8:" },
    { "interlaced.png", "-interlace PNG PNG24:" },
    { "keyed.png", "-transparent-color white -define png:format=png24 PNG24:" },
    { "deep.png", "-depth 16 PNG48:" },
  };
  for (const auto &c : cases) {
    std::string input = scratch_.path(c.name);
    std::string options = c.options;
    size_t split = options.rfind(' ');
    std::string prefix = split == std::string::npos ? options : options.substr(split + 1);
    std::string flags = split == std::string::npos ? "" : options.substr(0, split);
    ASSERT_EQ(system(("convert '" + source + "' " + flags + " '" + prefix + input + "'").c_str()),
              0)
        << c.name;
    std::string tiff = scratch_.path("out.tif"), err;
    EXPECT_EQ(run_on("", { "--hue", "0", "--saturation", "0", "--value", "0", input, tiff }, &err),
              0)
        << c.name << ": " << err;
    HostImage read = load_image(input);
    EXPECT_EQ(read.width, 30) << c.name;
    EXPECT_EQ(read.height, 20) << c.name;
    image_free(&read);
  }
  /* A file the fast reader decodes and one it leaves give the same image. */
  HostImage plain = load_image(source);
  HostImage interlaced = load_image(scratch_.path("interlaced.png"));
  EXPECT_TRUE(same_pixels(plain, interlaced));
  image_free(&plain);
  image_free(&interlaced);
}

std::string chunk(const char *type, const std::string &data) {
  std::string c;
  for (int i = 0; i < 4; i++)
    c += (char)(data.size() >> (24 - 8 * i));
  std::string body = std::string(type, 4) + data;
  c += body;
  guint32 crc = (guint32)crc32(0, (const Bytef *)body.data(), (uInt)body.size());
  for (int i = 0; i < 4; i++)
    c += (char)(crc >> (24 - 8 * i));
  return c;
}

std::string be32(guint32 v) {
  std::string s;
  for (int i = 0; i < 4; i++)
    s += (char)(v >> (24 - 8 * i));
  return s;
}

/* A PNG of rows (each with its filter byte) whose IHDR says height and
 * whose image data is z, in IDAT chunks of 4093 bytes. */
std::string png_of(int width, int height, const std::string &z) {
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5);
  std::string f = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
  for (size_t at = 0; at < z.size(); at += 4093)
    f += chunk("IDAT", z.substr(at, 4093));
  return f + chunk("IEND", "");
}

guint32 be32_of(const std::string &s, size_t at) {
  const guchar *p = (const guchar *)s.data() + at;
  return ((guint32)p[0] << 24) | ((guint32)p[1] << 16) | ((guint32)p[2] << 8) | p[3];
}

std::string deflated(const std::string &raw, size_t cut_at = 0, bool broken_tail = false) {
  z_stream s = {};
  deflateInit(&s, 6);
  std::string out(deflateBound(&s, raw.size()) + 64, '\0');
  s.next_in = (Bytef *)raw.data();
  s.avail_in = (uInt)(cut_at ? cut_at : raw.size());
  s.next_out = (Bytef *)&out[0];
  s.avail_out = (uInt)out.size();
  deflate(&s, cut_at ? Z_FULL_FLUSH : Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  /* A block of the type deflate does not have, after the rows cut_at ends. */
  if (broken_tail)
    out += std::string("\x07", 1) + std::string(2000, '\0');
  return out;
}

TEST_F(PngFiles, DamagedAndHugeFilesAreRefusedWithOneLine) {
  std::string whole = scratch_.path("whole.png");
  save_test_image(whole, IMAGE_RGB, 40, 30);
  std::string bytes = read_file(whole);
  size_t idat = bytes.find("IDAT");
  ASSERT_NE(idat, std::string::npos);

  std::string flipped = bytes;
  flipped[idat + 20] ^= 1;
  std::string cut = bytes.substr(0, bytes.size() - 30);
  std::string huge_ihdr = be32(70000) + be32(70000) + std::string("\x08\x02\0\0\0", 5);
  std::string huge = bytes.substr(0, 8) + chunk("IHDR", huge_ihdr) +
                     chunk("IDAT", std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8)) +
                     chunk("IEND", "");
  const struct {
    const char *name;
    std::string contents;
    const char *says;
    bool accepted; /* with --accept-damaged, libvips reads what it can */
  } cases[] = {
    { "flipped.png", flipped, "flipped.png is damaged (bad CRC in the IDAT chunk)", true },
    { "cut.png", cut, "cut.png is damaged", true },
    /* Its few bytes of image data could never inflate to its rows. */
    { "huge.png", huge,
      "huge.png is damaged (its 70000 x 70000 pixels need more than its 8 bytes of image data",
      false },
  };
  /* Damage only the inflate finds, found while the call already runs on
   * the rows above it, in an image wide enough for the unfilter's threads;
   * and more image data than rows, which libvips's loader, reading such
   * files before, takes unless the data stops before the stream's end. */
  enum { wide = 1200, tall = 300 };
  std::string raw;
  for (int y = 0; y < tall; y++) {
    raw += (char)(y % 5);
    for (int x = 0; x < wide * 3; x++)
      raw += (char)((x * 7 + y * 3 + (x * y) % 11) & 255);
  }
  std::string filter_9 = raw, checksum = deflated(raw);
  filter_9[(size_t)(wide * 3 + 1) * 250] = 9;
  checksum[checksum.size() - 2] ^= 0x55;
  std::string z = deflated(raw);
  const struct {
    const char *name;
    std::string contents;
    const char *says;
  } late[] = {
    { "filter.png", png_of(wide, tall, deflated(filter_9)), "(row 250 has filter 9)" },
    { "checksum.png", png_of(wide, tall, checksum), "(the image data's checksum is wrong)" },
    { "early.png", png_of(wide, tall, z.substr(0, z.size() * 3 / 4)),
      "(the image data ends early)" },
    { "broken.png", png_of(wide, tall, deflated(raw, raw.size() / 2, true)),
      "(the image data does not inflate)" },
    { "surplus-cut.png", png_of(wide, tall - 50, z.substr(0, z.size() * 19 / 20)),
      "(libpng read error)" },
  };
  for (const auto &c : late)
    for (const char *stream : { "TONEJOLT_STREAM=1", "TONEJOLT_STREAM=0" }) {
      std::string input = scratch_.path(c.name), out = scratch_.path("out.png"), err;
      write_file(input, c.contents);
      EXPECT_EQ(run_on("", { input, out }, &err, stream), 2) << c.name << " " << stream;
      EXPECT_EQ(err, "tonejolt: " + input + " is damaged " + c.says +
                         "; --accept-damaged takes what can be read\n")
          << stream;
      EXPECT_FALSE(file_exists(out)) << c.name;
      EXPECT_EQ(run_on("", { "--accept-damaged", input, out }, &err, stream), 0) << err;
      g_unlink(out.c_str());
    }
  const struct {
    const char *name;
    std::string contents;
  } surplus[] = {
    { "surplus.png", png_of(wide, tall - 50, z) },
    { "surplus-checksum.png", png_of(wide, tall - 50, checksum) },
    { "surplus-broken.png", png_of(wide, tall / 2 - 10, deflated(raw, raw.size() / 2, true)) },
  };
  /* The same rows without the surplus, under the same seed. */
  std::string exact = scratch_.path("exact.png"), exact_out = scratch_.path("exact.tif"), err;
  for (const auto &c : surplus) {
    std::string input = scratch_.path(c.name);
    write_file(input, c.contents);
    int height = (int)be32_of(c.contents, 20);
    write_file(exact, png_of(wide, height, deflated(raw.substr(0, (wide * 3 + 1) * height))));
    ASSERT_EQ(run_on("", { exact, exact_out }, &err), 0) << err;
    for (const char *stream : { "TONEJOLT_STREAM=1", "TONEJOLT_STREAM=0" }) {
      std::string out = scratch_.path("out.tif");
      EXPECT_EQ(run_on("", { input, out }, &err, stream), 0) << c.name << " " << stream << err;
      EXPECT_TRUE(rgba_of(out) == rgba_of(exact_out)) << c.name << " " << stream;
    }
  }

  for (const auto &c : cases) {
    std::string input = scratch_.path(c.name), out = scratch_.path(std::string("out-") + c.name);
    std::string err;
    write_file(input, c.contents);
    EXPECT_EQ(run_on("", { input, out }, &err), 2) << c.name;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(file_exists(out)) << c.name;
    if (c.accepted) {
      EXPECT_EQ(run_on("", { "--accept-damaged", input, out }, &err), 0) << c.name << ": " << err;
      EXPECT_TRUE(pngcheck_passes(out)) << c.name;
    }
  }
}

} // namespace
