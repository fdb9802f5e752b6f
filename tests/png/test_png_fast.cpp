/* The fast PNG writer and reader: what the writer makes, independent
 * decoders (libpng through ImageMagick, pngcheck, exiftool, zlib) read back;
 * what libpng makes, the reader decodes; damaged files it refuses. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <zlib.h>

#include "png/png.h"
#include "png/png_private.h"
#include "support/support.h"

namespace {

// Pixels the writer is given and the tests compare against. Channel c of pixel (x, y) lies at y *
// stride + x * channels + c. The stride may exceed width * channels, so code that walks the bytes
// end to end, without regard to rows, needs a raster made with padding 0.
struct Raster {
  std::vector<guchar> bytes; /* rows of stride bytes, padding included */
  int width, height, channels;
  size_t stride;
};

/* Smooth ramps with a little hashed noise, so every filter has work and
 * the rows compress to something. Padding bytes are 0xee. */
Raster make_raster(int width, int height, int channels, size_t padding = 3) {
  // With the default padding the stride differs from the row's length: 5 pixels of 3 channels fill
  // 15 bytes of an 18-byte stride. A writer that stepped by width instead of stride would then mix
  // 0xee bytes into the picture and the comparisons would fail.
  Raster r = { {}, width, height, channels, (size_t)width * channels + padding };
  r.bytes.assign(r.stride * height, 0xee);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < channels; c++) {
        // The products wrap modulo 2^32 in unsigned arithmetic, so the raster is the same on each
        // run. The noise added below is 0 to 8: for x = 1, y = 0, c = 0, h is 73856093, h >> 13 is
        // 9015, 9015 % 9 is 6, and the byte is 1 + 0 + 6 = 7.
        guint32 h = (guint32)x * 73856093u ^ (guint32)y * 19349663u ^ (guint32)c * 83492791u;
        r.bytes[y * r.stride + x * channels + c] = (guchar)(x * (c + 1) + y * 2 + (h >> 13) % 9);
      }
  return r;
}

/* The rows without padding, as a decoder hands them back. */
std::string packed(const Raster &r) {
  std::string s;
  for (int y = 0; y < r.height; y++)
    s.append((const char *)&r.bytes[y * r.stride], (size_t)r.width * r.channels);
  return s;
}

/* The same pixels as RGBA, as ImageMagick writes them raw. */
std::string as_rgba(const std::string &pixels, int channels) {
  std::string s;
  // The length of pixels must be a multiple of channels, and the rows must be packed, since
  // padding would be taken for pixels.
  for (size_t i = 0; i < pixels.size(); i += channels) {
    const guchar *p = (const guchar *)&pixels[i];
    // The first byte serves as grey for 1 and 2 channels; for 3 and 4 the copy below replaces all
    // three colour bytes. Alpha stays 255 unless the pixel brings its own, in its second byte of 2
    // or its fourth of 4.
    guchar grey = p[0];
    guchar rgba[4] = { grey, grey, grey, 255 };
    if (channels >= 3)
      memcpy(rgba, p, 3);
    if (channels == 2)
      rgba[3] = p[1];
    if (channels == 4)
      rgba[3] = p[3];
    s.append((const char *)rgba, 4);
  }
  return s;
}

/* The writer's sink for a file descriptor: one write, which a plain file
 * takes whole, errno left as write(2) leaves it. */
gboolean fd_sink(void *user, const void *bytes, size_t length) {
  // user points to the int that holds the descriptor. The length is cast to the signed type so
  // that the -1 of a failed write compares as unequal, and a short write counts as a failure too.
  return write(*(int *)user, bytes, length) == (ssize_t)length;
}

// Writes r to path, replacing a file already there, and tells whether the writer returned PNG_OK.
// Tests that expect a failure pass error to see the message; for the others it goes to a local
// string.
bool write_png(const std::string &path, const Raster &r, gint workers, PngDeflater deflater,
               const PngMetadata *metadata = NULL, std::string *error = NULL) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  // The description points into r's bytes without copying them here, so r has to stay alive and
  // unchanged until the write returns.
  PngImageDesc desc = { r.bytes.data(),       r.width, r.height, r.channels, r.stride,
                        PNG_FILTER_RULE_AUTO, deflater };
  std::string ignored;
  PngResult result =
      png_write_image(fd_sink, &fd, &desc, metadata, workers, error ? error : &ignored);
  close(fd);
  return result == PNG_OK;
}

// Decodes a whole file held in memory. max_bytes becomes the reader's limit, 1 GiB unless a test
// lowers it to see a file refused. After PNG_OK the pixels belong to out, and the caller ends with
// png_decoded_clear.
PngResult read_png(const std::string &bytes, PngDecoded *out, std::string *error,
                   size_t max_bytes = (size_t)1 << 30) {
  return png_read_image((const guchar *)bytes.data(), bytes.size(),
                        png_read_default_limits(max_bytes), out, error);
}

// Takes rowstride bytes for each row, so a comparison with packed() holds only when the reader's
// rows have no padding; the tests thereby check the stride as well as the pixels.
std::string decoded_pixels(const PngDecoded &d) {
  return std::string((const char *)d.pixels, d.rowstride * (size_t)d.height);
}

// Reads through guchar because plain char may be signed, and a byte such as 0xff would spread its
// sign over the higher bits. The caller makes sure that four bytes exist from at on.
guint32 be32(const std::string &s, size_t at) {
  const guchar *p = (const guchar *)s.data() + at;
  return ((guint32)p[0] << 24) | ((guint32)p[1] << 16) | ((guint32)p[2] << 8) | p[3];
}

// Overwrites four bytes in place, highest first, and does not lengthen the string: 49 is stored as
// 0, 0, 0, 49.
void put_be32(std::string *s, size_t at, guint32 v) {
  for (int i = 0; i < 4; i++)
    (*s)[at + i] = (char)(v >> (24 - 8 * i));
}

