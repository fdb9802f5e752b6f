/* The writers' pieces: a PNG or JPEG file made piece by piece, the pieces
 * encoded in any order from rows given apart (one first from wrong rows and
 * again from the right ones, one forgotten, some left to the end), is the
 * file the whole-image call writes, byte for byte; so is one whose first
 * pieces were put out in turn, and some of them cut off again, before the
 * finish wrote the rest. The same rows come out in the same bytes on
 * whatever thread encodes them. */
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg/jpeg.h"
#include "png/png.h"

namespace {

enum Writer { WRITER_PNG, WRITER_JPEG };

struct StripsCase {
  Writer writer;
  int width, height, channels;
  int workers; /* the PNG cut depends on it */
};

gboolean to_string(void *user, const void *bytes, size_t length) {
  ((std::string *)user)->append((const char *)bytes, length);
  return TRUE;
}

/* The one writer's calls, behind one shape. */
struct Set {
  Writer writer;
  PngStripSet *png = NULL;
  JpegStripSet *jpeg = NULL;
};

std::vector<guchar> test_pixels(const StripsCase &c) {
  std::vector<guchar> pixels((size_t)c.width * c.height * c.channels);
  std::mt19937 random(7);
  for (size_t i = 0; i < pixels.size(); i++)
    pixels[i] = (guchar)((i * 7 / 5 + (i / (c.width * c.channels)) * 3) ^ (random() & 15));
  return pixels;
}

std::string whole_file(const StripsCase &c, const std::vector<guchar> &pixels, Set *set) {
  std::string file, error;
  size_t stride = (size_t)c.width * c.channels;
  if (c.writer == WRITER_PNG) {
    PngImageDesc desc = { pixels.data(),      c.width, c.height,
                          c.channels,         stride,  PNG_FILTER_RULE_AUTO,
                          PNG_DEFLATE_FASTEST };
    EXPECT_EQ(png_write_image(to_string, &file, &desc, NULL, c.workers, &error), PNG_OK) << error;
    desc.pixels = NULL;
    EXPECT_EQ(png_strips_begin(&desc, NULL, c.workers, &set->png, &error), PNG_OK) << error;
  } else {
    JpegImageDesc desc = {};
    desc.pixels = pixels.data();
    desc.width = c.width;
    desc.height = c.height;
    desc.channels = c.channels;
    desc.rowstride = stride;
    desc.quality = 85;
    desc.h_sampling = desc.v_sampling = 2;
    EXPECT_EQ(jpeg_write_image(to_string, &file, &desc, c.workers, &error), JPEG_OK) << error;
    desc.pixels = NULL;
    EXPECT_EQ(jpeg_strips_begin(&desc, &set->jpeg, &error), JPEG_OK) << error;
  }
  return file;
}

int count(const Set *set) {
  return set->png ? png_strips_count(set->png) : jpeg_strips_count(set->jpeg);
}

void rows_of(const Set *set, int piece, gint *from, gint *to) {
  if (set->png)
    png_strips_rows(set->png, piece, from, to);
  else
    jpeg_strips_rows(set->jpeg, piece, from, to);
}

bool encode(Set *set, int piece, const guchar *rows, size_t stride) {
  std::string error;
  if (set->png)
    return png_strips_encode(set->png, piece, rows, stride, &error) == PNG_OK;
  return jpeg_strips_encode(set->jpeg, piece, rows, stride, &error) == JPEG_OK;
}

/* Rows from to to - 1 of pixels copied with a wider stride, as a scratch
 * buffer of a piece's rows would be; each byte plus offset. */
std::vector<guchar> rows_copy(const StripsCase &c, const std::vector<guchar> &pixels, gint from,
                              gint to, size_t stride, guchar offset) {
  size_t row = (size_t)c.width * c.channels;
  std::vector<guchar> rows((size_t)(to - from) * stride, 0xee);
  for (gint y = from; y < to; y++)
    for (size_t i = 0; i < row; i++)
      rows[(size_t)(y - from) * stride + i] = (guchar)(pixels[(size_t)y * row + i] + offset);
  return rows;
}

TEST(WriterStrips, PiecesInAnyOrderMakeTheWholeImagesBytes) {
  const StripsCase cases[] = {
    { WRITER_PNG, 1, 1, 1, 1 },      { WRITER_PNG, 37, 300, 3, 4 },
    { WRITER_PNG, 200, 333, 4, 15 }, { WRITER_PNG, 64, 129, 2, 3 },
    { WRITER_JPEG, 1, 1, 1, 1 },     { WRITER_JPEG, 45, 300, 3, 4 },
    { WRITER_JPEG, 333, 517, 1, 2 }, { WRITER_JPEG, 130, 1000, 3, 0 },
  };
  for (const StripsCase &c : cases) {
    std::string what = std::string(c.writer == WRITER_PNG ? "PNG " : "JPEG ") +
                       std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                       std::to_string(c.channels);
    std::vector<guchar> pixels = test_pixels(c);
    Set set = { c.writer };
    std::string whole = whole_file(c, pixels, &set);
    ASSERT_TRUE(set.png || set.jpeg) << what;
    std::vector<int> order((size_t)count(&set));
    for (size_t i = 0; i < order.size(); i++)
      order[i] = (int)i;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    size_t stride = (size_t)c.width * c.channels + 5;
    for (size_t k = 0; k < order.size(); k++) {
      /* Every third left to the end; the first made from wrong rows, then
       * again; the second forgotten after. */
      if (k % 3 == 2)
        continue;
      gint from, to;
      rows_of(&set, order[k], &from, &to);
      ASSERT_TRUE(from >= 0 && from < to && to <= c.height) << what;
      if (k == 0) {
        ASSERT_TRUE(
            encode(&set, order[k], rows_copy(c, pixels, from, to, stride, 9).data(), stride))
            << what;
      }
      ASSERT_TRUE(encode(&set, order[k], rows_copy(c, pixels, from, to, stride, 0).data(), stride))
          << what;
      if (k == 1 && set.png)
        png_strips_forget(set.png, order[k]);
      else if (k == 1)
        jpeg_strips_forget(set.jpeg, order[k]);
    }
    std::string pieces, error;
    size_t row = (size_t)c.width * c.channels;
    if (set.png)
      EXPECT_EQ(png_strips_finish(set.png, pixels.data(), row, to_string, &pieces, &error), PNG_OK);
    else
      EXPECT_EQ(
          jpeg_strips_finish(set.jpeg, pixels.data(), row, c.workers, to_string, &pieces, &error),
          JPEG_OK);
    EXPECT_EQ(pieces.size(), whole.size()) << what << ": " << error;
    EXPECT_TRUE(pieces == whole) << what << ": the bytes differ";
    png_strips_free(set.png);
    jpeg_strips_free(set.jpeg);
  }
}

bool put(Set *set, int piece, std::string *file) {
  std::string error;
  if (set->png)
    return png_strips_put(set->png, piece, to_string, file, &error) == PNG_OK;
  return jpeg_strips_put(set->jpeg, piece, to_string, file, &error) == JPEG_OK;
}

struct PutCase {
  StripsCase image;
  int put;     /* pieces put in turn (-1: every one) */
  int cut_at;  /* the file cut back to before this piece (-1: not cut) */
  int changed; /* a piece put from wrong rows, to be cut off (-1: none) */
};

TEST(WriterStrips, PiecesPutInTurnThenCutBackMakeTheWholeImagesBytes) {
  const PutCase cases[] = {
    { { WRITER_PNG, 37, 300, 3, 4 }, 2, -1, -1 },
    { { WRITER_PNG, 37, 300, 3, 4 }, -1, -1, -1 }, /* the finish writes IEND alone */
    { { WRITER_PNG, 200, 333, 4, 15 }, 9, 4, 4 },
    { { WRITER_PNG, 64, 129, 2, 3 }, -1, 0, 1 }, /* cut back to nothing: the head again */
    { { WRITER_PNG, 1, 1, 1, 1 }, 1, -1, -1 },
    { { WRITER_JPEG, 45, 300, 3, 4 }, 1, -1, -1 },
    { { WRITER_JPEG, 45, 300, 3, 4 }, -1, -1, -1 }, /* EOI alone */
    { { WRITER_JPEG, 333, 517, 1, 2 }, 3, 1, 2 },
    { { WRITER_JPEG, 130, 1000, 3, 0 }, -1, 0, 0 },
  };
  for (const PutCase &c : cases) {
    std::string what = std::string(c.image.writer == WRITER_PNG ? "PNG " : "JPEG ") +
                       std::to_string(c.image.width) + " put " + std::to_string(c.put) + " cut " +
                       std::to_string(c.cut_at);
    std::vector<guchar> pixels = test_pixels(c.image);
    Set set = { c.image.writer };
    std::string whole = whole_file(c.image, pixels, &set), file;
    ASSERT_TRUE(set.png || set.jpeg) << what;
    int puts = c.put < 0 ? count(&set) : std::min(c.put, count(&set));
    size_t stride = (size_t)c.image.width * c.image.channels;
    std::vector<size_t> at;
    for (int i = 0; i < puts; i++) {
      gint from, to;
      rows_of(&set, i, &from, &to);
      guchar offset = i == c.changed ? 9 : 0;
      ASSERT_TRUE(
          encode(&set, i, rows_copy(c.image, pixels, from, to, stride, offset).data(), stride))
          << what;
      /* Out of turn is refused, and writes nothing. */
      if (i + 1 < count(&set)) {
        EXPECT_FALSE(put(&set, i + 1, &file)) << what;
      }
      at.push_back(file.size());
      ASSERT_TRUE(put(&set, i, &file)) << what << " " << i;
    }
    if (c.cut_at >= 0) {
      file.resize(at[(size_t)c.cut_at]);
      if (set.png)
        png_strips_unput(set.png, c.cut_at);
      else
        jpeg_strips_unput(set.jpeg, c.cut_at);
    }
    std::string error;
    if (set.png) {
      EXPECT_EQ(png_strips_finish(set.png, pixels.data(), stride, to_string, &file, &error),
                PNG_OK);
    } else {
      EXPECT_EQ(jpeg_strips_finish(set.jpeg, pixels.data(), stride, c.image.workers, to_string,
                                   &file, &error),
                JPEG_OK);
    }
    EXPECT_EQ(file.size(), whole.size()) << what << ": " << error;
    EXPECT_TRUE(file == whole) << what << ": the bytes differ";
    png_strips_free(set.png);
    jpeg_strips_free(set.jpeg);
  }
}

/* A thread's run: every piece of the set encoded and put in turn from the
 * one image's rows, then taken back for the next run. */
struct ThreadRun {
  PngStripSet *set;
  const guchar *pixels;
  size_t stride;
  std::string file, error;
};

void *encode_and_put_all(void *data) {
  ThreadRun *run = (ThreadRun *)data;
  for (gint i = 0; i < png_strips_count(run->set) && run->error.empty(); i++) {
    gint from, to;
    png_strips_rows(run->set, i, &from, &to);
    if (png_strips_encode(run->set, i, run->pixels + (size_t)from * run->stride, run->stride,
                          &run->error) != PNG_OK ||
        png_strips_put(run->set, i, to_string, &run->file, &run->error) != PNG_OK)
      run->error += " (piece " + std::to_string(i) + ")";
  }
  png_strips_unput(run->set, 0);
  return NULL;
}

/* Each run on a thread whose stack lies 64 KiB further on than the last.
 * Short rows of few values, each repeating its first filtered bytes a
 * little further on, one row a piece: where a deflate's matches depend on
 * where in memory it runs, some of these come out in other bytes. */
TEST(WriterStrips, TheSameRowsGiveTheSameBytesOnAnyThread) {
  enum { width = 300, height = 64, places = 64 };
  const size_t step = (size_t)1 << 16, stack = (size_t)1 << 20;
  std::vector<guchar> pixels((size_t)width * height);
  std::mt19937 random(11);
  for (int y = 0; y < height; y++) {
    /* The row as the Sub filter makes it, its filter byte first. */
    std::vector<guchar> filtered(width + 1, 1);
    for (int x = 1; x <= width; x++)
      filtered[x] = (guchar)(random() % 16);
    std::copy(filtered.begin() + 1, filtered.begin() + 9, filtered.begin() + 60);
    std::copy(filtered.begin(), filtered.begin() + 8, filtered.begin() + 120);
    std::copy(filtered.begin() + 2, filtered.begin() + 10, filtered.begin() + 180);
    guchar *row = &pixels[(size_t)y * width];
    for (int x = 0; x < width; x++)
      row[x] = (guchar)(filtered[x + 1] + (x > 0 ? row[x - 1] : 0));
  }
  PngImageDesc desc = { NULL, width, height, 1, width, PNG_FILTER_RULE_SUB, PNG_DEFLATE_FASTEST };
  PngStripSet *set = NULL;
  std::string error;
  ASSERT_EQ(png_strips_begin(&desc, NULL, height, &set, &error), PNG_OK) << error;
  ASSERT_EQ(png_strips_count(set), height);
  size_t region = stack + places * step;
  guchar *stacks = (guchar *)mmap(NULL, region, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(stacks, MAP_FAILED);
  std::string first;
  int differing = 0;
  for (int place = 0; place < places; place++) {
    ThreadRun run = { set, pixels.data(), width, "", "" };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stacks + place * step, stack);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, encode_and_put_all, &run), 0);
    pthread_join(thread, NULL);
    pthread_attr_destroy(&attr);
    madvise(stacks + place * step, stack, MADV_DONTNEED);
    ASSERT_EQ(run.error, "");
    if (place == 0)
      first = run.file;
    differing += run.file != first;
  }
  EXPECT_EQ(differing, 0) << "of " << places << " runs";
  munmap(stacks, region);
  png_strips_free(set);
}

} // namespace
