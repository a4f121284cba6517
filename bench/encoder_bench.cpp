// Still-picture encoder at 1920x1080, each figure as a ratio to a baseline measured in
// the same run: raw libjpeg-turbo for the JPEG paths, memcmp for the unchanged check.
//   delta (about 5 % changed) / one whole libjpeg-turbo picture at the tile quality
//   encode_full_frame           / libjpeg-turbo directly at the same quality
//   unchanged check             / memcmp of the same bytes
//   pointer move, the moved area reported / the same compared everywhere
#include "bench_report.h"
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "media/encoder.h"

namespace {

constexpr std::uint32_t W = 1920, H = 1080;

// A desktop-like picture: gradient background, flat windows, and rows of "text".
qx::Bytes desktop(std::uint32_t seed) {
  qx::Bytes rgb(std::size_t{W} * H * 3);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* p = rgb.data() + (std::size_t{y} * W + x) * 3;
      p[0] = std::uint8_t(40 + x / 16), p[1] = std::uint8_t(60 + y / 10), p[2] = 120;
    }
  for (int win = 0; win < 6; ++win) {
    const std::uint32_t wx = rng() % 1400, wy = rng() % 700, ww = 300 + rng() % 500, wh = 200 + rng() % 300;
    for (std::uint32_t y = wy; y < std::min(H, wy + wh); ++y)
      for (std::uint32_t x = wx; x < std::min(W, wx + ww); ++x) {
        std::uint8_t* p = rgb.data() + (std::size_t{y} * W + x) * 3;
        const bool ink = (y - wy) % 18 < 11 && (y - wy) > 30 && (rng() % 3 == 0);
        const std::uint8_t v = ink ? 30 : 240;
        p[0] = p[1] = p[2] = v;
      }
  }
  return rgb;
}

struct Pictures {
  qx::Bytes a = desktop(1);
  qx::Bytes b;  // a with about 5 % of the area changed
  qx::Bytes c;  // a with the pointer moved: one 16x16 square changed
  Pictures() : b(a), c(a) {
    for (std::uint32_t y = 500; y < 516; ++y)
      for (std::uint32_t x = 700; x < 716; ++x) c[(std::size_t{y} * W + x) * 3] ^= 0x55;
    auto flip = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
      for (std::uint32_t y = y0; y < y0 + h; ++y)
        for (std::uint32_t x = x0; x < x0 + w; ++x)
          for (int c = 0; c < 3; ++c) b[(std::size_t{y} * W + x) * 3 + c] ^= 0x55;
    };
    flip(640, 384, 384, 256);  // a window that redraws
    flip(1000, 900, 16, 16);   // the pointer
  }
};
const Pictures& pictures() {
  static const Pictures p;
  return p;
}

void BM_TurboJpegDirect(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  const auto& pic = pictures().a;
  tjhandle h = tjInitCompress();
  unsigned long cap = tjBufSize(W, H, TJSAMP_420);
  unsigned char* buf = tjAlloc(static_cast<int>(cap));
  for (auto _ : state) {
    unsigned char* out = buf;
    unsigned long size = cap;
    tjCompress2(h, pic.data(), W, W * 3, H, TJPF_RGB, &out, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(size);
  }
  tjFree(buf);
  tjDestroy(h);
}
BENCHMARK(BM_TurboJpegDirect)->Arg(62)->Arg(72)->Unit(benchmark::kMillisecond);

void BM_EncodeFullFrame(benchmark::State& state) {
  const auto& pic = pictures().a;
  qx::DeltaEncoder enc;
  for (auto _ : state) {
    auto out = qx::encode_full_frame(enc, pic, W, H);
    benchmark::DoNotOptimize(out.bytes);
  }
}
BENCHMARK(BM_EncodeFullFrame)->Unit(benchmark::kMillisecond);

void BM_DeltaFivePercent(benchmark::State& state) {
  const auto& p = pictures();
  qx::DeltaEncoder enc;
  qx::encode_delta_frame(enc, p.a, W, H);
  bool flip = false;
  float changed = 0;
  for (auto _ : state) {
    flip = !flip;
    auto out = qx::encode_delta_frame(enc, flip ? p.b : p.a, W, H);
    changed = out.changed;
    benchmark::DoNotOptimize(out.bytes);
  }
  state.counters["changed"] = changed;
}
BENCHMARK(BM_DeltaFivePercent)->Unit(benchmark::kMillisecond);

// Picture after picture the pointer moves back and forth; with the report, only the blocks
// it names are compared (and every block on each full compare).
void BM_PointerMove(benchmark::State& state) {
  const auto& p = pictures();
  const bool reported = state.range(0) != 0;
  const qx::ChangedAreas area = std::vector<qx::PixelRect>{{700, 500, 16, 16}};
  qx::DeltaEncoder enc;
  qx::encode_delta_frame(enc, p.a, W, H);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto out = qx::encode_delta_frame(enc, flip ? p.c : p.a, W, H, reported ? area : std::nullopt);
    benchmark::DoNotOptimize(out.bytes);
  }
}
BENCHMARK(BM_PointerMove)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Memcmp(benchmark::State& state) {
  const auto& a = pictures().a;
  const qx::Bytes copy = a;
  for (auto _ : state) {
    int r = std::memcmp(a.data(), copy.data(), a.size());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Memcmp)->Unit(benchmark::kMillisecond);

void BM_UnchangedCheck(benchmark::State& state) {
  const auto& a = pictures().a;
  const qx::Bytes copy = a;
  qx::DeltaEncoder enc;
  qx::encode_delta_frame(enc, copy, W, H);
  for (auto _ : state) {
    auto out = qx::encode_delta_frame(enc, a, W, H);
    benchmark::DoNotOptimize(out.parts);
  }
}
BENCHMARK(BM_UnchangedCheck)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* name, const char* what, const char* base, double goal, bool below) {
    if (!reporter.times.count(what) || !reporter.times.count(base) || reporter.times[base] <= 0) return;
    const double r = reporter.times[what] / reporter.times[base];
    std::printf("ratio %-44s %.3f (goal %s %.2f)\n", name, r, below ? "<" : "<=", goal);
  };
  ratio("delta 5% / whole libjpeg-turbo (q72)", "BM_DeltaFivePercent", "BM_TurboJpegDirect/72", 0.15, true);
  ratio("encode_full_frame / libjpeg-turbo (q62)", "BM_EncodeFullFrame", "BM_TurboJpegDirect/62", 1.1, false);
  ratio("unchanged check / memcmp", "BM_UnchangedCheck", "BM_Memcmp", 1.5, false);
  ratio("pointer move reported / compared everywhere", "BM_PointerMove/1", "BM_PointerMove/0", 0.5, false);
  benchmark::Shutdown();
  return 0;
}