// Where a chunk sits in a file string. From offset on come 4 bytes of length, 4 of type, the data
// at offset + 8, and the CRC at offset + 8 + length. The record goes stale when an edit changes
// the size of anything before it.
struct ChunkAt {
  std::string type;
  size_t offset; /* of the length field */
  guint32 length;
};

std::vector<ChunkAt> chunks_of(const std::string &file) {
  std::vector<ChunkAt> list;
  // Starts after the 8-byte signature and goes on while a chunk's 12 bytes of framing still fit.
  // CRCs are not checked. A chunk whose length runs past the end is still listed, and then the
  // loop ends, because pos has passed the file's size.
  for (size_t pos = 8; pos + 12 <= file.size();) {
    guint32 length = be32(file, pos);
    list.push_back({ file.substr(pos + 4, 4), pos, length });
    // Widened to size_t first, so a length close to 2^32 does not wrap around and send the walk
    // backwards.
    pos += 12 + (size_t)length;
  }
  return list;
}

/* Recomputes a chunk's CRC after a test changed its data. */
void fix_crc(std::string *file, const ChunkAt &c) {
  // A PNG CRC covers the type and the data but not the length field, hence the start at offset + 4
  // and the count of length + 4. The length comes from c, not from the file, so c must describe
  // the chunk as it is after the edit.
  guint32 crc = (guint32)crc32(0, (const Bytef *)file->data() + c.offset + 4, c.length + 4);
  put_be32(file, c.offset + 8 + c.length, crc);
}

/* The IDAT data joined, inflated by zlib, which checks the Adler-32. */
bool inflate_idat(const std::string &file, std::string *out) {
  std::string z;
  for (const ChunkAt &c : chunks_of(file))
    if (c.type == "IDAT")
      z.append(file, c.offset + 8, c.length);
  z_stream s;
  // Zeroed allocator fields make zlib use its own malloc and free; inflateInit reads them, so this
  // has to come before it.
  memset(&s, 0, sizeof(s));
  inflateInit(&s);
  s.next_in = (Bytef *)z.data();
  s.avail_in = (uInt)z.size();
  out->clear();
  int status = Z_OK;
  // Runs until inflate reports something other than Z_OK. A stream cut short ends it as well: once
  // input is used up and no progress is possible, inflate returns Z_BUF_ERROR instead of looping
  // for ever.
  while (status == Z_OK) {
    char buf[65536];
    s.next_out = (Bytef *)buf;
    s.avail_out = sizeof(buf);
    status = inflate(&s, Z_NO_FLUSH);
    out->append(buf, sizeof(buf) - s.avail_out);
  }
  // Leftover input means that bytes follow the stream's end. Pieces written as several complete
  // zlib streams one after another would be caught here, as inflate stops at the end of the first.
  bool whole = status == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return whole;
}

// One picture shape together with the worker count and deflater to write it with.
struct SizeCase {
  int width, height, channels, workers;
  PngDeflater deflater;
};

// Single pixels, single rows and single columns, and worker counts beyond the number of rows, such
// as 64 workers for 5 rows, where the work can't be split into one piece of rows per worker.
const SizeCase awkward_sizes[] = {
  { 1, 1, 1, 0, PNG_DEFLATE_SMALL },     { 1, 1, 4, 7, PNG_DEFLATE_FASTEST },
  { 37, 1, 3, 3, PNG_DEFLATE_SMALL },    { 37, 1, 2, 64, PNG_DEFLATE_FASTEST },
  { 1, 29, 2, 7, PNG_DEFLATE_SMALL },    { 1, 29, 3, 2, PNG_DEFLATE_FASTEST },
  { 67, 13, 1, 2, PNG_DEFLATE_SMALL },   { 67, 13, 4, 64, PNG_DEFLATE_SMALL },
  { 33, 5, 3, 64, PNG_DEFLATE_FASTEST }, { 131, 97, 1, 7, PNG_DEFLATE_FASTEST },
  { 131, 97, 2, 3, PNG_DEFLATE_SMALL },  { 131, 97, 4, 1, PNG_DEFLATE_FASTEST },
};

// Checks a written file in three ways: pngcheck for its structure, ImageMagick for the pixels seen
// by another decoder, and the reader under test for pixels and dimensions. An error shared by this
// writer and this reader would still show in the first two.
TEST(PngFastWriter, FilesReadBackByLibpngAndPngcheck) {
  ScratchDir scratch;
  for (const SizeCase &c : awkward_sizes) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " channels " << c.channels
                                    << " workers " << c.workers << " deflater " << c.deflater);
    Raster r = make_raster(c.width, c.height, c.channels);
    std::string path = scratch.path("w.png");
    ASSERT_TRUE(write_png(path, r, c.workers, c.deflater));
    int status = -1;
    std::string check = command_output("pngcheck -q '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    std::string raw = scratch.path("w.rgba");
    command_output("convert '" + path + "' -depth 8 rgba:'" + raw + "'", &status);
    ASSERT_EQ(status, 0);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both binary strings on a mismatch.
    EXPECT_TRUE(read_file(raw) == as_rgba(packed(r), c.channels));

    PngDecoded d;
    std::string error;
    ASSERT_EQ(read_png(read_file(path), &d, &error), PNG_OK) << error;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_TRUE(decoded_pixels(d) == packed(r));
    png_decoded_clear(&d);
  }
}

