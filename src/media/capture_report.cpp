// Capture diagnostics: how fast back-end 0 delivers pictures, and the scaling test.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "media/capture.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;

// Measures the back-end of the first display in display order and returns the findings as text.
// The functions taking an opener do the work on whatever back-end it yields, and the plain ones
// pass open_default. If no back-end opens, the text says so in one line; a lost capture ends the
// loop early, but the report is still completed.
std::unique_ptr<CaptureBackend> open_default(unsigned n) { return open_capture_backend(n); }

}  // namespace

std::string capture_benchmark_with(const BackendOpener& open) {
  auto backend = open(0);
  if (!backend) return "kein Capture-Backend verfuegbar\n";
  const auto [w, h] = backend->size();
  std::string report = fmt::format("backend {} {}x{}\n", backend->name(), w, h);
  std::uint64_t fresh = 0, unchanged = 0, micros = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    const CaptureStatus status = backend->capture(16);
    const auto t1 = Clock::now();
    if (status == CaptureStatus::NewFrame) {
      ++fresh;
      // Only new pictures add to the time, so waits that end as Unchanged do not distort the
      // average.
      micros += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    } else if (status == CaptureStatus::Unchanged) {
      ++unchanged;
    } else {
      report += "capture lost\n";
      break;
    }
  }
  const float seconds = std::chrono::duration<float>(Clock::now() - start).count();
  // The lower bound of 1 avoids a division by zero when no picture came. 20 pictures in 300000
  // microseconds give 300000 / 20 / 1000 = 15 ms.
  const float per_frame = static_cast<float>(micros) / static_cast<float>(std::max<std::uint64_t>(fresh, 1)) / 1000.0f;
  report += fmt::format("{} Frames, {} unveraendert in {:.2f}s | {:.2f} ms pro echtem Frame\n", fresh, unchanged,
                        seconds, per_frame);
  return report;
}

std::string capture_benchmark() { return capture_benchmark_with(open_default); }

std::string capture_report() {
  // Desktop duplication is a Windows facility: its section says so instead of measuring
  // the screenshot back-end under a name that is not there.
  std::string report = "== DXGI Desktop Duplication ==\nnur unter Windows\n";
  report += "== lumo (Screenshot-Fallback) ==\n";
  report += capture_benchmark();
  return report;
}

std::pair<std::uint32_t, std::uint32_t> gpu_scaler_target(std::uint32_t sw, std::uint32_t sh) {
  std::uint32_t tw = 0, th = 0;
  if (sw > 1920) {
    tw = 1920;
    // Keeps the aspect ratio at width 1920: 3440x1440 gives 1440 * 1920 / 3440 = 803.7, rounded to
    // 804.
    const double scaled = std::round(double(sh) * 1920.0 / double(sw));
    th = static_cast<std::uint32_t>(std::clamp(scaled, 0.0, 4294967295.0));
  } else {
    // Narrower pictures keep their size apart from being made even: width 1367 becomes 1366, and 0
    // or 1 becomes 2.
    tw = std::max<std::uint32_t>(sw & ~1u, 2);
    th = sh;
  }
  th &= ~1u;
  // Clearing the low bit turns a height of 1 into 0, so this keeps the target from being empty.
  if (th <= 2) th = 2;
  return {tw, th};
}

std::string gpu_scaler_test_with(const BackendOpener& open, std::uint32_t frames) {
  auto backend = open(0);
  if (!backend) return "kein Capture-Backend\n";
  const auto [sw, sh] = backend->size();
  const auto [tw, th] = gpu_scaler_target(sw, sh);
  std::string report = fmt::format("backend {} {}x{} -> {}x{}\n", backend->name(), sw, sh, tw, th);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const CaptureStatus status = backend->capture(200);
    // An unchanged picture still uses up one of the rounds, so an idle display cannot keep the
    // loop running.
    if (status == CaptureStatus::Unchanged) continue;
    if (status == CaptureStatus::Lost) break;
    // Fetched anew each round, since the view is valid only until the next call on the back-end.
    const FrameView f = backend->frame();
    (void)rgba_to_rgb_scaled(f.pixels.data(), f.pixels.size(), f.width, f.height, tw, th, f.bgra);
  }
  report += "GPU-Scaler nicht verfuegbar (Fallback CPU)\n";
  return report;
}

std::string gpu_scaler_test(std::uint32_t frames) { return gpu_scaler_test_with(open_default, frames); }

}  // namespace qx
