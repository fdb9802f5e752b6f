/* The pixel operation against the exact values of its definition: the
 * conversion and move tables, the scripted draws, and the census of every
 * colour with all distances 0. */
#include <math.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "plugin/engine/scatter.h"

namespace {

// Holds the pixel operation to exact results. Hand-worked tables and plain reference versions
// check the two conversions, over every input as well as on chosen ones. Scripted draws then
// replace chance, so that each move and the number of draws it takes can be predicted, and a
// census runs every colour through scatter_pixel against a result built from the references alone.
// The settings and the script are process-wide state, which PixelTest resets after each of its
// tests. The last tests seed the real random source and check its range, evenness and
// repeatability.
struct Triple {
  gint32 a, b, c;
  bool operator==(const Triple &o) const {
    return a == o.a && b == o.b && c == o.c;
  }
};

// Lets a failed comparison print the three numbers instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Triple &t) {
  return out << "(" << t.a << ", " << t.b << ", " << t.c << ")";
}

// The conversion works in place through pointers. Taking the triple by value leaves the caller's
// copy as it was, so it can still be printed or reused.
Triple to_hsv(Triple rgb) {
  rgb_to_hsv(&rgb.a, &rgb.b, &rgb.c);
  return rgb;
}

Triple to_rgb(Triple hsv) {
  hsv_to_rgb(&hsv.a, &hsv.b, &hsv.c);
  return hsv;
}

/* The conversions written out once more straight from their definition, in
 * the plainest form, to hold any faster form to the same bits. */
Triple reference_rgb_to_hsv(Triple rgb) {
  int r = rgb.a, g = rgb.b, b = rgb.c;
  int max = std::max(r, std::max(g, b)), min = std::min(r, std::min(g, b));
  int delta = max - min;
  // The product is formed in integers, the division in double, and the quotient is then rounded to
  // float. For (200, 100, 50) that is 150 * 255 / 200 = 191.25, cut to 191 on return. Black has
  // max 0 and must skip the division.
  float s = max == 0 ? 0.0f : (float)((double)(delta * 255) / max);
  double h = 0.0;
  if (delta != 0) {
    // Red is tested first and green second, so a tie for the maximum goes to the earlier channel.
    // (255, 0, 255) takes the red branch: -1 * 42.5 + 255 = 212.5, giving 212.
    if (r == max)
      h = (double)(g - b) / delta;
    else if (g == max)
      h = (double)(b - r) / delta + 2.0;
    else
      h = (double)(r - g) / delta + 4.0;
    // 42.5 is 255 / 6, which spreads the six sectors over the byte range. Keep the order of
    // operations: (0, 5, 4) gives 2.8 * 42.5, which falls just under 119 in double and is cut to
    // 118.
    h = h * 42.5;
    // Only the red branch can go below zero. (255, 0, 1) gives about -0.17, which folds to 254.83
    // and so to 254.
    if (h < 0.0)
      h = h + 255.0;
  }
  // The casts cut towards zero and do not round, so a hue or saturation can lose almost a whole
  // step here.
  return { (int)h, (int)s, max };
}

Triple reference_hsv_to_rgb(Triple hsv) {
  // Grey has no use for a hue, so whatever hue comes in is ignored: (99, 0, 77) gives 77 three
  // times.
  if (hsv.b == 0)
    return { hsv.c, hsv.c, hsv.c };
  double H = hsv.a * (6.0 / 255.0);
  // Hue 255 lands on 6.0, the same place on the circle as 0. Left alone it would make i equal 6
  // and index past the last row of channels.
  if (H == 6.0)
    H = 0.0;
  // V and S are rounded to single here, and p, q and t again below, while the arithmetic between
  // runs in double. The result depends on it: for (148, 170, 30) exact arithmetic would make p *
  // 255 equal 10, but the roundings leave it just under, and the cut gives 9.
  float V = (float)(hsv.c * (1.0 / 255.0)), S = (float)(hsv.b * (1.0 / 255.0));
  int i = (int)H;
  double f = H - i;
  float p = (float)((1.0 - S) * V);
  float q = (float)((1.0 - f * S) * V);
  float t = (float)((1.0 - (1.0 - f) * S) * V);
  float channels[6][3] = { { V, t, p }, { q, V, p }, { p, V, t },
                           { p, q, V }, { t, p, V }, { V, p, q } };
  // H is below 6 after the fold, so i stays within 0 to 5 and picks the row that puts V, p, q and
  // t in their channels for that sector.
  float *x = channels[i];
  return { (int)(x[0] * 255.0), (int)(x[1] * 255.0), (int)(x[2] * 255.0) };
}