TEST(PngFastWriter, PiecesJoinIntoOneZlibStreamWhateverTheWorkers) {
  ScratchDir scratch;
  /* Noise defeats deflate, so the pieces' bounds on stored blocks count. */
  Raster smooth = make_raster(301, 203, 3, 0);
  // A copy keeps the size, and the padding of 0 means that the loop below, which overwrites all
  // bytes, changes nothing but pixels.
  Raster noise = smooth;
  guint32 state = 12345;
  for (guchar &b : noise.bytes) {
    // A linear congruential generator that wraps modulo 2^32, with a fixed start so that the noise
    // repeats from run to run. The top byte is used because the low bits of such a generator
    // repeat after short periods.
    state = state * 1664525u + 1013904223u;
    b = (guchar)(state >> 24);
  }
  for (const Raster *r : { &smooth, &noise })
    for (PngDeflater deflater : { PNG_DEFLATE_SMALL, PNG_DEFLATE_FASTEST }) {
      std::string first_pixels;
      for (int workers : { 1, 2, 3, 7, 64 }) {
        SCOPED_TRACE(testing::Message() << "workers " << workers << " deflater " << deflater);
        std::string path = scratch.path("z.png");
        ASSERT_TRUE(write_png(path, *r, workers, deflater));
        std::string file = read_file(path), filtered;
        EXPECT_TRUE(inflate_idat(file, &filtered));
        // A filter byte precedes the pixels of a row: 301 * 3 + 1 = 904 bytes, times 203 rows,
        // makes 183512. A row lost or doubled where two pieces meet would change the total.
        EXPECT_EQ(filtered.size(), (size_t)r->height * (r->width * 3 + 1));
        PngDecoded d;
        std::string error;
        ASSERT_EQ(read_png(file, &d, &error), PNG_OK) << error;
        EXPECT_TRUE(decoded_pixels(d) == packed(*r));
        png_decoded_clear(&d);
      }
    }
}

/* A little-endian TIFF header and one IFD entry: Orientation = 6. */
std::string small_exif() {
  static const guchar tiff[] = { 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                                 0,   1,   0,  0, 0, 6, 0, 0, 0, 0, 0,    0,    0 };
  // The explicit lengths keep the zero bytes, at which a plain C string would end. The six-byte
  // prefix is part of what png_chunk_exif is handed, while the reader is expected to return the
  // data without it.
  return std::string("Exif\0\0", 6) + std::string((const char *)tiff, sizeof(tiff));
}

