// Headless draw time of the busiest meeting frame (25 people, a shared screen, the chat open),
// with a short chat and with 5,000 chat lines. The short chat is the baseline of the same run:
// a long log must not make the frame slower.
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

// Each iteration: a fresh headless context and 200 frames in it.
void BM_Busiest10(benchmark::State& state) {
  const MeetScene s = busiest(10);
  for (auto _ : state) benchmark::DoNotOptimize(frame_times(s, 200, false));
}
void BM_Busiest5000(benchmark::State& state) {
  const MeetScene s = busiest(5000);
  for (auto _ : state) benchmark::DoNotOptimize(frame_times(s, 200, false));
}
BENCHMARK(BM_Busiest10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Busiest5000)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> t, double q) {
  std::sort(t.begin(), t.end());
  return t[std::min(t.size() - 1, static_cast<std::size_t>(q * static_cast<double>(t.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.times["BM_Busiest10"];
  if (base > 0) std::printf("5000 chat lines: %.2f x the time of 10 chat lines\n", reporter.times["BM_Busiest5000"] / base);
  const auto t10 = frame_times(busiest(10), 3000, false);
  const auto t40 = frame_times(busiest(40), 3000, false);  // enough lines to fill the chat
  const auto t5000 = frame_times(busiest(5000), 3000, false);
  std::printf("busiest frame, 10 chat lines: p50=%.1f us p99=%.1f us\n", percentile(t10, 0.5), percentile(t10, 0.99));
  std::printf("busiest frame, 40 chat lines (a full list): p50=%.1f us p99=%.1f us\n", percentile(t40, 0.5),
              percentile(t40, 0.99));
  std::printf("busiest frame, 5000 chat lines: p50=%.1f us p99=%.1f us (p50 %.2f x 10 lines, %.2f x 40 lines)\n",
              percentile(t5000, 0.5), percentile(t5000, 0.99), percentile(t5000, 0.5) / percentile(t10, 0.5),
              percentile(t5000, 0.5) / percentile(t40, 0.5));
  return 0;
}
