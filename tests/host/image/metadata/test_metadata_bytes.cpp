/* The metadata kept as the input's own bytes, read back by exiftool (which
 * shares no code with libvips or us): real camera files and small made ones
 * through every format that has a place for metadata. */
#include <string.h>

#include <map>

#include "support/support.h"

namespace {

const std::string fixtures = TONEJOLT_FIXTURES "/camera/";
const std::vector<std::string> camera_files = { "Pentax_K10D.jpg", "kodak-dc210.jpg",
                                                "olympus-d320l.jpg", "45-gps_ifd.jpg",
                                                "canon_hdr_NO.jpg" };
const std::vector<std::string> outputs = { "jpg", "png", "webp", "tif", "avif" };

/* Every tag exiftool finds, "Group:Name" to its value as JSON text. */
std::map<std::string, std::string> tags_of(const std::string &path) {
  std::string text = command_output("exiftool -j -G1 -a -n -b '" + path + "'");
  std::map<std::string, std::string> tags;
  nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
  if (!all.is_array() || all.empty())
    return tags;
  for (auto &item : all[0].items())
    if (item.key().find(':') != std::string::npos)
      tags[item.key()] = item.value().dump();
  return tags;
}

/* What a new file must change, or says of itself: not the input's. */
bool must_change(const std::string &key) {
  static const char *const groups[] = {
    "System:", "File:", "ExifTool:", "Composite:", "QuickTime:", "Meta:", "Adobe:", "MPF", "MPImage"
  };
  static const char *const tags[] = { "IFD1:ThumbnailOffset", "IFD1:StripOffsets",
                                      "XMP-x:XMPToolkit", "JFIF:JFIFVersion" };
  for (const char *group : groups)
    if (key.rfind(group, 0) == 0)
      return true;
  for (const char *tag : tags)
    if (key == tag)
      return true;
  return key.find(":PreviewImageStart") != std::string::npos;
}

/* What a format has no place for: a JPEG's own segments outside JPEG (the
 * JFIF density becomes the file's resolution), IPTC outside JPEG and TIFF,
 * and in TIFF the IFD1 thumbnail, whose second directory is a second page,
 * the Exif tags of compressed data, and the maker notes whose offsets
 * count from the EXIF block's start (Canon's, Kodak's): they cannot move
 * with the block exiv2 rebuilds, and the save says they are left out. */
bool no_place(const std::string &key, const std::string &ext) {
  static const char *const jpeg_only[] = { "JFIF:", "JFXX:", "PictureInfo:", "APP9:" };
  static const char *const tiff_not[] = { "IFD1:",
                                          "Canon:",
                                          "Kodak:",
                                          "ExifIFD:ComponentsConfiguration",
                                          "ExifIFD:CompressedBitsPerPixel",
                                          "ExifIFD:ExifImageWidth",
                                          "ExifIFD:ExifImageHeight",
                                          "InteropIFD:InteropIndex" };
  if (ext == "jpg")
    return false;
  for (const char *group : jpeg_only)
    if (key.rfind(group, 0) == 0)
      return true;
  for (const char *tag : tiff_not)
    if (ext == "tif" && key.rfind(tag, 0) == 0)
      return true;
  bool iptc = key.rfind("IPTC:", 0) == 0 || key.rfind("Photoshop:", 0) == 0;
  return iptc && ext != "tif";
}

/* What exiv2 cannot write into TIFF: it keeps the saver's own YCbCr tag
 * for pixels that are RGB, and writes the IPTC without the Photoshop block
 * around it. */
bool exiv2_cannot(const std::string &file, const std::string &key, const std::string &ext) {
  if (ext != "tif")
    return false;
  if (key == "IFD0:YCbCrPositioning")
    return true;
  return file == "canon_hdr_NO.jpg" && key == "Photoshop:IPTCDigest";
}

/* A JPEG's APPn and COM segments, marker byte first, in order; where
 * they end in *end. */
std::vector<std::string> segments_of(const std::string &jpeg, size_t *end = NULL) {
  std::vector<std::string> segments;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && (guchar)jpeg[at] == 0xff) {
    guchar marker = (guchar)jpeg[at + 1];
    if (marker == 0xda)
      break;
    size_t size = (size_t)(guchar)jpeg[at + 2] << 8 | (guchar)jpeg[at + 3];
    if (!((marker >= 0xe0 && marker <= 0xef) || marker == 0xfe))
      break;
    segments.push_back(jpeg.substr(at + 1, 1) + jpeg.substr(at + 4, size - 2));
    at += 2 + size;
  }
  if (end)
    *end = at;
  return segments;
}