TEST(PngFastWriter, MetadataChunksComeThroughIntact) {
  ScratchDir scratch;
  // Depends on a colour profile installed on the machine; the check below stops the test when it
  // can't be read, before an empty profile could confuse the later results.
  std::string icc = read_file("/usr/share/color/icc/sRGB.icc");
  ASSERT_FALSE(icc.empty());
  std::string exif = small_exif();
  std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/"
                    "1999/02/22-rdf-syntax-ns#\"><rdf:Description xmlns:xmp=\"http://ns.adobe.com/"
                    "xap/1.0/\" xmp:CreatorTool=\"Tonejolt\"/></rdf:RDF></x:xmpmeta>";
  PngMetadata meta;
  std::string error;
  PngChunk chunk;
  // tEXt holds Latin-1, so the e acute goes in as the single byte e9. Both exiftool and the reader
  // are expected to give it back as UTF-8, the two bytes c3 a9.
  ASSERT_TRUE(png_chunk_text("Comment", "caf\xe9 latin-1", &chunk, &error)) << error;
  meta.chunks.push_back(chunk);
  ASSERT_TRUE(png_chunk_itxt("Title", "caf\xc3\xa9 \xe2\x9c\x93", &chunk, &error)) << error;
  meta.chunks.push_back(chunk);
  ASSERT_TRUE(png_chunk_xmp(xmp, &chunk, &error)) << error;
  meta.chunks.push_back(chunk);
  // 11811 pixels per metre is 300 dpi: 11811 * 0.0254 = 299.9994. The reader should return the
  // unit as 1, which stands for the metre in PNG.
  png_chunk_phys(11811, 11811, &chunk);
  meta.chunks.push_back(chunk);
  ASSERT_TRUE(png_chunk_exif((const guchar *)exif.data(), exif.size(), &chunk, &error)) << error;
  meta.chunks.push_back(chunk);
  /* Given last, written first: colour chunks lead. */
  ASSERT_TRUE(
      png_chunk_iccp("sRGB built-in", (const guchar *)icc.data(), icc.size(), &chunk, &error))
      << error;
  meta.chunks.push_back(chunk);

  Raster r = make_raster(40, 30, 3);
  std::string path = scratch.path("m.png");
  ASSERT_TRUE(write_png(path, r, 3, PNG_DEFLATE_SMALL, &meta, &error)) << error;

  int status = -1;
  std::string check = command_output("pngcheck -v '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  std::vector<std::string> order;
  // Neighbours of the same type are merged, so the two iTXt chunks (title and XMP) count once and
  // the number of IDAT chunks doesn't matter. A type that came back after another one would be
  // listed twice and fail the comparison.
  for (const ChunkAt &c : chunks_of(read_file(path)))
    if (order.empty() || order.back() != c.type)
      order.push_back(c.type);
  std::vector<std::string> expected = { "IHDR", "iCCP", "tEXt", "iTXt",
                                        "pHYs", "eXIf", "IDAT", "IEND" };
  EXPECT_EQ(order, expected) << check;

  // Three -s options print bare values, one to a line, in the order the tags are asked for, and -n
  // leaves Orientation as the number 6 instead of words.
  std::string tags = command_output("exiftool -s -s -s -Orientation -n -XMP-xmp:CreatorTool "
                                    "-PNG:Comment -PNG:Title -ProfileDescription "
                                    "-PixelsPerUnitX -ProfileName '" +
                                    path + "'");
  EXPECT_EQ(tags, "6\nTonejolt\ncaf\xc3\xa9 latin-1\ncaf\xc3\xa9 \xe2\x9c\x93\nsRGB\n"
                  "11811\nsRGB built-in\n");

  PngDecoded d;
  ASSERT_EQ(read_png(read_file(path), &d, &error), PNG_OK) << error;
  EXPECT_TRUE(d.has_icc);
  EXPECT_EQ(d.icc_name, "sRGB built-in");
  EXPECT_TRUE(d.icc_profile == icc);
  EXPECT_TRUE(d.has_exif);
  EXPECT_TRUE(d.exif == exif.substr(6));
  EXPECT_TRUE(d.has_phys);
  EXPECT_EQ(d.phys_x, 11811u);
  EXPECT_EQ(d.phys_unit, 1);
  // XMP travels in an iTXt chunk, so it counts as the third text, under its reserved keyword,
  // after the comment and the title.
  ASSERT_EQ(d.texts.size(), 3u);
  EXPECT_EQ(d.texts[0].keyword, "Comment");
  EXPECT_EQ(d.texts[0].text, "caf\xc3\xa9 latin-1");
  EXPECT_EQ(d.texts[1].text, "caf\xc3\xa9 \xe2\x9c\x93");
  EXPECT_EQ(d.texts[2].keyword, "XML:com.adobe.xmp");
  EXPECT_EQ(d.texts[2].text, xmp);
  EXPECT_TRUE(decoded_pixels(d) == packed(r));
  png_decoded_clear(&d);
}

TEST(PngFastWriter, RefusesBadInputWithOneLine) {
  std::string error;
  PngChunk chunk;
  // PNG keywords have 1 to 79 characters, with no space at either end, no two spaces together and
  // no control characters. The last one here has 82.
  for (const char *keyword : { "", " lead", "trail ", "two  spaces", "tab\there",
                               "an overlong keyword, an overlong keyword, an overlong keyword, "
                               "an overlong keyword" }) {
    error.clear();
    EXPECT_FALSE(png_chunk_text(keyword, "x", &chunk, &error)) << keyword;
    EXPECT_FALSE(error.empty());
  }
  // The byte ff can't occur in UTF-8, and a zero byte can't stand in a text chunk's text because
  // zero is the separator after the keyword. The Exif data is refused since XY after the prefix is
  // no TIFF header.
  EXPECT_FALSE(png_chunk_itxt("Title", "not \xff UTF-8", &chunk, &error));
  EXPECT_FALSE(png_chunk_text("Title", std::string("nul\0inside", 10), &chunk, &error));
  EXPECT_FALSE(png_chunk_exif((const guchar *)"Exif\0\0XY", 8, &chunk, &error));

  Raster r = make_raster(5, 5, 3);
  PngMetadata twice;
  png_chunk_phys(1, 1, &chunk);
  // pHYs may appear once in a file. Both chunks are valid alone, so the refusal has to come from
  // looking at the whole list, and the message must name the type.
  twice.chunks = { chunk, chunk };
  ScratchDir scratch;
  error.clear();
  EXPECT_FALSE(write_png(scratch.path("t.png"), r, 1, PNG_DEFLATE_SMALL, &twice, &error));
  EXPECT_NE(error.find("pHYs"), std::string::npos);

  /* A descriptor open for reading only: the write fails and says why. */
  write_file(scratch.path("ro.png"), "");
  int fd = open(scratch.path("ro.png").c_str(), O_RDONLY);
  PngImageDesc desc = {
    r.bytes.data(), 5, 5, 3, r.stride, PNG_FILTER_RULE_AUTO, PNG_DEFLATE_SMALL
  };
  error.clear();
  EXPECT_EQ(png_write_image(fd_sink, &fd, &desc, NULL, 2, &error), PNG_WRITE_FAILED);
  close(fd);
  EXPECT_NE(error.find("can't write"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  // One byte less than a row needs: 5 pixels of 3 channels take 15. The result must be
  // PNG_INVALID, not PNG_WRITE_FAILED, which tells a bad description from a failing device.
  desc.rowstride = 14;
  int out = 1;
  EXPECT_EQ(png_write_image(fd_sink, &out, &desc, NULL, 2, &error), PNG_INVALID);
}

/* A sink that keeps what it takes and says no on one call, with or
 * without an errno, noting any call after it. */
struct RefusingSink {
  // The bytes of accepted calls, joined in order; those of the refused call are left out.
  std::string bytes;
  int calls;
  int refuse_at; /* the call that fails, -1 for none */
  int errno_given;
  int calls_after_refusal;
};

gboolean refusing_sink(void *user, const void *bytes, size_t length) {
  RefusingSink *sink = (RefusingSink *)user;
  EXPECT_GT(length, 0u);
  // Calls are numbered from 0 and the refused one is counted too, so after a full run calls is one
  // more than the last index. With refuse_at at -1 no call matches.
  int call = sink->calls++;
  if (sink->refuse_at >= 0 && call > sink->refuse_at)
    sink->calls_after_refusal++;
  if (call == sink->refuse_at) {
    // Set last before returning, so that nothing in the sink changes errno before the writer can
    // look at it. A value of 0 stands for a sink that refuses without giving a reason.
    errno = sink->errno_given;
    return FALSE;
  }
  sink->bytes.append((const char *)bytes, length);
  return TRUE;
}

/* Wherever the sink refuses (signature, a chunk's head, data or CRC, a
 * piece still waiting its turn), the write stops there and says so in one
 * line, and the bytes taken before are the file's own first bytes. */
TEST(PngFastWriter, StopsAtTheSinksFirstRefusal) {
  Raster r = make_raster(61, 47, 4);
  PngMetadata meta;
  PngChunk chunk;
  png_chunk_phys(2835, 2835, &chunk);
  meta.chunks.push_back(chunk);
  PngImageDesc desc = { r.bytes.data(),     r.width,  r.height,
                        r.channels,         r.stride, PNG_FILTER_RULE_AUTO,
                        PNG_DEFLATE_FASTEST };
  std::string error;
  // A run without a refusal supplies both the reference bytes and the number of calls, which
  // bounds the loop below. Using these with later runs relies on five workers producing the same
  // bytes and the same calls each time.
  RefusingSink whole = { "", 0, -1, 0, 0 };
  ASSERT_EQ(png_write_image(refusing_sink, &whole, &desc, &meta, 5, &error), PNG_OK) << error;
  PngDecoded d;
  ASSERT_EQ(read_png(whole.bytes, &d, &error), PNG_OK) << error;
  png_decoded_clear(&d);

  for (int refuse_at = 0; refuse_at < whole.calls; refuse_at++)
    for (int errno_given : { ENOSPC, 0 }) {
      SCOPED_TRACE(testing::Message() << "refused call " << refuse_at << " errno " << errno_given);
      RefusingSink sink = { "", 0, refuse_at, errno_given, 0 };
      error.clear();
      EXPECT_EQ(png_write_image(refusing_sink, &sink, &desc, &meta, 5, &error), PNG_WRITE_FAILED);
      EXPECT_EQ(sink.calls_after_refusal, 0);
      // The bytes taken must be a prefix of the full file, so a piece finished early by another
      // worker can't have been handed over before its turn.
      EXPECT_EQ(sink.bytes, whole.bytes.substr(0, sink.bytes.size()));
      std::string why = errno_given ? g_strerror(errno_given) : "the device took no bytes";
      EXPECT_EQ(error, std::string("can't write the PNG file: ") + why);
    }
}

/* The reader holds a text chunk's keyword to the rule's length only: a
 * file whose keywords the writer would not write still opens, keyword and
 * all. */
TEST(PngFastReader, TakesKeywordsByLengthOnly) {
  struct Case {
    std::string keyword;
    PngResult result;
  } cases[] = {
    { " lead", PNG_OK },       { "trail ", PNG_OK },
    { "two  spaces", PNG_OK }, { "tab\there", PNG_OK },
    { "\x7f", PNG_OK },        { std::string(79, 'k'), PNG_OK },
    { "", PNG_DAMAGED },       { std::string(80, 'k'), PNG_DAMAGED },
  };
  ScratchDir scratch;
  Raster r = make_raster(7, 5, 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keyword);
    PngMetadata meta;
    // Built by hand because png_chunk_text refuses most of these keywords. The length 6 keeps the
    // leading zero byte that separates keyword and text; for the empty keyword the data begins
    // with that zero.
    PngChunk text = { "tEXt", c.keyword + std::string("\0value", 6) };
    meta.chunks.push_back(text);
    std::string path = scratch.path("k.png");
    ASSERT_TRUE(write_png(path, r, 1, PNG_DEFLATE_SMALL, &meta));
    PngDecoded d;
    std::string error;
    ASSERT_EQ(read_png(read_file(path), &d, &error), c.result) << error;
    if (c.result == PNG_OK) {
      ASSERT_EQ(d.texts.size(), 1u);
      EXPECT_EQ(d.texts[0].keyword, c.keyword);
      EXPECT_EQ(d.texts[0].text, "value");
    }
    png_decoded_clear(&d);
  }
}

/* Files that libpng (through ImageMagick, with its adaptive filters) writes
 * decode to the same pixels; formats the reader does not take it hands
 * back. */
TEST(PngFastReader, DecodesWhatLibpngWrites) {
  ScratchDir scratch;
  struct Case {
    int channels;
    const char *input, *options;
  } cases[] = {
    { 1, "gray", "-define png:color-type=0" },
    { 2, "rgba", "-colorspace gray -define png:color-type=4" },
    { 3, "rgb", "-define png:color-type=2" },
    { 4, "rgba", "-define png:color-type=6" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.channels);
    /* Grey + alpha comes from RGBA with equal colour channels. */
    int source_channels = c.channels == 2 ? 4 : c.channels;
    Raster r = make_raster(53, 41, source_channels, 0);
    // Red is copied over green and blue so that the conversion to grey with alpha loses nothing.
    // The raster has no padding, so steps of 4 bytes stay on pixel starts across rows.
    if (c.channels == 2)
      for (size_t i = 0; i < r.bytes.size(); i += 4)
        r.bytes[i + 1] = r.bytes[i + 2] = r.bytes[i];
    write_file(scratch.path("in.raw"), packed(r));
    std::string path = scratch.path("im.png");
    int status = -1;
    command_output(std::string("convert -size 53x41 -depth 8 ") + c.input + ":'" +
                       scratch.path("in.raw") + "' " + c.options +
                       " -define png:compression-filter=5 '" + path + "'",
                   &status);
    ASSERT_EQ(status, 0);
    PngDecoded d;
    std::string error;
    ASSERT_EQ(read_png(read_file(path), &d, &error), PNG_OK) << error;
    // Stops here on a mismatch, because as_rgba below steps through the pixels by the expected
    // channel count.
    ASSERT_EQ(d.channels, c.channels);
    command_output("convert '" + path + "' -depth 8 rgba:'" + scratch.path("back.rgba") + "'",
                   &status);
    EXPECT_TRUE(as_rgba(decoded_pixels(d), c.channels) == read_file(scratch.path("back.rgba")));
    png_decoded_clear(&d);
  }

  Raster r = make_raster(20, 10, 3, 0);
  write_file(scratch.path("in.raw"), packed(r));
  // 16-bit samples, interlacing and a palette are all valid PNG, so the answer has to be
  // PNG_NOT_HANDLED and not PNG_DAMAGED, with no pixels left behind.
  for (const char *options : { "-depth 16", "-interlace PNG", "PNG8:" }) {
    SCOPED_TRACE(options);
    std::string opts = options, prefix;
    // PNG8: is no option but a prefix of the output name, so it moves from the options to just
    // before the quoted path.
    if (opts == "PNG8:") {
      prefix = "PNG8:";
      opts = "";
    }
    std::string path = scratch.path("other.png");
    int status = -1;
    command_output("convert -size 20x10 -depth 8 rgb:'" + scratch.path("in.raw") + "' " + opts +
                       " " + prefix + "'" + path + "'",
                   &status);
    ASSERT_EQ(status, 0);
    PngDecoded d;
    std::string error;
    EXPECT_EQ(read_png(read_file(path), &d, &error), PNG_NOT_HANDLED) << error;
    EXPECT_EQ(d.pixels, nullptr);
  }

  /* A transparent colour key, which would need an alpha channel made. */
  PngMetadata meta;
  // For an RGB picture the key is three 16-bit samples, here 255 each, which explains the six
  // bytes and the explicit length.
  PngChunk trns = { "tRNS", std::string("\0\xff\0\xff\0\xff", 6) };
  meta.chunks.push_back(trns);
  std::string path = scratch.path("trns.png");
  ASSERT_TRUE(write_png(path, r, 1, PNG_DEFLATE_SMALL, &meta));
  PngDecoded d;
  std::string error;
  EXPECT_EQ(read_png(read_file(path), &d, &error), PNG_NOT_HANDLED) << error;
  EXPECT_EQ(d.pixels, nullptr);
}

/* A PNG file of r's rows, each with the filter filter_of(y) applied by
 * the plain rule, its image data in IDAT chunks of piece bytes. */
std::string filtered_png(const Raster &r, int (*filter_of)(int), size_t piece) {
  size_t n = (size_t)r.width * r.channels, bpp = (size_t)r.channels;
  std::string raw, zeros(n, '\0');
  for (int y = 0; y < r.height; y++) {
    const guchar *row = &r.bytes[y * r.stride];
    // Above the first row PNG assumes a row of zeros, and likewise zeros left of the first pixel,
    // which the two tests against bpp below provide.
    const guchar *up = y ? &r.bytes[(y - 1) * r.stride] : (const guchar *)zeros.data();
    int f = filter_of(y);
    raw += (char)f;
    for (size_t i = 0; i < n; i++) {
      int a = i >= bpp ? row[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
      // Paeth takes whichever of left, above and upper left lies nearest to a + b - c, ties going
      // to a and then b. With a = 10, b = 20, c = 12, p is 18, the distances are 8, 2 and 6, and b
      // is chosen.
      int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
      int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      int pred[5] = { 0, a, b, (a + b) / 2, paeth };
      // Predictions use the unfiltered neighbours, and the difference is kept modulo 256: a byte
      // of 5 predicted as 20 is stored as 241. The filter number indexes pred, so filter_of must
      // return 0 to 4.
      raw += (char)(row[i] - pred[f]);
    }
  }
  // length goes in as the room available and comes out as the size used, so z is cut back to it
  // afterwards.
  uLongf length = compressBound(raw.size());
  std::string z(length, '\0');
  compress2((Bytef *)&z[0], &length, (const Bytef *)raw.data(), raw.size(), 6);
  z.resize(length);
  // Indexed by the channel count, 1 to 4, giving PNG colour types 0 (grey), 4 (grey and alpha), 2
  // (RGB) and 6 (RGBA). Entry 0 is a filler.
  static const char *types[] = { "", "\0", "\4\0", "\2\0", "\6\0" };
  std::string ihdr(13, '\0');
  put_be32(&ihdr, 0, r.width);
  put_be32(&ihdr, 4, r.height);
  ihdr[8] = 8;
  ihdr[9] = types[r.channels][0];
  auto chunk = [](const char *type, const std::string &data) {
    std::string c(4, '\0');
    put_be32(&c, 0, (guint32)data.size());
    c += std::string(type, 4) + data + std::string(4, '\0');
    // The CRC can be computed only once type and data are in place, so the chunk is first built
    // with four zero bytes at its end, which are then overwritten.
    put_be32(&c, c.size() - 4, (guint32)crc32(0, (const Bytef *)c.data() + 4, data.size() + 4));
    return c;
  };
  std::string f = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
  // piece must be above 0 or the loop would not advance. With 1, each byte of the zlib stream gets
  // an IDAT chunk of its own, and even the stream's header is split.
  for (size_t at = 0; at < z.size(); at += piece)
    f += chunk("IDAT", z.substr(at, piece));
  return f + chunk("IEND", "");
}

// Rows 0 to 8 get filters 0, 2, 4, 2, 4, 1, 4, 1, 3, so all five appear within nine rows.
int filters_mixed(int y) {
  return (y * 7 + y / 3) % 5;
}
int filter_paeth(int) {
  return 4;
}
/* Paeth beside every other filter in a pair of rows, either way round. */
int filters_paired(int y) {
  // Even pairs have Paeth on the lower row and odd pairs on the upper one, with pair % 5 as the
  // partner: rows 0 to 3 get 0, 4, 4, 1.
  int pair = y / 2;
  gboolean paeth_below = pair % 2 == 0;
  return (y % 2 == 1) == paeth_below ? 4 : pair % 5;
}

/* Four Paeth rows, or one of the four another filter, each in turn. */
int filters_quads(int y) {
  // The odd row out moves down one place per group: row 0 gets filter 0, row 5 filter 1, row 10
  // filter 2. In group 4 nothing matches, as y % 4 stays below 4, so rows 16 to 19 are all Paeth.
  int group = y / 4;
  return group % 5 == y % 4 ? group % 4 : 4;
}

// What the progress callback saw: the row counts in the order told, and whether a call came from a
// thread other than caller, which the test sets to its own thread beforehand.
struct Told {
  std::vector<gint> rows;
  GThread *caller;
  bool elsewhere;
};

void told(void *user, gint rows) {
  Told *t = (Told *)user;
  t->rows.push_back(rows);
  t->elsewhere = t->elsewhere || g_thread_self() != t->caller;
}

// Returns the new buffer to the reader and also stores it in the guchar * that user points to. The
// buffer therefore stays the test's own, freed with g_free apart from png_decoded_clear.
guchar *plain_buffer(void *user, gint, gint, gint, size_t bytes) {
  return *(guchar **)user = (guchar *)g_malloc(bytes);
}

/* Every filter on the rows in turn, 1 to 4 channels, a row or a column
 * alone, strides that fit no vector, image data in many odd pieces, rows
 * unfiltered in fours and pairs and the rest left at the bottom: the pixels are
 * the raster's (and libpng's) whether the rows are unfiltered here or by 1
 * to 4 threads, told from the top on the calling thread. */
TEST(PngFastReader, RowsPhaseGivesThePixelsOnAnyNumberOfThreads) {
  const struct {
    int width, height, channels;
    int (*filter_of)(int);
    size_t piece;
  } cases[] = {
    { 1, 1, 1, filters_mixed, 1 },          { 1, 57, 3, filters_mixed, 7 },
    { 61, 1, 4, filter_paeth, 3 },          { 257, 19, 2, filters_mixed, 997 },
    { 300, 40, 3, filters_mixed, 13 },      { 513, 33, 4, filters_mixed, 65536 },
    { 1031, 23, 1, filter_paeth, 4093 },    { 1100, 70, 3, filter_paeth, 777 },
    { 2049, 9, 4, filters_mixed, 1 << 20 }, { 2, 5, 4, filter_paeth, 5 },
    { 1500, 7, 3, filter_paeth, 4096 },     { 1301, 12, 3, filters_paired, 999 },
    { 1203, 41, 3, filters_quads, 1777 },   { 77, 22, 4, filters_quads, 300 },
    { 3, 43, 3, filter_paeth, 9 },
  };
  ScratchDir scratch;
  for (const auto &c : cases) {
    Raster r = make_raster(c.width, c.height, c.channels);
    std::string file = filtered_png(r, c.filter_of, c.piece);
    /* Each worker count with the machine's best forms, then with no
     * more than SSE4.1's (pairs, not fours), then SSE2's. */
    const PngUnfilterForms forms[] = { UNFILTER_BEST, UNFILTER_SSE41, UNFILTER_SSE2 };
    // 18 runs are 3 forms times 6 worker counts: run % 6 - 1 goes from -1 to 4 and run / 6 picks
    // the form. Run 8, for instance, has 1 worker and forms[1].
    for (gint run = 0; run < 18; run++) {
      gint workers = run % 6 - 1;
      png_unfilter_forms_most(forms[run / 6]);
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                   std::to_string(c.channels) + " on " + std::to_string(workers) + " up to form " +
                   std::to_string(forms[run / 6]));
      PngDecoded d;
      PngRows *rows = NULL;
      guchar *pixels = NULL;
      std::string error;
      // The header phase obtains the pixel buffer through plain_buffer and sets rows, which
      // png_read_rows needs to fill that buffer.
      ASSERT_EQ(png_read_header((const guchar *)file.data(), file.size(),
                                png_read_default_limits(1u << 30), plain_buffer, &pixels, &d, &rows,
                                &error),
                PNG_OK)
          << error;
      Told t = { {}, g_thread_self(), false };
      // Starts as TRUE so that the check for FALSE shows that png_read_rows set it.
      gboolean surplus = TRUE;
      EXPECT_EQ(png_read_rows(rows, workers, told, &t, &surplus, &error), PNG_OK) << error;
      EXPECT_FALSE(surplus);
      EXPECT_TRUE(std::string((const char *)pixels, packed(r).size()) == packed(r));
      ASSERT_FALSE(t.rows.empty());
      // The counts told are running totals: they may repeat but not fall, and the last must equal
      // the height, or a caller drawing rows as they arrive would miss the bottom ones.
      EXPECT_EQ(t.rows.back(), c.height);
      EXPECT_TRUE(std::is_sorted(t.rows.begin(), t.rows.end()));
      EXPECT_FALSE(t.elsewhere);
      g_free(pixels);
      png_decoded_clear(&d);
    }
    // Lifts the limit left by the last six runs, so later decoding in this process uses the best
    // forms again.
    png_unfilter_forms_most(UNFILTER_BEST);
    /* libpng reads the same file to the same pixels. */
    std::string path = scratch.path("mixed.png");
    write_file(path, file);
    std::string rgba = command_output("convert '" + path + "' -depth 8 rgba:-");
    EXPECT_TRUE(rgba == as_rgba(packed(r), c.channels)) << c.width << "x" << c.height;
  }
}

/* Damage only the inflate finds, on any number of threads: refused with
 * the same line, whatever row it lies in; data past the rows flagged. */
TEST(PngFastReader, RowsPhaseRefusesLateDamageOnAnyNumberOfThreads) {
  Raster r = make_raster(1500, 40, 3, 0);
  std::string good = filtered_png(r, filters_mixed, 1 << 20);
  // The raw data is 40 * 4501 = 180040 bytes, which even uncompressed fits a piece of 1 << 20, so
  // all of it is in one IDAT chunk, right after IHDR.
  const ChunkAt idat = chunks_of(good)[1];
  std::string bad_filter = good, checksum = good, cut = good, surplus = good;
  std::string raw;
  ASSERT_TRUE(inflate_idat(good, &raw));
  // The filter byte of row 31, at 4501 * 31 = 139531. PNG defines filters 0 to 4, so 6 is invalid.
  raw[(size_t)(1500 * 3 + 1) * 31] = 6;
  uLongf length = compressBound(raw.size());
  std::string z(length, '\0');
  // Compressing again gives a matching Adler-32 for the changed data, leaving the filter number as
  // the one thing wrong. The new stream may differ in size, so the chunk is rebuilt with a fresh
  // length and CRC.
  compress2((Bytef *)&z[0], &length, (const Bytef *)raw.data(), raw.size(), 6);
  z.resize(length);
  bad_filter = good.substr(0, idat.offset) + std::string(4, '\0') + "IDAT" + z +
               std::string(4, '\0') + good.substr(idat.offset + 12 + idat.length);
  put_be32(&bad_filter, idat.offset, (guint32)z.size());
  fix_crc(&bad_filter, { "IDAT", idat.offset, (guint32)z.size() });
  // The zlib stream ends with its Adler-32, so this flips a bit of that checksum. With the chunk's
  // CRC repaired, the fault shows up only after all the rows have been inflated.
  checksum[idat.offset + 8 + idat.length - 1] ^= 1;
  fix_crc(&checksum, idat);
  // The height lies after the signature (8), IHDR's length and type (8) and the width (4), at byte
  // 20. Declaring 39 of the 40 rows leaves one row of data over, which is reported through the
  // flag while the result stays PNG_OK.
  put_be32(&surplus, 8 + 8 + 4, 39);
  fix_crc(&surplus, chunks_of(surplus)[0]);
  const struct {
    const char *name;
    const std::string &file;
    PngResult result;
    const char *says;
    gboolean surplus;
  } cases[] = {
    { "filter 6", bad_filter, PNG_DAMAGED, "damaged PNG file: row 31 has filter 6", FALSE },
    { "checksum", checksum, PNG_DAMAGED, "damaged PNG file: the image data's checksum is wrong",
      FALSE },
    { "more data than rows", surplus, PNG_OK, "", TRUE },
  };
  for (const auto &c : cases)
    for (gint workers : { -1, 1, 4 }) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(workers));
      PngDecoded d;
      PngRows *rows = NULL;
      guchar *pixels = NULL;
      std::string error;
      ASSERT_EQ(png_read_header((const guchar *)c.file.data(), c.file.size(),
                                png_read_default_limits(1u << 30), plain_buffer, &pixels, &d, &rows,
                                &error),
                PNG_OK);
      gboolean more = FALSE;
      EXPECT_EQ(png_read_rows(rows, workers, NULL, NULL, &more, &error), c.result);
      EXPECT_EQ(more, c.surplus);
      if (c.result != PNG_OK) {
        EXPECT_EQ(error, c.says);
      }
      g_free(pixels);
      png_decoded_clear(&d);
    }
}

