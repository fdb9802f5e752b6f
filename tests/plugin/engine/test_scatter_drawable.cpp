/* The pass on the embedded host, seen through the host's trace and the
 * drawable's pixels afterwards. */
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "plugin/engine/scatter.h"
#include "plugin/ui/ui.h"
#include "support/support.h"

namespace {

class PassTest : public ::testing::Test {
protected:
  void TearDown() override {
    scatter_params = { 2, 3, 10, 10 };
    unsetenv("TONEJOLT_SEED");
  }

  /* Runs the pass on image with the selection given, answering the status;
   * the trace is left in trace_. */
  GStatusType pass(const HostImage &image, SelectionKind kind = SELECTION_NONE, gint x = 0,
                   gint y = 0, gint w = 0, gint h = 0) {
    HostImage copy = make_image(image.type, image.width, image.height, [&](int px, int py, int c) {
      return image.pixels[((size_t)py * image.width + px) * image.bpp + c];
    });
    host_drawable_set(&copy, kind, x, y, w, h);
    std::string error;
    EXPECT_TRUE(trace_open(scratch_.path("trace").c_str(), &error)) << error;
    GStatusType status = scatter_drawable(host_drawable_id);
    trace_close();
    trace_ = read_trace(scratch_.path("trace"));
    return status;
  }

  std::vector<double> progress() const {
    std::vector<double> values;
    for (const auto &call : calls_named(trace_, "gimp_progress_update"))
      values.push_back(call["args"][0]);
    return values;
  }

  const guchar *out_pixel(int x, int y) const {
    HostImage *out = host_drawable_image();
    return out->pixels + ((size_t)y * out->width + x) * out->bpp;
  }

  ScratchDir scratch_;
  std::vector<nlohmann::json> trace_;
};

/* The colour scatter_pixel gives a pixel with every distance 0, which takes
 * no draws and so is the same every time. */
void zero_scatter(const guchar *in, guchar *out) {
  out[0] = in[0], out[1] = in[1], out[2] = in[2];
  scatter_pixel(&out[0], &out[1], &out[2]);
}

TEST_F(PassTest, ProgressFollowsTheInterval) {
  struct Case {
    int width, height;
    size_t reports; /* before the closing 1.0 */
    const char *note;
  } cases[] = {
    { 25, 20, 100, "500 pixels: every 5th" },
    { 15, 10, 150, "150 pixels: interval 1" },
    { 7, 7, 49, "49 pixels: no interval, every pixel" },
    { 1, 1, 1, "one pixel" },
    { 130, 70, 100, "9100 pixels over six portions" },
    { 101, 1, 101, "101 pixels: the last report before the last pixel" },
  };
  for (const Case &c : cases) {
    HostImage image = make_test_image(IMAGE_RGB, c.width, c.height);
    EXPECT_EQ(pass(image), STATUS_SUCCESS) << c.note;
    image_free(&image);
    std::vector<double> values = progress();
    ASSERT_EQ(values.size(), c.reports + 1) << c.note;
    EXPECT_EQ(values.back(), 1.0) << c.note;
    long total = (long)c.width * c.height, interval = std::max(total / 100, 1L);
    for (size_t i = 0; i < c.reports; i++)
      EXPECT_EQ(values[i], (double)((i + 1) * interval) / total) << c.note << " report " << i;
  }
}

TEST_F(PassTest, CallsComeInTheirOrder) {
  scatter_params = { 2, 0, 0, 0 };
  HostImage image = make_test_image(IMAGE_RGB, 200, 90);
  ASSERT_EQ(pass(image, SELECTION_RECT, 10, 20, 150, 60), STATUS_SUCCESS);
  image_free(&image);

  std::vector<std::string> names = call_names(trace_);
  std::vector<std::string> head(names.begin(), names.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{ "gimp_drawable_get", "gimp_drawable_color",
                                             "gimp_drawable_has_alpha", "gimp_drawable_mask_bounds",
                                             "gimp_tile_width", "gimp_tile_cache_ntiles",
                                             "gimp_pixel_rgn_init", "gimp_pixel_rgn_init",
                                             "gimp_progress_init", "gimp_pixel_rgns_register" }));
  std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{ "gimp_progress_update", "gimp_drawable_flush",
                                             "gimp_drawable_merge_shadow", "gimp_drawable_update",
                                             "gimp_drawable_detach" }));

  /* Two tiles across the 200-pixel width, one row of them per region. */
  EXPECT_EQ(calls_named(trace_, "gimp_tile_cache_ntiles")[0]["args"][0], 2 * (200 / 64) + 2);
  auto inits = calls_named(trace_, "gimp_pixel_rgn_init");
  EXPECT_EQ(inits[0]["args"], nlohmann::json({ 10, 20, 150, 60, 0, 0 }));
  EXPECT_EQ(inits[1]["args"], nlohmann::json({ 10, 20, 150, 60, 1, 1 }));
  EXPECT_EQ(calls_named(trace_, "gimp_progress_init")[0]["args"][0], "tonejolt: scattering...");
  EXPECT_EQ(calls_named(trace_, "gimp_drawable_merge_shadow")[0]["args"],
            nlohmann::json({ host_drawable_id, 1 }));
  EXPECT_EQ(calls_named(trace_, "gimp_drawable_update")[0]["args"],
            nlohmann::json({ host_drawable_id, 10, 20, 150, 60 }));
  /* Portions of the tiles the rectangle crosses: columns 10-63, 64-127,
   * 128-159 in each of the rows 20-63 and 64-79. */
  size_t portions = calls_named(trace_, "gimp_pixel_rgns_register").size() +
                    calls_named(trace_, "gimp_pixel_rgns_process").size() - 1;
  EXPECT_EQ(portions, 6u);
  EXPECT_EQ(host_undo_steps(), 1);
}

