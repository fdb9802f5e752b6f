/* Times writing and reading one PNG file with the fast writer and reader
 * and with the libraries they stand in for: libpng (level 1, Sub filter, as
 * the host has written so far, and reading), libspng and libvips. Prints
 * one line a measure: the best of N wall-clock runs and the file size.
 * Usage: tonejolt_png_parts IMAGE.png [RUNS] [SCRATCH_DIR] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <png.h>
#include <spng.h>
#include <vips/vips.h>

#include "host/io/io.h"
#include "png/png.h"

// Seconds as a double from the monotonic clock, so that setting the system time during a run can't
// distort a difference.
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Keeps the shortest run, as other load on the machine can only add time. f is repeated whole, so
// it must be able to start again from what its last run left behind.
static double best_of(int runs, const std::function<void()> &f) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

// The -1 of a failed stat is also what report takes as having no size to print.
static off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The whole file as bytes; a file that can't be opened gives an empty string, the same as an empty
// file.
static std::string slurp(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return s;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    s.append(buf, n);
  fclose(f);
  return s;
}

// An image of one byte a sample, with rows from the top down and no padding between them: row y
// starts at y * width * channels. The readers' results can therefore be compared as plain byte
// arrays.
struct Pixels {
  std::vector<guchar> data;
  int width = 0, height = 0, channels = 0;
};

/* libpng, with its own settings: the default filter and CRC handling. */
static bool libpng_read(const std::string &path, Pixels *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to here, where setjmp then returns nonzero. Every
  // libpng call below relies on this one exit to free the structs and close the file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, NULL);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out->width = (int)png_get_image_width(png, info);
  out->height = (int)png_get_image_height(png, info);
  out->channels = png_get_channels(png, info);
  size_t row = (size_t)out->width * (size_t)out->channels;
  out->data.resize(row * (size_t)out->height);
  // png_read_image wants a pointer to each row, as it goes over the rows several times when the
  // file is interlaced.
  std::vector<png_bytep> rows((size_t)out->height);
  for (int y = 0; y < out->height; y++)
    rows[(size_t)y] = out->data.data() + (size_t)y * row;
  png_read_image(png, rows.data());
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  fclose(f);
  return true;
}

/* The host's writer as it is: level 1, Sub filter only. */
static bool libpng_write(const std::string &path, const Pixels &px) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  // As in libpng_read, an error in any libpng call below comes back here. The file may by then be
  // partly written, and it is left in place.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  // Indexed by the channel count, 1 to 4, so 3 gives RGB; entry 0 only fills the place of a count
  // that doesn't occur.
  static const int types[5] = { 0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA };
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  // With a single filter allowed, libpng has no choice to weigh up for each row.
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_IHDR(png, info, (png_uint_32)px.width, (png_uint_32)px.height, 8, types[px.channels],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  size_t row = (size_t)px.width * (size_t)px.channels;
  for (int y = 0; y < px.height; y++)
    png_write_row(png, px.data.data() + (size_t)y * row);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  fclose(f);
  return true;
}

// SPNG_FMT_PNG keeps the file's own pixel format instead of converting it, which lets main compare
// the result with libpng's byte for byte. The context reads straight from bytes, which must stay
// unchanged until it is freed.
static bool spng_read(const std::string &bytes, std::vector<guchar> *out) {
  spng_ctx *ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  size_t size = 0;
  bool ok = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0;
  if (ok) {
    out->resize(size);
    ok = spng_decode_image(ctx, out->data(), size, SPNG_FMT_PNG, 0) == 0;
  }
  spng_ctx_free(ctx);
  return ok;
}

/* Our writer's sink: a plain file, which takes whole writes. */
static gboolean fd_sink(void *user, const void *bytes, size_t length) {
  // A short write counts as a failure, just as an error does; nothing is retried.
  return write(*(int *)user, bytes, length) == (ssize_t)length;
}

// Writes px to path with the given filter rule and deflater; 0 workers means every usable core.
// Opening and truncating the file are part of what best_of times, as they are for libpng_write.
static bool ours_write(const std::string &path, const Pixels &px, PngFilterRule rule,
                       PngDeflater deflater, int workers) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  PngImageDesc desc = {
    px.data.data(), px.width, px.height, px.channels, (size_t)px.width * (size_t)px.channels,
    rule,           deflater
  };
  std::string error;
  gboolean ok = png_write_image(fd_sink, &fd, &desc, NULL, workers ? workers : host_cores_usable(),
                                &error) == PNG_OK;
  close(fd);
  if (!ok)
    fprintf(stderr, "write: %s\n", error.c_str());
  return ok;
}