/* A segment's bytes, marker and length first. */
std::string segment(guchar marker, const std::string &data) {
  std::string bytes = { (char)0xff, (char)marker, (char)((data.size() + 2) >> 8),
                        (char)((data.size() + 2) & 255) };
  return bytes + data;
}

/* A small JPEG with the segments put after its SOI. */
std::string made_jpeg(const ScratchDir &scratch, const std::string &segments) {
  std::string plain = scratch.path("plain.jpg");
  save_test_image(plain, IMAGE_RGB, 24, 16);
  std::string jpeg = read_file(plain);
  size_t end = 2;
  segments_of(jpeg, &end);
  return jpeg.substr(0, 2) + segments + jpeg.substr(end);
}

/* A made JPEG with what the camera files lack: an APP segment of a kind
 * nobody knows, between a JFIF density of 96 dpi and a comment. */
std::string made_unknown_app(const ScratchDir &scratch) {
  std::string jfif("JFIF\0\1\2\1\0\x60\0\x60\0\0", 14);
  std::string path = scratch.path("unknown-app.jpg");
  write_file(path, made_jpeg(scratch, segment(0xe0, jfif) +
                                          segment(0xe9, std::string("Tonejolt\0\1\2\3", 12)) +
                                          segment(0xfe, "a comment")));
  return path;
}

RunResult run_into(const std::string &input, const std::string &output,
                   const std::vector<std::string> &more = {}) {
  /* Not quiet: the warnings are part of what is checked. */
  std::vector<std::string> args = more;
  args.push_back(input);
  args.push_back(output);
  return run_tonejolt(args, { "TONEJOLT_SEED=42" });
}

/* Every tag of input in what comes out, with its value, apart from what
 * must change and what the format has no place for. */
void expect_tags_kept(const std::string &input, const std::string &name,
                      const ScratchDir &scratch) {
  std::map<std::string, std::string> before = tags_of(input);
  for (const std::string &ext : outputs) {
    std::string out = scratch.path(name + "." + ext);
    RunResult run = run_into(input, out);
    ASSERT_EQ(run.exit_code, 0) << name << " -> " << ext << ": " << run.err;
    std::map<std::string, std::string> after = tags_of(out);
    for (const auto &tag : before) {
      if (must_change(tag.first) || no_place(tag.first, ext) || exiv2_cannot(name, tag.first, ext))
        continue;
      EXPECT_EQ(after[tag.first], tag.second) << name << " -> " << ext << ": " << tag.first;
    }
  }
}

TEST(MetadataBytes, CameraFilesKeepEveryTagWhereTheFormatHasAPlace) {
  ScratchDir scratch;
  for (const std::string &file : camera_files)
    expect_tags_kept(fixtures + file, file, scratch);
}

TEST(MetadataBytes, AnUnknownApplicationSegmentIsKeptInJpeg) {
  ScratchDir scratch;
  expect_tags_kept(made_unknown_app(scratch), "unknown-app.jpg", scratch);
}

TEST(MetadataBytes, JpegToJpegKeepsEverySegmentInOrder) {
  ScratchDir scratch;
  std::vector<std::string> inputs;
  for (const std::string &file : camera_files)
    inputs.push_back(fixtures + file);
  inputs.push_back(made_unknown_app(scratch));
  for (const std::string &input : inputs) {
    std::string out = scratch.path("out.jpg");
    ASSERT_EQ(run_into(input, out).exit_code, 0) << input;
    std::vector<std::string> before = segments_of(read_file(input));
    std::vector<std::string> after = segments_of(read_file(out));
    /* A file with neither JFIF nor EXIF is given a JFIF for its density. */
    if (!after.empty() && after[0].compare(1, 5, std::string("JFIF\0", 5)) == 0 &&
        (before.empty() || before[0] != after[0]))
      after.erase(after.begin());
    ASSERT_EQ(after.size(), before.size()) << input;
    for (size_t i = 0; i < before.size(); i++) {
      /* The MPF directory gives the new sizes and offsets: its own test. */
      bool mpf = before[i].compare(0, 5, std::string("\xe2MPF\0", 5)) == 0;
      if (mpf)
        EXPECT_EQ(after[i].size(), before[i].size()) << input << ": segment " << i;
      else
        EXPECT_TRUE(after[i] == before[i]) << input << ": segment " << i;
    }
  }
}

/* An MPF directory of two entries (little-endian, one IFD of one MP
 * Entry tag) after "MPF\0": the primary's size, and a second image's size
 * and offset from the directory's start. */