TEST_F(PassTest, EmptyRectangleStillClosesTheDrawable) {
  HostImage image = make_test_image(IMAGE_RGB, 40, 30);
  ASSERT_EQ(pass(image, SELECTION_RECT, 5, 5, 0, 10), STATUS_SUCCESS);
  EXPECT_TRUE(same_pixels(*host_drawable_image(), image));
  image_free(&image);
  std::vector<std::string> names = call_names(trace_);
  std::vector<std::string> tail(names.end() - 7, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{ "gimp_progress_init", "gimp_pixel_rgns_register",
                                             "gimp_progress_update", "gimp_drawable_flush",
                                             "gimp_drawable_merge_shadow", "gimp_drawable_update",
                                             "gimp_drawable_detach" }));
  EXPECT_EQ(progress(), std::vector<double>{ 1.0 });
}

TEST_F(PassTest, EveryPixelOfTheRectangleIsScatteredAndWritten) {
  /* With every distance 0 the result is exact: inside the rectangle each
   * pixel is its zero-distance scatter, written even when unchanged (a
   * skipped pixel would merge the shadow's zeros); outside, as it was. */
  scatter_params = { 2, 0, 0, 0 };
  for (ImageType type : { IMAGE_RGB, IMAGE_RGBA }) {
    HostImage image = make_image(type, 150, 80, [](int x, int y, int c) {
      if (x % 5 == 0)
        return (guchar)(c == 0 ? 255 : 0); /* red: written back unchanged */
      if (c == 3)
        return (guchar)(x * 3 + y); /* alpha */
      return (guchar)((x * 37 + y * 91 + c * 53 + (x * y) % 29) & 255);
    });
    const gint sx = 3, sy = 7, sw = 131, sh = 66;
    ASSERT_EQ(pass(image, SELECTION_RECT, sx, sy, sw, sh), STATUS_SUCCESS);
    long wrong = 0, changed = 0;
    for (int y = 0; y < image.height; y++)
      for (int x = 0; x < image.width; x++) {
        const guchar *in = image.pixels + ((size_t)y * image.width + x) * image.bpp;
        guchar expected[4] = { in[0], in[1], in[2], image.bpp == 4 ? in[3] : (guchar)0 };
        if (x >= sx && x < sx + sw && y >= sy && y < sy + sh)
          zero_scatter(in, expected);
        wrong += memcmp(out_pixel(x, y), expected, image.bpp) != 0;
        changed += memcmp(out_pixel(x, y), in, image.bpp) != 0;
      }
    EXPECT_EQ(wrong, 0) << image_type_name(type);
    EXPECT_GT(changed, 1000) << image_type_name(type);
    image_free(&image);
  }
}

TEST_F(PassTest, AlphaIsCopiedUnchanged) {
  setenv("TONEJOLT_SEED", "7", 1);
  scatter_params = { 2, 30, 60, 60 };
  HostImage image = make_test_image(IMAGE_RGBA, 70, 70);
  ASSERT_EQ(pass(image), STATUS_SUCCESS);
  long alpha_changed = 0, colour_changed = 0;
  for (size_t i = 0; i < 70 * 70; i++) {
    alpha_changed += host_drawable_image()->pixels[4 * i + 3] != image.pixels[4 * i + 3];
    colour_changed += memcmp(host_drawable_image()->pixels + 4 * i, image.pixels + 4 * i, 3) != 0;
  }
  EXPECT_EQ(alpha_changed, 0);
  EXPECT_GT(colour_changed, 70 * 70 / 2);
  image_free(&image);
}