static void report(const char *what, double seconds, off_t size) {
  if (size >= 0)
    printf("%-44s %8.3f s %12lld bytes\n", what, seconds, (long long)size);
  else
    printf("%-44s %8.3f s\n", what, seconds);
  // Flushed line by line, so that results show as they are measured and keep their order with the
  // messages on stderr when both go to one file.
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s IMAGE.png [RUNS] [SCRATCH_DIR]\n", argv[0]);
    return 2;
  }
  if (VIPS_INIT(argv[0]))
    return 1;
  std::string input = argv[1];
  int runs = argc > 2 ? atoi(argv[2]) : 5;
  std::string dir = argc > 3 ? argv[3] : "/tmp";
  // The reference for the whole run: every writer gets these pixels, and every file read back must
  // give them again.
  Pixels px;
  if (!libpng_read(input, &px)) {
    fprintf(stderr, "can't read %s\n", input.c_str());
    return 1;
  }
  printf("%s: %d x %d, %d channels, best of %d runs, %d workers\n", input.c_str(), px.width,
         px.height, px.channels, runs, host_cores_usable());

  /* Writing */
  std::string ref = dir + "/png_parts_libpng.png";
  report("write libpng level 1 Sub", best_of(runs, [&] { libpng_write(ref, px); }), file_size(ref));
  struct {
    const char *name;
    PngFilterRule rule;
    PngDeflater deflater;
    int workers;
  } writes[] = {
    { "write ours, zlib 1, Avg", PNG_FILTER_RULE_AUTO, PNG_DEFLATE_SMALL, 0 },
    { "write ours, zlib 1, Paeth", PNG_FILTER_RULE_PAETH, PNG_DEFLATE_SMALL, 0 },
    { "write ours, zlib 1, Sub", PNG_FILTER_RULE_SUB, PNG_DEFLATE_SMALL, 0 },
    { "write ours, zlib 1, Avg, 1 worker", PNG_FILTER_RULE_AUTO, PNG_DEFLATE_SMALL, 1 },
    { "write ours, ISA-L 1, Paeth", PNG_FILTER_RULE_AUTO, PNG_DEFLATE_FASTEST, 0 },
    { "write ours, ISA-L 1, Avg", PNG_FILTER_RULE_AVG, PNG_DEFLATE_FASTEST, 0 },
    { "write ours, ISA-L 1, Sub", PNG_FILTER_RULE_SUB, PNG_DEFLATE_FASTEST, 0 },
    { "write ours, ISA-L 1, Paeth, 1 worker", PNG_FILTER_RULE_AUTO, PNG_DEFLATE_FASTEST, 1 },
  };
  std::string ours = dir + "/png_parts_ours.png", fastest = dir + "/png_parts_fastest.png";
  for (const auto &w : writes) {
    // All entries write to this one path, each truncating what the entry before it left there.
    std::string path = dir + "/png_parts_w.png";
    double t = best_of(runs, [&] { ours_write(path, px, w.rule, w.deflater, w.workers); });
    // The size has to be taken before the rename below moves the file away.
    report(w.name, t, file_size(path));
    // Keeps two of the files for the reading part: the AUTO rule on every core with
    // PNG_DEFLATE_SMALL becomes ours, with PNG_DEFLATE_FASTEST fastest. The one-worker entries use
    // AUTO too, so the worker count is needed to tell them apart.
    if (w.rule == PNG_FILTER_RULE_AUTO && w.workers == 0)
      rename(path.c_str(), w.deflater == PNG_DEFLATE_SMALL ? ours.c_str() : fastest.c_str());
  }
  // The last entry isn't renamed, so its file is still here.
  unlink((dir + "/png_parts_w.png").c_str());

  /* Reading, each file from a buffer already in memory where the reader
   * takes one, else from the page cache. */
  for (const std::string &path : { ref, ours, fastest, input }) {
    // Read outside the timings; this also brings the file into the page cache before libpng_read
    // opens it by path.
    std::string bytes = slurp(path);
    printf("-- reading %s (%zu bytes)\n", path.c_str(), bytes.size());
    // Lives outside the timed function, so runs after the first reuse its storage, and the last
    // run's pixels stay for the comparison below.
    Pixels back;
    report("read libpng", best_of(runs, [&] { libpng_read(path, &back); }), -1);
    std::vector<guchar> spng_out;
    report("read libspng (buffer)", best_of(runs, [&] { spng_read(bytes, &spng_out); }), -1);
    report("read libvips pngload (buffer, to memory)",
           best_of(runs,
                   [&] {
                     VipsImage *image = NULL;
                     // Loading mostly reads the header, as libvips decodes on demand; writing the
                     // image to memory is what makes it decode the pixels, so both calls have to
                     // be timed together.
                     if (vips_pngload_buffer((void *)bytes.data(), bytes.size(), &image, NULL) ==
                         0) {
                       size_t n;
                       void *mem = vips_image_write_to_memory(image, &n);
                       g_free(mem);
                       g_object_unref(image);
                     }
                   }),
           -1);
    PngDecoded decoded;
    // Needed before the first run, since each run begins by clearing decoded.
    decoded.pixels = NULL;
    bool same = false;
    report("read ours (buffer)",
           best_of(runs,
                   [&] {
                     std::string error;
                     png_decoded_clear(&decoded);
                     // The limit is 17179869184; 1 is cast first because a shift by 34 doesn't fit
                     // an int.
                     if (png_read_image((const guchar *)bytes.data(), bytes.size(),
                                        png_read_default_limits((size_t)1 << 34), &decoded,
                                        &error) != PNG_OK)
                       fprintf(stderr, "read: %s\n", error.c_str());
                   }),
           -1);
    // The order matters: the pointer and then the size are checked before memcmp reads that many
    // bytes from both. The sizes agree only if our reader's rows are as tightly packed as
    // libpng's.
    same = decoded.pixels && back.data.size() == (size_t)decoded.height * decoded.rowstride &&
           memcmp(back.data.data(), decoded.pixels, back.data.size()) == 0 && spng_out == back.data;
    // Only now, as the comparison above still reads these pixels.
    png_decoded_clear(&decoded);
    printf("pixels of libpng, libspng and ours %s\n", same ? "identical" : "DIFFER");
    // Readers that agree with each other aren't enough: the pixels must also be those first read
    // from the input, which checks the writers. A mismatch returns before the unlinks below, so
    // the written files stay in the scratch directory.
    if (!same || back.data != px.data) {
      fprintf(stderr, "decoded pixels differ\n");
      return 1;
    }
  }
  unlink(ref.c_str());
  unlink(ours.c_str());
  unlink(fastest.c_str());
  return 0;
}