/* Sets the parameters for one test and puts the defaults back after it. */
class PixelTest : public ::testing::Test {
protected:
  // Both settings outlive the fixture object, so without this a later test in the same process
  // would start with this one's parameters and script.
  void TearDown() override {
    scatter_params = { 2, 3, 10, 10 };
    random_script(NULL, 0);
  }
  void params(gint32 holdness, gint32 hue, gint32 saturation, gint32 value) {
    scatter_params = { holdness, hue, saturation, value };
  }
};

// One row traced: (10, 20, 30) has max 30 and delta 20, so the saturation is 5100 / 30 = 170 and
// the hue is (-0.5 + 4) * 42.5 = 148.75, cut to 148.
TEST(RgbToHsv, MatchesTheKnownValues) {
  struct Case {
    Triple rgb, hsv;
    const char *note;
  } cases[] = {
    { { 255, 0, 0 }, { 0, 255, 255 }, "pure red" },
    { { 0, 0, 255 }, { 170, 255, 255 }, "pure blue" },
    { { 128, 128, 128 }, { 0, 0, 128 }, "grey" },
    { { 0, 0, 0 }, { 0, 0, 0 }, "black" },
    { { 255, 255, 255 }, { 0, 0, 255 }, "white" },
    { { 255, 255, 0 }, { 42, 255, 255 }, "red and green share the maximum" },
    { { 0, 255, 255 }, { 127, 255, 255 }, "green and blue share the maximum" },
    { { 255, 0, 255 }, { 212, 255, 255 }, "red and blue share the maximum" },
    { { 255, 0, 1 }, { 254, 255, 255 }, "negative raw hue folded" },
    { { 0, 5, 4 }, { 118, 255, 5 }, "double arithmetic in order, not 119" },
    { { 200, 100, 50 }, { 14, 191, 200 }, "" },
    { { 10, 20, 30 }, { 148, 170, 30 }, "" },
  };
  for (const Case &c : cases)
    EXPECT_EQ(to_hsv(c.rgb), c.hsv) << c.rgb << " " << c.note;
}

// One row traced: hue 254 gives H of about 5.976, so sector 5 with f about 0.976. At full
// saturation q is 1 - f, about 0.0235, and times 255 that makes the 6 in blue.
TEST(HsvToRgb, MatchesTheKnownValues) {
  struct Case {
    Triple hsv, rgb;
    const char *note;
  } cases[] = {
    { { 0, 255, 255 }, { 255, 0, 0 }, "" },
    { { 255, 255, 255 }, { 255, 0, 0 }, "hue 255 is hue 0" },
    { { 254, 255, 255 }, { 255, 0, 6 }, "" },
    { { 42, 255, 255 }, { 255, 252, 0 }, "" },
    { { 127, 255, 255 }, { 0, 255, 252 }, "" },
    { { 85, 255, 255 }, { 0, 255, 0 }, "H exactly 2" },
    { { 99, 0, 77 }, { 77, 77, 77 }, "saturation 0" },
    { { 100, 200, 0 }, { 0, 0, 0 }, "value 0" },
    { { 0, 1, 33 }, { 33, 32, 32 }, "single roundings" },
    { { 148, 170, 30 }, { 9, 20, 30 }, "single roundings" },
    { { 14, 191, 200 }, { 200, 99, 50 }, "" },
    { { 0, 1, 255 }, { 255, 254, 254 }, "p, q, t in single" },
  };
  for (const Case &c : cases)
    EXPECT_EQ(to_rgb(c.hsv), c.rgb) << c.hsv << " " << c.note;
}