TEST_F(PassTest, OnlyRgbDrawablesAreTouched) {
  for (ImageType type : { IMAGE_GRAY, IMAGE_GRAYA, IMAGE_INDEXED, IMAGE_INDEXEDA }) {
    HostImage image = make_test_image(type, 20, 20);
    EXPECT_EQ(pass(image), STATUS_EXECUTION_ERROR) << image_type_name(type);
    EXPECT_TRUE(same_pixels(*host_drawable_image(), image)) << image_type_name(type);
    EXPECT_EQ(call_names(trace_),
              (std::vector<std::string>{ "gimp_drawable_get", "gimp_drawable_color",
                                         "gimp_drawable_detach" }))
        << image_type_name(type);
    EXPECT_EQ(host_undo_steps(), 0);
    image_free(&image);
  }
}

TEST_F(PassTest, SeedDecidesTheNoise) {
  HostImage image = make_test_image(IMAGE_RGB, 64, 64);
  auto result_with = [&](const char *seed) {
    if (seed)
      setenv("TONEJOLT_SEED", seed, 1);
    else
      unsetenv("TONEJOLT_SEED");
    EXPECT_EQ(pass(image), STATUS_SUCCESS);
    HostImage *out = host_drawable_image();
    return std::string((const char *)out->pixels, (size_t)64 * 64 * 3);
  };
  std::string first = result_with("42");
  EXPECT_EQ(result_with("42"), first);
  EXPECT_NE(result_with("43"), first);
  /* From the clock: two passes within the same second still differ. */
  EXPECT_NE(result_with(NULL), result_with(NULL));
  image_free(&image);
}

/* The row's vector forms, each on its own; a form the machine lacks is
 * skipped. */
const struct VectorForm {
  RowForm form;
  const char *name;
} vector_forms[] = { { ROW_AVX2, "Avx2" }, { ROW_AVX512, "Avx512" } };

void PrintTo(const VectorForm &form, std::ostream *out) {
  *out << form.name;
}

