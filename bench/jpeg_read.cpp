/* Our JPEG reader's decode of the 17.9-megapixel photo as it ships
 * (progressive), in its baseline form and with a restart marker every MCU
 * row (jpegtran's), on 1, 4 and every core: how the strips scale, what the
 * progressive form gains with its scans on decoders of their own (1 is
 * the one-thread decode; 4 shares the scans among four), and what the
 * baseline form's bands gain over one thread, whose Huffman decode they
 * all skip through. TONEJOLT_BENCH_JPEG names another photo. */
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/io/io.h"
#include "jpeg/jpeg.h"

static const char *photo(void) {
  const char *path = getenv("TONEJOLT_BENCH_JPEG");
  return path ? path : "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";
}

/* The photo through jpegtran with options (NULL: as it is); empty on
 * failure. */
static std::string form_of(const char *options) {
  std::string command = options ? std::string("jpegtran -copy all ") + options : "cat";
  command += " '" + std::string(photo()) + "'";
  FILE *pipe = popen(command.c_str(), "r");
  std::string bytes;
  char chunk[65536];
  size_t got;
  while (pipe && (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    bytes.append(chunk, got);
  if (!pipe || pclose(pipe) != 0)
    bytes.clear();
  return bytes;
}

static void decode(benchmark::State &state) {
  static const char *forms[] = { NULL, "", "-restart 1" };
  static std::string files[3];
  std::string &file = files[state.range(0)];
  if (file.empty())
    file = form_of(forms[state.range(0)]);
  JpegReadInfo info;
  std::string why;
  if (!jpeg_read_probe((const guchar *)file.data(), file.size(), &info, &why)) {
    state.SkipWithError(("the photo is not one the reader takes: " + why).c_str());
    return;
  }
  std::vector<guchar> pixels((size_t)info.width * info.height * info.channels);
  for (auto _ : state) {
    std::string error;
    if (jpeg_read_image((const guchar *)file.data(), file.size(), pixels.data(),
                        (size_t)info.width * info.channels,
                        state.range(1) ? (gint)state.range(1) : host_cores_usable(), FALSE, NULL,
                        NULL, &error) != JPEG_READ_DECODED)
      state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(pixels.data());
  }
}
/* Form (0 as shipped, 1 baseline, 2 restart every MCU row), workers (0:
 * every core). */
BENCHMARK(decode)
    ->ArgsProduct({ { 0, 1, 2 }, { 1, 4, 0 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