TEST(PngFastReader, RefusesDamagedFiles) {
  ScratchDir scratch;
  Raster r = make_raster(64, 48, 3);
  std::string path = scratch.path("good.png");
  ASSERT_TRUE(write_png(path, r, 4, PNG_DEFLATE_SMALL));
  const std::string good = read_file(path);
  std::vector<ChunkAt> chunks = chunks_of(good);
  // The file has no metadata, so IDAT follows IHDR directly; the assertion guards the offsets that
  // the cases below are built on.
  const ChunkAt ihdr = chunks[0], idat = chunks[1];
  ASSERT_EQ(idat.type, "IDAT");

  struct Case {
    const char *name;
    std::function<std::string()> make;
    // The reader's limit for this case. The picture needs 64 * 48 * 3 = 9216 bytes, so 9215
    // refuses the good file by a single byte.
    size_t max_bytes;
  } cases[] = {
    { "not a PNG", [&] { return std::string("GIF89a...."); }, 1u << 30 },
    { "empty", [&] { return std::string(); }, 1u << 30 },
    { "bad CRC in IDAT",
      [&] {
        std::string f = good;
        // Changes a byte of the compressed data and leaves the CRC alone, so the mismatch between
        // the two is what gives the file away.
        f[idat.offset + 20] ^= 0x40;
        return f;
      },
      1u << 30 },
    { "cut inside IDAT", [&] { return good.substr(0, idat.offset + 30); }, 1u << 30 },
    { "cut before IEND", [&] { return good.substr(0, good.size() - 12); }, 1u << 30 },
    { "IDAT length past the end",
      [&] {
        std::string f = good;
        // Still below 2^31, the most PNG allows for a length, so it must be caught by comparison
        // with the bytes that are there; the next case goes beyond that maximum itself.
        put_be32(&f, idat.offset, 0x7ffffff0u);
        return f;
      },
      1u << 30 },
    { "IDAT length over 2^31",
      [&] {
        std::string f = good;
        put_be32(&f, idat.offset, 0xfffffff0u);
        return f;
      },
      1u << 30 },
    { "image data changed, CRC fixed",
      [&] {
        std::string f = good;
        for (int i = 0; i < 8; i++)
          f[idat.offset + 40 + i] ^= 0x5a;
        // With a matching CRC the chunk looks whole, so the damage has to be found by the inflate
        // or by the checks on its result.
        fix_crc(&f, idat);
        return f;
      },
      1u << 30 },
    { "huge declared size",
      [&] {
        std::string f = good;
        // 200000 * 200000 * 3 is 120 billion bytes, far over the 1 GiB limit and too large for 32
        // bits, so a product computed in 32 bits could wrap to something that looks acceptable.
        put_be32(&f, ihdr.offset + 8, 200000);
        put_be32(&f, ihdr.offset + 12, 200000);
        fix_crc(&f, ihdr);
        return f;
      },
      1u << 30 },
    { "over the caller's byte limit", [&] { return good; }, 64 * 48 * 3 - 1 },
    { "taller than its data",
      [&] {
        std::string f = good;
        // One row more than the data holds: the stream ends properly after 48 rows, and the reader
        // must refuse instead of returning a last row it never filled.
        put_be32(&f, ihdr.offset + 12, 49);
        fix_crc(&f, ihdr);
        return f;
      },
      1u << 30 },
    { "IHDR not first",
      [&] {
        // The copied IDAT keeps its valid CRC and the original chunks follow unchanged, so the
        // order is the sole reason to refuse.
        std::string f =
            good.substr(0, 8) + good.substr(idat.offset, idat.length + 12) + good.substr(8);
        return f;
      },
      1u << 30 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.make();
    PngDecoded d;
    std::string error;
    EXPECT_EQ(read_png(bytes, &d, &error, c.max_bytes), PNG_DAMAGED);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(d.pixels, nullptr);
  }
  // The unaltered file opens under the default limit, which ties the refusals above to the changes
  // made and not to the file they started from.
  PngDecoded d;
  std::string error;
  ASSERT_EQ(read_png(good, &d, &error), PNG_OK) << error;
  png_decoded_clear(&d);
}

} // namespace
