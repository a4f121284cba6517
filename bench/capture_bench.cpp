// Screen capture of one 1920x1080 screen over XShm (run under scripts/testenv). The
// baseline in the same run is the raw XShmGetImage of the platform layer; the capture
// adds the display list read and the conversion into tight RGBA rows.
#include "bench_report.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "media/capture.h"
#include "platform/x11_capture.h"

namespace {

// Times the steps of a screen capture apart (raw grab, display list, pixel conversion) and the
// whole capture through the backend, next to a memcpy of one picture. Each benchmark opens its own
// screen or backend before its loop, so opening isn't timed, and reports an error if that fails.
// After the run main() divides the capture time by the raw grab and by the memcpy, using the times
// the reporter kept by name.
void BM_RawXShmGrab(benchmark::State& state) {
  auto screen = qx::platform::open_x11_screen();
  if (!screen) return state.SkipWithError("kein X-Display");
  for (auto _ : state) {
    auto img = screen->grab(0, 0, 1920, 1080);
    // SkipWithError doesn't end a range-for loop by itself, so the return is needed.
    if (!img) return state.SkipWithError("grab fehlgeschlagen");
    benchmark::DoNotOptimize(img->data);
  }
  state.SetLabel(std::string(screen->method()));
}
BENCHMARK(BM_RawXShmGrab)->Unit(benchmark::kMillisecond);

void BM_Capture(benchmark::State& state) {
  auto backend = qx::open_capture_backend(0);
  if (!backend) return state.SkipWithError("kein Capture-Backend");
  for (auto _ : state) {
    // Any status other than NewFrame ends the benchmark, so each timed iteration delivered a
    // picture.
    if (backend->capture(16) != qx::CaptureStatus::NewFrame) return state.SkipWithError("capture lost");
    benchmark::DoNotOptimize(backend->frame().pixels.data());
  }
  const auto [w, h] = backend->size();
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

void BM_DisplayList(benchmark::State& state) {
  auto screen = qx::platform::open_x11_screen();
  if (!screen) return state.SkipWithError("kein X-Display");
  for (auto _ : state) benchmark::DoNotOptimize(screen->displays());
}
BENCHMARK(BM_DisplayList)->Unit(benchmark::kMillisecond);

void BM_ConvertToRgba(benchmark::State& state) {
  // The source is 1920 * 1080 * 4 = 8,294,400 bytes. out starts empty and is kept across
  // iterations, so its memory can be reused.
  std::vector<std::uint8_t> bgrx(1920 * 1080 * 4, 7), out;
  // Points at bgrx without owning it; rows are 7680 bytes with no padding between them.
  const qx::platform::ScreenImage img{bgrx.data(), bgrx.size(), 1920, 1080, 1920 * 4, {}};
  for (auto _ : state) {
    qx::screen_image_to_rgba(img, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ConvertToRgba)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  // Both buffers are filled before the loop, so first-touch page faults stay out of the timing.
  std::vector<std::uint8_t> a(1920 * 1080 * 4, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Without a display nothing is measured and the exit code is still 0.
  if (!std::getenv("DISPLAY")) {
    std::printf("DISPLAY nicht gesetzt: unter scripts/testenv starten\n");
    return 0;
  }
  // Held for the whole run: an X server without clients resets between benchmarks.
  auto keep_alive = qx::platform::open_x11_screen();
  benchmark::Initialize(&argc, argv);
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ms = reporter.times;
  // Either benchmark may be filtered out, so both must be present before dividing. A capture of 6
  // ms over a grab of 4 ms prints 1.500.
  if (ms.count("BM_Capture") && ms.count("BM_RawXShmGrab") && ms["BM_RawXShmGrab"] > 0) {
    std::printf("ratio capture / raw XShmGetImage          %.3f\n", ms["BM_Capture"] / ms["BM_RawXShmGrab"]);
  }
  if (ms.count("BM_Capture") && ms.count("BM_Memcpy") && ms["BM_Memcpy"] > 0) {
    std::printf("ratio capture / memcpy of one RGBA frame  %.3f\n", ms["BM_Capture"] / ms["BM_Memcpy"]);
  }
  benchmark::Shutdown();
  return 0;
}
