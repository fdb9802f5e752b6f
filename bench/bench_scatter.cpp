/* How fast the pixel operation and the pass run, in pixels per second. */
#include <benchmark/benchmark.h>

#include <vector>

#include "plugin/engine/scatter.h"
#include "plugin/ui/ui.h"
#include "host/image/image.h"
#include "host/call/call.h"
#include "host/report/report.h"
#include "support/in_process.h"

static void BM_scatter_pixel(benchmark::State &state) {
  scatter_params = { 2, 3, 10, 10 };
  random_seed(1);
  guchar r = 200, g = 100, b = 50;
  uint32_t colour = 0x123456;
  for (auto _ : state) {
    /* A new colour each time, as a photo gives, not one cached answer. */
    colour = colour * 1664525u + 1013904223u;
    r = (guchar)(colour >> 24), g = (guchar)(colour >> 16), b = (guchar)(colour >> 8);
    scatter_pixel(&r, &g, &b);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_scatter_pixel);

/* The row alone, in rows of one tile's width of the same kind of picture,
 * at a holdness and in a form as below: what the pass costs without its
 * tiles. */
static void BM_scatter_row(benchmark::State &state) {
  const guint count = 64, rows = 4096;
  row_form_use((RowForm)state.range(1));
  std::vector<guchar> from((size_t)count * rows * 3), to(from.size());
  for (guint y = 0; y < rows; y++)
    for (guint x = 0; x < count; x++) {
      guchar *p = &from[((size_t)y * count + x) * 3];
      p[0] = (guchar)(x / 16 + ((x * y) & 7));
      p[1] = (guchar)(y / 16 + ((x ^ y) & 15));
      p[2] = (guchar)((x + y) / 32);
    }
  scatter_params = { (gint32)state.range(0), 3, 10, 10 };
  random_seed(1);
  for (auto _ : state)
    for (guint y = 0; y < rows; y++)
      scatter_row(&from[(size_t)y * count * 3], &to[(size_t)y * count * 3], count, 3);
  benchmark::DoNotOptimize(to.data());
  state.SetItemsProcessed(state.iterations() * (int64_t)count * rows);
  row_form_use(row_form_best());
}

/* The pass over a 4096 x 4096 RGB drawable with a smooth, photo-like
 * gradient and some texture, at a holdness, in a form of the row (0 one
 * pixel at a time, 1 AVX2, 2 AVX-512): main registers each form that the
 * machine has. */
static void BM_scatter_drawable(benchmark::State &state) {
  const gint side = 4096;
  row_form_use((RowForm)state.range(1));
  HostImage image;
  std::string error;
  if (!image_alloc(&image, IMAGE_RGB, side, side, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (gint y = 0; y < side; y++)
    for (gint x = 0; x < side; x++) {
      guchar *p = image.pixels + ((size_t)y * side + x) * 3;
      p[0] = (guchar)(x / 16 + ((x * y) & 7));
      p[1] = (guchar)(y / 16 + ((x ^ y) & 15));
      p[2] = (guchar)((x + y) / 32);
    }
  host_drawable_set(&image, SELECTION_NONE, 0, 0, 0, 0);
  report_quiet(TRUE);
  scatter_params = { (gint32)state.range(0), 3, 10, 10 };
  /* The first pass also makes the host's shadow copy; time the ones after. */
  scatter_drawable(host_drawable_id);
  for (auto _ : state)
    benchmark::DoNotOptimize(scatter_drawable(host_drawable_id));
  state.SetItemsProcessed(state.iterations() * (int64_t)side * side);
  row_form_use(row_form_best());
}

/* Each form the machine has, at holdness 2 and 8; one it lacks is left out
 * rather than failed, as a skip with an error would fail the test run. */
static void register_forms(void) {
  for (RowForm form : { ROW_SCALAR, ROW_AVX2, ROW_AVX512 }) {
    if (!row_form_available(form))
      continue;
    for (gint holdness : { 2, 8 }) {
      benchmark::RegisterBenchmark("BM_scatter_row", BM_scatter_row)
          ->ArgNames({ "holdness", "form" })
          ->Args({ holdness, form });
      benchmark::RegisterBenchmark("BM_scatter_drawable", BM_scatter_drawable)
          ->ArgNames({ "holdness", "form" })
          ->Args({ holdness, form })
          ->Unit(benchmark::kMillisecond);
    }
  }
}

/* One redraw of a 128 x 128 preview, painted and drawn on the display;
 * needs one (run under xvfb-run). */
static void BM_preview_redraw(benchmark::State &state) {
  if (!gdk_display_open(NULL)) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  start_toolkit();
  HostImage image;
  std::string error;
  image_alloc(&image, IMAGE_RGB, 640, 480, &error);
  for (size_t i = 0; i < (size_t)640 * 480 * 3; i++)
    image.pixels[i] = (guchar)(i * 7 + i / 1920);
  host_drawable_set(&image, SELECTION_NONE, 0, 0, 0, 0);
  drawable_id = host_drawable_id;
  scatter_params = { 2, 3, 10, 10 };

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *frame = gtk_frame_new(NULL);
  gtk_container_add(GTK_CONTAINER(window), frame);
  gtk_widget_show(frame);
  make_preview(frame);
  gtk_widget_show(window);
  while (gtk_events_pending())
    gtk_main_iteration();
  for (auto _ : state)
    preview_redraw();
  state.SetItemsProcessed(state.iterations());
  gtk_widget_destroy(window);
}
BENCHMARK(BM_preview_redraw)->Unit(benchmark::kMillisecond);

/* The plug-in's code runs here on the caller's thread, as it runs on the
 * plug-in's one thread under the host, talking to a host served on a thread
 * of this process; not synchronous, as the real plug-in's channel is not, so
 * that the pass pays what it pays there. */
int main(int argc, char **argv) {
  in_process_host_start(FALSE);
  register_forms();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