TEST(Conversions, AgreeWithTheirDefinitionForEveryInput) {
  // Mismatches are counted and checked once at the end, since an expectation inside the loop could
  // print millions of failures.
  long rgb_mismatches = 0, hsv_mismatches = 0, value_lost = 0;
  for (int a = 0; a < 256; a++)
    for (int b = 0; b < 256; b++)
      for (int c = 0; c < 256; c++) {
        // The same triple serves as an RGB colour and as an HSV one, because both functions must
        // accept the full 0 to 255 range in each place.
        Triple t = { a, b, c };
        rgb_mismatches += !(to_hsv(t) == reference_rgb_to_hsv(t));
        Triple rgb = to_rgb(t);
        hsv_mismatches += !(rgb == reference_hsv_to_rgb(t));
        /* With V in single precision the largest channel is the value. */
        value_lost += std::max(rgb.a, std::max(rgb.b, rgb.c)) != c;
      }
  EXPECT_EQ(rgb_mismatches, 0);
  EXPECT_EQ(hsv_mismatches, 0);
  EXPECT_EQ(value_lost, 0);
}

// The script holds the fraction draws first, the smallest of which is kept, and the direction draw
// last, where 16384 and above means up. In the first row 8000 / 32767 * 10 is 2.44, cut to 2, and
// 20000 moves it up to 102. Wrapping uses the size of the range, 256, so 254 + 10 becomes 8. A
// holdness below 1 still takes one fraction draw.
TEST_F(PixelTest, RandomizeValueFollowsItsDraws) {
  struct Case {
    gint32 value, min, max, wrap, distance, holdness;
    std::vector<gint32> draws;
    gint32 moved;
    const char *note;
  } cases[] = {
    { 100, 0, 255, 0, 10, 2, { 16383, 8000, 20000 }, 102, "smaller fraction kept, up" },
    { 254, 0, 255, 1, 10, 1, { 32767, 16384 }, 8, "264 wrapped by 256" },
    { 3, 0, 255, 1, 10, 1, { 32767, 16383 }, 249, "-7 wrapped by 256" },
    { 250, 0, 255, 0, 10, 1, { 32767, 16384 }, 255, "clamped high" },
    { 3, 0, 255, 0, 10, 1, { 32767, 0 }, 0, "clamped low" },
    { 3, 0, 255, 1, 300, 1, { 32767, 16384 }, 47, "magnitude 300 mod 256" },
    { 3, 0, 255, 1, 256, 1, { 32767, 16384 }, 3, "magnitude 0" },
    { 100, 0, 255, 0, 100, 0, { 16383, 16384 }, 149, "holdness 0: one fraction draw" },
    { 100, 0, 255, 0, 100, -5, { 16383, 16384 }, 149, "negative holdness: one draw" },
    { 100, 0, 255, 0, 100, 3, { 30000, 16383, 20000, 0 }, 51, "least of three, down" },
    { 100, 0, 255, 0, 100, 2, { 8000, 8000, 16384 }, 124, "equal draw does not replace" },
  };
  for (const Case &c : cases) {
    scatter_params.holdness = c.holdness;
    random_script(c.draws.data(), (gint)c.draws.size());
    EXPECT_EQ(randomize_value(c.value, c.min, c.max, c.wrap, c.distance), c.moved) << c.note;
    // The count matters as much as the value: one draw too many or too few would shift the draws
    // of every axis that follows.
    EXPECT_EQ(random_script_taken(), (gint)c.draws.size()) << c.note;
  }
}

