// Pixel conversions at 1920x1080 (downscale from 2560x1440), one thread.
// Baselines in the same run: memcpy of the same input bytes, and the scalar
// form of each conversion. Counters: ms per picture and the ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "media/pixel_convert.h"

namespace {

// Times each pixel conversion in its scalar and its regular form against a memcpy, on fixed random
// pictures built once and shared. Every benchmark goes through measure(), which keeps its own
// clock and stores the milliseconds under a name in timings(). Later benchmarks look up those
// names to report ratios as counters, so a baseline has to run first; if it was filtered out, its
// ratio is left out.
constexpr uint32_t W = 1920, H = 1080;
// Both sides shrink by the same 4:3, so the downscale keeps the aspect ratio.
constexpr uint32_t SRC_W = 2560, SRC_H = 1440;

// The fixed seed gives the same bytes in every run, which keeps results comparable.
std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Built on the first call, 6,220,800 bytes, and kept until exit. Callers fetch it before
// measure(), so generating it isn't timed.
const std::vector<uint8_t>& rgb_input() {
  static const auto v = random_bytes(size_t{W} * H * 3);
  return v;
}
// NV12 has one luma byte per pixel plus half as many chroma bytes: 2,073,600 + 1,036,800 =
// 3,110,400.
const std::vector<uint8_t>& nv12_input() {
  static const auto v = random_bytes(size_t{W} * H * 3 / 2);
  return v;
}
const std::vector<uint8_t>& rgba_input() {
  static const auto v = random_bytes(size_t{SRC_W} * SRC_H * 4);
  return v;
}

// Milliseconds per iteration of each finished benchmark, by name.
std::map<std::string, double>& timings() {
  static std::map<std::string, double> t;
  return t;
}

// Runs `body` per iteration, records ms per picture and, when a baseline ran
// before, the ratio to it.
template <class F>
void measure(benchmark::State& state, const std::string& name, const std::vector<std::string>& baselines, F body) {
  // Timed here as well as by the library, because the ratios must be known while the benchmark is
  // still running to become counters.
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    body();
    // Forces the writes of body() to count as visible, so a memcpy whose result nobody reads isn't
    // removed.
    benchmark::ClobberMemory();
    ++n;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / double(n ? n : 1);
  // The library may call a benchmark several times while it settles the iteration count; the last
  // call overwrites earlier figures.
  timings()[name] = ms;
  state.counters["ms_per_picture"] = ms;
  for (const auto& b : baselines) {
    auto it = timings().find(b);
    // 1.5 ms against a memcpy_rgb of 0.5 ms gives x_memcpy_rgb = 3, so above 1 means slower than
    // the baseline.
    if (it != timings().end() && it->second > 0) state.counters["x_" + b] = ms / it->second;
  }
}

void BM_memcpy_rgb(benchmark::State& state) {
  const auto& in = rgb_input();
  std::vector<uint8_t> out(in.size());
  measure(state, "memcpy_rgb", {}, [&] { std::memcpy(out.data(), in.data(), in.size()); });
}
void BM_memcpy_rgba(benchmark::State& state) {
  const auto& in = rgba_input();
  std::vector<uint8_t> out(in.size());
  measure(state, "memcpy_rgba", {}, [&] { std::memcpy(out.data(), in.data(), in.size()); });
}

void BM_rgb_to_nv12_scalar(benchmark::State& state) {
  const auto& in = rgb_input();
  // Declared outside the measured body so that its memory can be reused from picture to picture.
  std::vector<uint8_t> out;
  measure(state, "rgb_to_nv12_scalar", {"memcpy_rgb"},
          [&] { qx::scalar::rgb_to_nv12(in.data(), in.size(), W, H, out); });
}
void BM_rgb_to_nv12(benchmark::State& state) {
  const auto& in = rgb_input();
  std::vector<uint8_t> out;
  // Two baselines give two counters: the distance to a plain copy and the gain over the scalar
  // form.
  measure(state, "rgb_to_nv12", {"memcpy_rgb", "rgb_to_nv12_scalar"},
          [&] { qx::rgb_to_nv12(in.data(), in.size(), W, H, out); });
}

void BM_nv12_to_rgba_scalar(benchmark::State& state) {
  const auto& in = nv12_input();
  std::vector<uint8_t> out;
  measure(state, "nv12_to_rgba_scalar", {"memcpy_rgb"},
          [&] { qx::scalar::nv12_to_rgba(in.data(), in.size(), W, H, W, H, out); });
}
void BM_nv12_to_rgba(benchmark::State& state) {
  const auto& in = nv12_input();
  std::vector<uint8_t> out;
  measure(state, "nv12_to_rgba", {"memcpy_rgb", "nv12_to_rgba_scalar"},
          [&] { qx::nv12_to_rgba(in.data(), in.size(), W, H, W, H, out); });
}

void BM_rgba_to_rgb_scaled_scalar(benchmark::State& state) {
  const auto& in = rgba_input();
  measure(state, "rgba_to_rgb_scaled_scalar", {"memcpy_rgba"}, [&] {
    // The picture comes back as a new object each time, so creating and freeing it is part of the
    // measured time, unlike the conversions that write into out.
    auto f = qx::scalar::rgba_to_rgb_scaled(in.data(), in.size(), SRC_W, SRC_H, W, H, true);
    benchmark::DoNotOptimize(f.data.data());
  });
}
void BM_rgba_to_rgb_scaled(benchmark::State& state) {
  const auto& in = rgba_input();
  measure(state, "rgba_to_rgb_scaled", {"memcpy_rgba", "rgba_to_rgb_scaled_scalar"}, [&] {
    auto f = qx::rgba_to_rgb_scaled(in.data(), in.size(), SRC_W, SRC_H, W, H, true);
    benchmark::DoNotOptimize(f.data.data());
  });
}

// Registration order is run order: each baseline runs before what it compares.
BENCHMARK(BM_memcpy_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy_rgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgb_to_nv12_scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgb_to_nv12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nv12_to_rgba_scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nv12_to_rgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgba_to_rgb_scaled_scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgba_to_rgb_scaled)->Unit(benchmark::kMillisecond);

}  // namespace

// The stock main is enough, since the ratios are already in the counters.
BENCHMARK_MAIN();