std::string mpf_segment(guint32 primary, guint32 size, guint32 offset) {
  std::string tiff("II*\0\x08\0\0\0\x01\0\x02\xb0\x07\0\x20\0\0\0\x1a\0\0\0\0\0\0\0", 26);
  std::string entries(32, '\0');
  for (int i = 0; i < 4; i++) {
    entries[4 + i] = (char)(primary >> (8 * i));
    entries[20 + i] = (char)(size >> (8 * i));
    entries[24 + i] = (char)(offset >> (8 * i));
  }
  return segment(0xe2, std::string("MPF\0", 4) + tiff + entries);
}

/* A made multi-picture JPEG: a primary image and a second one after it. */
std::string made_multi_picture(const ScratchDir &scratch, std::string *second) {
  std::string path = scratch.path("second.jpg");
  save_test_image(path, IMAGE_RGB, 8, 8);
  *second = read_file(path);
  std::string probe = made_jpeg(scratch, mpf_segment(0, 0, 0));
  guint32 primary = (guint32)probe.size(), tiff = 2 + 8;
  std::string file =
      made_jpeg(scratch, mpf_segment(primary, (guint32)second->size(), primary - tiff));
  path = scratch.path("multi-picture.jpg");
  write_file(path, file + *second);
  return path;
}

TEST(MetadataBytes, MultiPictureImagesFollowThePrimaryOne) {
  ScratchDir scratch;
  std::string second;
  std::string input = made_multi_picture(scratch, &second), out = scratch.path("out.jpg");
  ASSERT_EQ(command_output("exiftool -b -MPImage2 '" + input + "'"), second);
  ASSERT_EQ(run_into(input, out).exit_code, 0);
  std::string written = read_file(out);
  EXPECT_EQ(command_output("exiftool -b -MPImage2 '" + out + "'"), second);
  EXPECT_EQ(command_output("exiftool -a -s3 -MPImageLength '" + out + "'"),
            std::to_string(written.size() - second.size()) + "\n" + std::to_string(second.size()) +
                "\n");
  RunResult run = run_into(input, scratch.path("out.png"));
  EXPECT_NE(run.err.find("written without MPF images"), std::string::npos) << run.err;
  /* One image alone: the directory gives the primary's new size. */
  std::string alone = scratch.path("alone.jpg");
  ASSERT_EQ(run_into(fixtures + "45-gps_ifd.jpg", alone).exit_code, 0);
  EXPECT_EQ(command_output("exiftool -a -s3 -MPImageLength '" + alone + "'"),
            std::to_string(read_file(alone).size()) + "\n");
}

TEST(MetadataBytes, AMultiPictureDirectoryPointingAtNothingGoesWithANotice) {
  ScratchDir scratch;
  std::string input = scratch.path("broken-mpf.jpg"), out = scratch.path("out.jpg");
  write_file(input, made_jpeg(scratch, mpf_segment(0, 100, 0x7f000000)));
  RunResult run = run_into(input, out);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("MPF images"), std::string::npos) << run.err;
  for (const std::string &kept : segments_of(read_file(out)))
    EXPECT_NE(kept.compare(1, 4, std::string("MPF\0", 4)), 0);
}

TEST(MetadataBytes, TheNoticeNamesWhatHasNoPlace) {
  static const struct {
    const char *file, *ext, *named;
  } cases[] = {
    { "olympus-d320l.jpg", "png", "the JFXX thumbnail, PictureInfo" },
    { "canon_hdr_NO.jpg", "webp", "IPTC" },
  };
  ScratchDir scratch;
  for (const auto &c : cases) {
    RunResult run = run_into(fixtures + c.file, scratch.path(std::string("out.") + c.ext));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find(std::string("written without ") + c.named), std::string::npos)
        << c.file << " -> " << c.ext << ": " << run.err;
  }
}

TEST(MetadataBytes, ThePixelsAreThoseWrittenWithoutMetadata) {
  ScratchDir scratch;
  for (const std::string &ext : outputs) {
    std::string kept = scratch.path("kept." + ext), stripped = scratch.path("stripped." + ext);
    ASSERT_EQ(run_into(fixtures + "kodak-dc210.jpg", kept).exit_code, 0) << ext;
    ASSERT_EQ(run_into(fixtures + "kodak-dc210.jpg", stripped, { "--strip" }).exit_code, 0);
    HostImage a = load_image(kept), b = load_image(stripped);
    EXPECT_TRUE(same_pixels(a, b)) << ext;
    image_free(&a);
    image_free(&b);
  }
}

} // namespace