// In the first row (200, 100, 50) is HSV (14, 191, 200). The pairs of draws move hue by +3,
// saturation by -10 and value by +4, since 16383 / 32767 * 10 is cut to 4. That gives (17, 181,
// 204), which converts to (204, 117, 59). A candidate that fails its check leaves the pixel as it
// was, and an axis with distance 0 or less takes no draws.
TEST_F(PixelTest, ScatterPixelFollowsItsDraws) {
  struct Case {
    Triple rgb;
    ScatterParams params;
    std::vector<gint32> draws;
    Triple result;
    const char *note;
  } cases[] = {
    { { 200, 100, 50 },
      { 1, 3, 10, 10 },
      { 32767, 20000, 32767, 0, 16383, 32767 },
      { 204, 117, 59 },
      "moved to (17, 181, 204), survives" },
    { { 255, 0, 0 }, { 1, 3, 0, 0 }, { 16383, 0 }, { 255, 0, 0 }, "hue 255 fails on hue" },
    { { 255, 0, 0 }, { 1, 3, 0, 0 }, { 16383, 16384 }, { 255, 6, 0 }, "hue 1 passes" },
    { { 255, 255, 0 }, { 2, 0, 0, 0 }, {}, { 255, 252, 0 }, "no distance: candidate" },
    { { 0, 1, 85 }, { 2, 0, 0, 0 }, {}, { 0, 2, 85 }, "no distance: candidate" },
    { { 255, 0, 0 }, { 2, 0, 0, 0 }, {}, { 255, 0, 0 }, "written back unchanged" },
    { { 200, 100, 50 }, { 2, 0, 0, 0 }, {}, { 200, 100, 50 }, "candidate hue 13 fails" },
    { { 200, 100, 50 },
      { 0, 3, 10, 10 },
      { 32767, 20000, 32767, 0, 16383, 32767 },
      { 204, 117, 59 },
      "holdness 0: two draws an axis" },
    { { 200, 100, 50 },
      { -3, 3, 10, 10 },
      { 32767, 20000, 32767, 0, 16383, 32767 },
      { 204, 117, 59 },
      "negative holdness: two draws an axis" },
    { { 200, 100, 50 },
      { 1, -1, 10, 10 },
      { 32767, 20000, 16383, 32767 },
      { 200, 100, 50 },
      "negative hue distance: hue takes no draws, pixel fails" },
    { { 200, 100, 50 },
      { 1, 3, 10, -1 },
      { 32767, 20000, 32767, 0 },
      { 200, 100, 50 },
      "negative value distance fails every pixel" },
    { { 200, 100, 50 },
      { 1, 0, 10, 0 },
      { 32767, 0 },
      { 200, 100, 50 },
      "saturation alone moves; hue must survive exactly and does not" },
    { { 200, 100, 50 },
      { 2, 3, 0, 10 },
      { 1000, 32767, 16384, 5000, 5000, 16384 },
      { 201, 100, 50 },
      "holdness 2: hue then value, three draws each" },
  };
  for (const Case &c : cases) {
    scatter_params = c.params;
    random_script(c.draws.data(), (gint)c.draws.size());
    // The pixel is passed as bytes and changed in place, so these copies keep the table's colour
    // intact.
    guchar r = c.rgb.a, g = c.rgb.b, b = c.rgb.c;
    scatter_pixel(&r, &g, &b);
    EXPECT_EQ((Triple{ r, g, b }), c.result) << c.note;
    EXPECT_EQ(random_script_taken(), (gint)c.draws.size()) << c.note;
  }
}

TEST_F(PixelTest, DrawsComeHueThenSaturationThenValue) {
  /* Each axis's draws decide only that axis: swap which axis gets the big
   * move and the result shows which draws it took. */
  params(1, 255, 255, 255);
  // A fraction draw of 0 gives a move of 0 whatever the direction draw says, so only the middle
  // pair can change anything. Were the axes taken in another order, hue or value would move
  // instead.
  gint32 draws[] = { 0, 0, 32767, 16384, 0, 0 }; /* hue still, saturation up fully */
  random_script(draws, 6);
  guchar r = 10, g = 20, b = 30; /* HSV (148, 170, 30) */
  scatter_pixel(&r, &g, &b);
  EXPECT_EQ(random_script_taken(), 6);
  /* HSV (148, 255, 30): saturation 170 + 255 clamped, hue and value kept. */
  EXPECT_EQ((Triple{ r, g, b }), (Triple{ 0, 15, 30 }));
}

