// Headless draw time of the busiest meeting frame (25 people, a shared screen, the chat open),
// with a short chat and with 5,000 chat lines; an empty frame is the baseline of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_report.h"
#include "meetui/meeting_view.h"
#include "meetui/test_scenes.h"
#include "ui/window/toolkit.h"

namespace {

using namespace qx;
using namespace qx::meetui;

MeetScene busiest(std::size_t chat_lines) {
  MeetScene s = meet_test_scene(4);
  s.ui.side_open = true;
  s.ui.side_tab = SideTab::Chat;
  for (std::uint64_t id = s.view.tiles.size() + 1; s.view.tiles.size() < 25; ++id)
    s.view.tiles.push_back(MeetTile{"Gast " + std::to_string(id), {}, id, id % 3 == 0, id % 4 == 0, id % 7 == 0});
  s.view.chat.clear();
  for (std::size_t i = 0; i < chat_lines; ++i)
    s.view.chat.push_back({i % 3 ? "Gast Eins" : "", "Nachricht " + std::to_string(i) + " mit etwas Text, der auch einmal umbricht, wenn er lang genug ist",
                           i % 3 ? 2u : 0u, i % 5 == 0});
  return s;
}

// Frame times of `frames` consecutive headless frames, in microseconds.
std::vector<double> frame_times(MeetScene scene, int frames, bool empty) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(frames));
  const MeetTextures textures = load_test_textures();
  auto last = std::chrono::steady_clock::now();
  bool first = true;
  headless_frames(1280, 800, [&](FrameContext&) {
    const auto now = std::chrono::steady_clock::now();
    if (!first) out.push_back(std::chrono::duration<double, std::micro>(now - last).count());
    first = false;
    last = now;
    if (!empty) meeting_view(MeetScreen{0, 0, 1280, 800}, scene.view, scene.ui, textures);
  }, frames + 1);
  return out;
}

void BM_EmptyFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(frame_times(busiest(0), 50, true));
}
void BM_Busiest10(benchmark::State& state) {
  const MeetScene s = busiest(10);
  for (auto _ : state) benchmark::DoNotOptimize(frame_times(s, 50, false));
}
void BM_Busiest5000(benchmark::State& state) {
  const MeetScene s = busiest(5000);
  for (auto _ : state) benchmark::DoNotOptimize(frame_times(s, 50, false));
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Busiest10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Busiest5000)->Unit(benchmark::kMillisecond);

void percentiles(const char* name, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  const auto at = [&](double q) { return t[std::min(t.size() - 1, static_cast<std::size_t>(q * static_cast<double>(t.size())))]; };
  std::printf("%s: frames=%zu p50=%.1f us p99=%.1f us\n", name, t.size(), at(0.5), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.times["BM_EmptyFrame"];
  if (base > 0) {
    std::printf("busiest frame, 10 chat lines: %.1f x empty frame\n", reporter.times["BM_Busiest10"] / base);
    std::printf("busiest frame, 5000 chat lines: %.1f x empty frame\n", reporter.times["BM_Busiest5000"] / base);
  }
  percentiles("empty frame", frame_times(busiest(0), 2000, true));
  percentiles("busiest, 10 chat lines", frame_times(busiest(10), 2000, false));
  percentiles("busiest, 5000 chat lines", frame_times(busiest(5000), 2000, false));
  return 0;
}
