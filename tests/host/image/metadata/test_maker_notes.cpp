/* A maker note whose offsets count from the EXIF block's start (Canon's)
 * cannot move: kept where the block is kept whole (JPEG, PNG), left out
 * with a warning where it is rebuilt (TIFF), never written with its
 * offsets pointing elsewhere. */
#include <gtest/gtest.h>

#include <sstream>

#include "support/support.h"

namespace {

void put16(std::string *bytes, guint32 value) {
  bytes->push_back((char)(value & 0xff));
  bytes->push_back((char)(value >> 8));
}

void put32(std::string *bytes, guint32 value) {
  put16(bytes, value & 0xffff);
  put16(bytes, value >> 16);
}

/* One little-endian IFD entry. */
void entry(std::string *bytes, guint16 tag, guint16 type, guint32 count, guint32 value) {
  put16(bytes, tag);
  put16(bytes, type);
  put32(bytes, count);
  put32(bytes, value);
}

/* Canon's footer on a note: none, where the note is, or where it was
 * before another tool moved it by 128 bytes. */
enum Footer { NO_FOOTER, FOOTER_RIGHT, FOOTER_MOVED };

/* A TIFF-structured EXIF block: IFD0 with Make "Canon" and the Exif IFD,
 * whose MakerNote is a Canon directory of one tag, CanonImageType, its
 * text at an offset from the block's start, as Canon's cameras write it. */
std::string canon_exif(const std::string &image_type, Footer footer) {
  const guint32 ifd0 = 8, make = ifd0 + 2 + 2 * 12 + 4, exif_ifd = make + 6;
  const guint32 note = exif_ifd + 2 + 12 + 4, text = note + 2 + 12 + 4;
  const guint32 note_length =
      2 + 12 + 4 + (guint32)image_type.size() + 1 + (footer == NO_FOOTER ? 0 : 8);
  std::string tiff("II*\0", 4);
  put32(&tiff, ifd0);
  put16(&tiff, 2);
  entry(&tiff, 0x010f, 2, 6, make);
  entry(&tiff, 0x8769, 4, 1, exif_ifd);
  put32(&tiff, 0);
  tiff += std::string("Canon\0", 6);
  put16(&tiff, 1);
  entry(&tiff, 0x927c, 7, note_length, note);
  put32(&tiff, 0);
  put16(&tiff, 1);
  entry(&tiff, 0x0006, 2, (guint32)image_type.size() + 1, text);
  put32(&tiff, 0);
  tiff += image_type + std::string(1, '\0');
  if (footer != NO_FOOTER) {
    tiff += std::string("II*\0", 4);
    put32(&tiff, note + (footer == FOOTER_MOVED ? 128 : 0));
  }
  return tiff;
}

/* A small JPEG with the EXIF block in an APP1 segment after its SOI. */
std::string jpeg_with_exif(const ScratchDir &scratch, const std::string &exif) {
  std::string plain = scratch.path("plain.jpg");
  save_test_image(plain, IMAGE_RGB, 24, 16);
  std::string jpeg = read_file(plain);
  std::string data = std::string("Exif\0\0", 6) + exif;
  std::string app1 = { (char)0xff, (char)0xe1, (char)((data.size() + 2) >> 8),
                       (char)((data.size() + 2) & 255) };
  std::string path = scratch.path("canon.jpg");
  write_file(path, jpeg.substr(0, 2) + app1 + data + jpeg.substr(2));
  return path;
}

TEST(MakerNotes, ANoteThatCannotMoveIsKeptWholeOrLeftOutWithAWarning) {
  const struct {
    Footer footer;
    const char *output;
    bool kept;
  } cases[] = {
    { NO_FOOTER, "o.jpg", true },     { NO_FOOTER, "o.png", true },
    { NO_FOOTER, "o.tif", false },    { FOOTER_MOVED, "o.jpg", true },
    { FOOTER_MOVED, "o.tif", false }, /* read where it says, every offset is wrong */
    { FOOTER_RIGHT, "o.tif", true },  /* read as written: exiv2 moves each offset */
  };
  for (const auto &c : cases) {
    ScratchDir scratch;
    std::string input = jpeg_with_exif(scratch, canon_exif("IMG:TONEJOLT JPEG", c.footer));
    std::string out = scratch.path(c.output);
    std::string what = std::string(c.output) + " footer " + std::to_string(c.footer);
    RunResult result = run_tonejolt({ input, out }, { "TONEJOLT_SEED=7" });
    ASSERT_EQ(result.exit_code, 0) << what << ": " << result.err;
    std::string said = out + " written without the Canon maker note (its offsets cannot be moved)";
    EXPECT_EQ(result.err.find(said) != std::string::npos, !c.kept) << what << result.err;
    EXPECT_EQ(command_output("exiftool -s3 -CanonImageType '" + out + "'"),
              c.kept ? "IMG:TONEJOLT JPEG\n" : "")
        << what;
    /* Whatever else exiftool finds wrong, nothing of a maker note that it
     * does not find in the input. */
    std::string before = command_output("exiftool -validate -warning -a '" + input + "'");
    std::istringstream lines(command_output("exiftool -validate -warning -a '" + out + "'"));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind("Warning", 0) == 0 &&
          (line.find("MakerNote") != std::string::npos || line.find("Canon") != std::string::npos))
        EXPECT_NE(before.find(line), std::string::npos) << what << ": " << line;
    EXPECT_EQ(command_output("exiftool -s3 -Make '" + out + "'"), "Canon\n") << what;
  }
}

} // namespace