TEST_F(PixelTest, EveryColourWithNoDistanceMatchesTheCensus) {
  params(2, 0, 0, 0);
  // The script has length 0; the single element is there only because C++ has no empty arrays.
  gint32 no_draws[] = { 0 };
  random_script(no_draws, 0);
  long changed = 0, written_back = 0, failed_hue = 0, failed_saturation = 0, wrong = 0;
  int largest_change = 0;
  for (int r = 0; r < 256; r++)
    for (int g = 0; g < 256; g++)
      for (int b = 0; b < 256; b++) {
        // The expected pixel comes from the reference versions, so an error in the tested
        // conversions cannot cancel itself out.
        Triple hsv = reference_rgb_to_hsv({ r, g, b });
        Triple candidate = reference_hsv_to_rgb(hsv);
        Triple round = reference_rgb_to_hsv(candidate);
        Triple expected = { r, g, b };
        // Hue is tested first, so a colour that loses both hue and saturation is counted under hue
        // alone. Value needs no test, as the largest channel keeps it exactly.
        if (round.a != hsv.a)
          failed_hue++;
        else if (round.b != hsv.b)
          failed_saturation++;
        else
          expected = candidate;

        guchar pr = r, pg = g, pb = b;
        scatter_pixel(&pr, &pg, &pb);
        Triple got = { pr, pg, pb };
        wrong += !(got == expected);
        if (round.a == hsv.a && round.b == hsv.b) {
          if (got == (Triple{ r, g, b }))
            written_back++;
          else
            changed++;
          // The bytes are promoted to int before the subtraction, so a darker result gives a
          // negative difference for abs and does not wrap.
          largest_change = std::max({ largest_change, abs(pr - r), abs(pg - g), abs(pb - b) });
        }
      }
  EXPECT_EQ(wrong, 0);
  // The four counts split all colours between them and add up to 16777216, which is 256 cubed. A
  // change that moves one must move another.
  EXPECT_EQ(changed, 5239823);
  EXPECT_EQ(written_back, 3682861);
  EXPECT_EQ(failed_hue, 7655775);
  EXPECT_EQ(failed_saturation, 198757);
  // At full saturation and value one hue step moves the middle channel by about 6, as from (255,
  // 0, 0) at hue 0 to (255, 0, 6) at hue 254.
  EXPECT_LE(largest_change, 6);
  EXPECT_EQ(random_script_taken(), 0);
}

TEST(RandomSource, DrawsCoverTheRangeEvenly) {
  // The fixed seed makes the statistics below come out the same on each run, so this test cannot
  // fail by chance.
  random_seed(12345);
  std::vector<int> counts(32768, 0);
  const int per_value = 64;
  for (int i = 0; i < 32768 * per_value; i++) {
    gint32 d = random_draw();
    // These must stop the test, not just record a failure, because d is used as an index right
    // after.
    ASSERT_GE(d, 0);
    ASSERT_LE(d, 32767);
    counts[d]++;
  }
  /* Chi-square with 32767 degrees of freedom: mean 32767, sd about 256. */
  double chi = 0;
  for (int c : counts)
    chi += (double)(c - per_value) * (c - per_value) / per_value;
  // The limit works both ways: counts that are too uneven fail, and so do counts closer to 64 than
  // chance would make them.
  EXPECT_LT(fabs(chi - 32767.0), 6 * 256.0);
  EXPECT_GT(counts[0] + counts[32767], 0);
}

TEST(RandomSource, EqualSeedsGiveEqualDraws) {
  random_seed(99);
  std::vector<gint32> first;
  for (int i = 0; i < 100; i++)
    first.push_back(random_draw());
  random_seed(99);
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(random_draw(), first[i]);
  random_seed(100);
  int same = 0;
  for (int i = 0; i < 100; i++)
    same += random_draw() == first[i];
  // Two unrelated sequences may agree now and then, about once in 32768 draws, so a few matches
  // are allowed.
  EXPECT_LT(same, 5);
}

} // namespace
