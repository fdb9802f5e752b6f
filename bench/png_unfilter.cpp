/* How fast the PNG reader undoes Paeth on the photo's width, in pixels per
 * second: a row at a time (as the workers do), two rows at once and four
 * (as the inflate's thread does on one core), each in the forms the
 * machine has. The rows stay in cache: this is the loop, not the memory. */
#include <benchmark/benchmark.h>

#include <vector>

#include "png/png_private.h"

enum { width = 5640, bpp = 3, rows = 64, stride = width * bpp + 32 };

/* Filtered rows that look like noise to the predictor, as a photo's do. */
static std::vector<guchar> filtered_rows(void) {
  std::vector<guchar> src((size_t)rows * stride);
  for (size_t i = 0; i < src.size(); i++)
    src[i] = (guchar)((i * 2654435761u) >> 13);
  return src;
}

/* range(0): the rows at once (1, 2 or 4); range(1): the most form. */
static void BM_unfilter_paeth(benchmark::State &state) {
  size_t at_once = (size_t)state.range(0);
  PngUnfilterForms most = (PngUnfilterForms)state.range(1);
  png_unfilter_forms_most(most);
  if ((at_once == 4 && !png_unfilter_quads(bpp)) || (at_once == 2 && !png_unfilter_pairs(bpp))) {
    state.SkipWithError("this machine has no such form");
    png_unfilter_forms_most(UNFILTER_BEST);
    return;
  }
  std::vector<guchar> src = filtered_rows(), dst(src.size() + 32), zeros(stride);
  const size_t row = (size_t)width * bpp;
  for (auto _ : state) {
    for (size_t y = 0; y < rows; y += at_once) {
      guchar *d = &dst[y * stride];
      const guchar *s = &src[y * stride], *prev = y ? d - stride : zeros.data();
      if (at_once == 4)
        png_unfilter_paeth_quad(d, stride, s, stride, prev, row, bpp);
      else if (at_once == 2)
        png_unfilter_paeth_pair(d, d + stride, s, s + stride, prev, row, bpp);
      else
        png_unfilter_span(4, d, s, prev, 0, row, bpp);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  png_unfilter_forms_most(UNFILTER_BEST);
  state.SetItemsProcessed(state.iterations() * (int64_t)rows * width);
}
BENCHMARK(BM_unfilter_paeth)
    ->ArgNames({ "rows", "form" })
    ->Args({ 1, UNFILTER_SSE2 })
    ->Args({ 1, UNFILTER_SSE41 })
    ->Args({ 2, UNFILTER_SSE41 })
    ->Args({ 4, UNFILTER_AVX2 });

BENCHMARK_MAIN();