/* Puts the widest form back after a test that chose one. */
class RowTest : public ::testing::TestWithParam<VectorForm> {
protected:
  void SetUp() override {
    if (!row_form_use(GetParam().form))
      GTEST_SKIP() << "this machine lacks " << GetParam().name;
  }
  void TearDown() override {
    row_form_use(row_form_best());
    scatter_params = { 2, 3, 10, 10 };
    random_script(NULL, 0);
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, RowTest, ::testing::ValuesIn(vector_forms),
                         [](const ::testing::TestParamInfo<VectorForm> &info) {
                           return std::string(info.param.name);
                         });

/* The pass takes rows eight pixels at a time where it can, in groups of
 * eight whether a form works on eight lanes or sixteen; every pixel must
 * come out as scatter_pixel makes it from the same draws. A group of eight
 * pixels taking n draws each takes the next 8n draws lane by lane (draw m of
 * pixel k is the group's draw 8m + k); the pixels after the last group take
 * theirs in order. */
TEST_P(RowTest, GiveWhatThePixelOperationGivesFromTheSameDraws) {
  /* Among the distances, 93, 151 and 186 are ones whose magnitudes the
   * rows' integer form misses for some draw, so the double form must take
   * over, and 2147483647 one beyond the integer form's range. The counts
   * give odd and even numbers of groups, one group alone and none, and
   * rows longer than one batch of draws. */
  struct Case {
    ScatterParams params;
    guint count, stride;
  } cases[] = {
    { { 2, 3, 10, 10 }, 4099, 3 }, { { 1, 255, 255, 255 }, 1001, 4 },
    { { 8, 3, 10, 10 }, 517, 3 },  { { 0, 40, 0, 90 }, 203, 3 },
    { { -4, 0, 77, 0 }, 130, 4 },  { { 3, 300, 256, 1000 }, 411, 3 },
    { { 2, -1, 10, 10 }, 64, 3 },  { { 2, 10, 10, -3 }, 66, 4 },
    { { 16, 5, 5, 5 }, 77, 3 },    { { 17, 5, 5, 5 }, 41, 3 },
    { { 2, 0, 0, 0 }, 9, 3 },      { { 2, 2147483647, 1, 2 }, 38, 4 },
    { { 5, 7, 0, 0 }, 5, 3 },      { { 4, 93, 151, 186 }, 203, 4 },
    { { 16, 9, 9, 9 }, 1031, 4 },  { { 1, 0, 0, 4 }, 15, 4 },
    { { 3, 20, 0, 0 }, 24, 3 },    { { 2, 3, 10, 10 }, 8, 4 },
  };
  for (const Case &c : cases) {
    std::vector<guchar> in(c.count * c.stride), by_row(in.size()), by_pixel(in.size());
    for (size_t i = 0; i < in.size(); i++)
      in[i] = (guchar)((i * 2654435761u) >> 13);
    /* Bytes past the row's end that the row must leave alone. */
    std::vector<guchar> row_and_beyond(in.size() + 64, 0x5a);
    scatter_params = c.params;
    guint fractions = std::max(c.params.holdness, 1), per_pixel = 0;
    for (gint32 d :
         { c.params.hue_distance, c.params.saturation_distance, c.params.value_distance })
      per_pixel += d > 0 ? fractions + 1 : 0;

    /* An odd start: a draw taken before leaves the generator mid-output. */
    random_seed(2024);
    random_draw();
    std::vector<gint32> sequence(c.count * per_pixel + 1);
    for (gint32 &d : sequence)
      d = random_draw();
    std::vector<gint32> script;
    guint groups = c.params.holdness <= 16 ? c.count / 8 : 0;
    for (guint g = 0; g < groups; g++)
      for (guint k = 0; k < 8; k++)
        for (guint m = 0; m < per_pixel; m++)
          script.push_back(sequence[g * 8 * per_pixel + 8 * m + k]);
    script.insert(script.end(), sequence.begin() + groups * 8 * per_pixel, sequence.end() - 1);

    random_seed(2024);
    random_draw();
    scatter_row(in.data(), row_and_beyond.data(), c.count, c.stride);
    EXPECT_EQ(random_draw(), sequence.back()) << "the row took its draws and no more";
    memcpy(by_row.data(), row_and_beyond.data(), by_row.size());
    EXPECT_EQ(std::vector<guchar>(row_and_beyond.begin() + (long)in.size(), row_and_beyond.end()),
              std::vector<guchar>(64, 0x5a))
        << "bytes past the row written, " << c.count << " pixels";

    random_script(script.data(), (gint)script.size());
    for (guint p = 0; p < c.count; p++) {
      const guchar *from = &in[p * c.stride];
      guchar *to = &by_pixel[p * c.stride];
      to[0] = from[0], to[1] = from[1], to[2] = from[2];
      scatter_pixel(&to[0], &to[1], &to[2]);
      if (c.stride == 4)
        to[3] = from[3];
    }
    EXPECT_EQ(random_script_taken(), (gint)script.size());
    random_script(NULL, 0);
    EXPECT_EQ(by_row, by_pixel) << "holdness " << c.params.holdness << ", hue "
                                << c.params.hue_distance << ", " << c.count << " pixels";
  }
}

/* The rows convert back to RGB with single-precision final products and
 * take the round trip's formula from the sector; both must give what the
 * two conversions give, for every hue, saturation and value. */
TEST_P(RowTest, RoundTripOfEveryTripleAsTheConversions) {
  gint32 h[16], s[16], v[16], h2[16], s2[16];
  guint32 rgb[16];
  long wrong = 0;
  for (int i = 0; i < 1 << 24; i += 16) {
    for (int k = 0; k < 16; k++)
      h[k] = (i + k) >> 16, s[k] = ((i + k) >> 8) & 255, v[k] = (i + k) & 255;
    ASSERT_TRUE(round_trip_sixteen(GetParam().form, h, s, v, rgb, h2, s2));
    for (int k = 0; k < 16; k++) {
      gint32 r = h[k], g = s[k], b = v[k];
      hsv_to_rgb(&r, &g, &b);
      guint32 packed = (guint32)r | (guint32)g << 8 | (guint32)b << 16;
      rgb_to_hsv(&r, &g, &b);
      wrong += rgb[k] != packed || h2[k] != r || s2[k] != g;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_P(RowTest, EveryColourWithNoDistanceAsThePixelOperation) {
  scatter_params = { 2, 0, 0, 0 };
  for (guint stride : { 3u, 4u }) {
    std::vector<guchar> in((size_t)stride << 24), by_row(in.size());
    for (size_t i = 0; i < (size_t)1 << 24; i++) {
      guchar *p = &in[stride * i];
      p[0] = (guchar)(i >> 16), p[1] = (guchar)(i >> 8), p[2] = (guchar)i;
      if (stride == 4)
        p[3] = (guchar)(i * 37);
    }
    scatter_row(in.data(), by_row.data(), 1 << 24, stride);
    long wrong = 0;
    for (size_t i = 0; i < (size_t)1 << 24; i++) {
      guchar p[4] = { in[stride * i], in[stride * i + 1], in[stride * i + 2], (guchar)(i * 37) };
      scatter_pixel(&p[0], &p[1], &p[2]);
      wrong += memcmp(p, &by_row[stride * i], stride) != 0;
    }
    EXPECT_EQ(wrong, 0) << stride << " bytes a pixel";
  }
}

} // namespace
