/* Our JPEG writer's encode of a noisy 17.9-megapixel RGB image, at Q92
 * 4:4:4 and 4:2:0, on 1, 4 and every core: how the strips scale. */
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/io/io.h"
#include "jpeg/jpeg.h"

// Collects the encoder's output by appending each piece to the std::string passed as user. It
// always returns TRUE, so an error reported by encode never starts here.
static gboolean sink_string(void *user, const void *bytes, size_t length) {
  ((std::string *)user)->append((const char *)bytes, length);
  return TRUE;
}

static void encode(benchmark::State &state) {
  // Static, so the noise is made once and shared by every combination of arguments, outside the
  // timed loop.
  static std::vector<guchar> pixels;
  const gint width = 5640, height = 3172;
  if (pixels.empty()) {
    pixels.resize((size_t)width * height * 3);
    guint32 noise = 1;
    for (size_t i = 0; i < pixels.size(); i++) {
      noise = noise * 1103515245u + 12345u;
      // The column gives a ramp from 0 to 234 (5639 / 24) and the top five bits of noise add 0 to
      // 31. A sum past 255 wraps: 234 + 31 = 265 is stored as 9.
      pixels[i] = (guchar)((i / 3 % width) / 24 + (noise >> 27));
    }
  }
  JpegImageDesc desc = {};
  desc.pixels = pixels.data();
  desc.width = width;
  desc.height = height;
  desc.channels = 3;
  desc.rowstride = (size_t)width * 3;
  desc.quality = 92;
  desc.h_sampling = desc.v_sampling = (gint)state.range(1);
  gint workers = state.range(0) ? (gint)state.range(0) : host_cores_usable();
  for (auto _ : state) {
    // A new string each iteration, as the sink only appends; its growth is part of the time.
    std::string out, error;
    if (jpeg_write_image(sink_string, &out, &desc, workers, &error) != JPEG_OK)
      state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.data());
  }
}
/* Workers (0: every core), luma sampling (1: 4:4:4, 2: 4:2:0). */
BENCHMARK(encode)
    ->ArgsProduct({ { 1, 4, 0 }, { 1, 2 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
