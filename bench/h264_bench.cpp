// H.264 at 1920x1080, 30 pictures per second, 10 Mbit/s. Baselines in the
// same run: the bare libavcodec sessions of the platform layer, fed the same
// pictures and units; ours adds the unit form, the splitter, parameter-set
// tracking and the RGBA conversion. Counters: ms per picture and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "media/pixel_convert.h"
#include "media/h264_coder.h"
#include "platform/avcodec_annexb.h"
#include "platform/avcodec_h264.h"

namespace {

// Times H.264 encoding and decoding, each through the bare libavcodec session and through the
// session's own coder, on the same twelve generated pictures. pictures() feeds both encoders and
// also units(), whose encoded output feeds both decoders; each is built once, on first use.
// measure() stores milliseconds per call by name, so the libav benchmark of a pair has to run
// before the one that is compared with it.
constexpr uint32_t W = 1920, H = 1080, FPS = 30, RATE = 10000000;
constexpr uint32_t PICTURES = 12;

// Moving gradients with a moving block: screen-like content that changes.
const std::vector<std::vector<uint8_t>>& pictures() {
  // Built on the first call. The benchmarks fetch the pictures before measure(), so generating
  // them isn't timed.
  static const auto all = [] {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> rgb(size_t{W} * H * 3);
    for (uint32_t t = 0; t < PICTURES; ++t) {
      for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
          uint8_t* p = &rgb[(size_t{y} * W + x) * 3];
          // A block of 320 by 260 pixels that moves 24 to the right per picture: columns 200 to
          // 519 in the first, 464 to 783 in the twelfth.
          const bool block = x >= 200 + t * 24 && x < 520 + t * 24 && y >= 300 && y < 560;
          // At most 239 + 11 = 250, so the gradient shifts with t without wrapping around in a
          // byte.
          p[0] = block ? 240 : static_cast<uint8_t>(x / 8 + t);
          p[1] = block ? 30 : static_cast<uint8_t>(y / 5);
          p[2] = block ? 90 : static_cast<uint8_t>((x ^ y) & 0x3F);
        }
      }
      // A new vector per picture, since it is moved into the result.
      std::vector<uint8_t> nv12;
      qx::rgb_to_nv12(rgb.data(), rgb.size(), W, H, nv12);
      out.push_back(std::move(nv12));
    }
    return out;
  }();
  return all;
}

// The units our encoder makes of the pictures (the first one a key unit).
const std::vector<qx::H264Unit>& units() {
  static const auto all = [] {
    std::vector<qx::H264Unit> out;
    auto enc = qx::vt_encoder_new(W, H, FPS, RATE);
    // Without an encoder the list stays empty, and the decoder benchmarks report an error instead
    // of running.
    if (!enc) return out;
    for (const auto& p : pictures()) {
      auto u = qx::vt_encode_frame(*enc, p.data(), p.size());
      // A picture may add no unit or several, so the number of units need not match the number of
      // pictures.
      if (u) out.insert(out.end(), u->begin(), u->end());
    }
    return out;
  }();
  return all;
}

std::map<std::string, double>& timings() {
  static std::map<std::string, double> t;
  return t;
}

// Hands body() the running iteration number, from which it picks its picture or unit, and
// publishes the time as a counter. An empty baseline name means no ratio.
template <class F>
void measure(benchmark::State& state, const std::string& name, const std::string& baseline, F body) {
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    body(n);
    ++n;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / double(n ? n : 1);
  // Repeated calls of one benchmark overwrite the figure, so the last one counts.
  timings()[name] = ms;
  state.counters["ms_per_picture"] = ms;
  auto it = timings().find(baseline);
  if (!baseline.empty() && it != timings().end() && it->second > 0) state.counters["x_" + baseline] = ms / it->second;
}

void BM_encode_libav(benchmark::State& state) {
  auto enc = qx::av::Encoder::open({W, H, FPS, RATE});
  if (!enc) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  const auto& pics = pictures();
  measure(state, "encode_libav", "", [&](int64_t i) {
    // Wraps over the pictures, so iteration 12 takes the first again, while i itself goes on
    // rising.
    const auto& p = pics[static_cast<size_t>(i) % pics.size()];
    // The chroma plane follows the luma at offset 1920 * 1080 = 2,073,600, and both have rows of W
    // bytes. The last argument is true for the first picture only.
    auto out = (*enc)->encode({p.data(), W, p.data() + size_t{W} * H, W}, i, i == 0);
    benchmark::DoNotOptimize(out);
  });
}

void BM_vt_encode_frame(benchmark::State& state) {
  auto enc = qx::vt_encoder_new(W, H, FPS, RATE);
  if (!enc) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  const auto& pics = pictures();
  measure(state, "vt_encode_frame", "encode_libav", [&](int64_t i) {
    const auto& p = pics[static_cast<size_t>(i) % pics.size()];
    auto out = qx::vt_encode_frame(*enc, p.data(), p.size());
    benchmark::DoNotOptimize(out);
  });
}

void BM_decode_libav(benchmark::State& state) {
  const auto& all = units();
  if (all.empty()) {
    state.SkipWithError("keine Einheiten");
    return;
  }
  // Parameter sets apart, the rest as the session gets it.
  std::vector<uint8_t> sets;
  std::vector<std::vector<uint8_t>> bodies;
  for (const auto& u : all) {
    std::vector<uint8_t> body;
    // Splits each unit into its NAL units; types 7 and 8 are the sequence and picture parameter
    // sets.
    for (auto nal : qx::annexb::split_nal_units(u.data)) {
      const auto t = qx::annexb::nal_type(nal);
      if (t == 7 || t == 8) {
        // Compares addresses to recognize the first unit: its sets open the decoder, and those of
        // later units are dropped.
        if (&u == &all.front()) qx::annexb::append_nal(sets, nal);
      } else {
        qx::annexb::append_nal(body, nal);
      }
    }
    bodies.push_back(std::move(body));
  }
  auto dec = qx::av::Decoder::open(sets);
  if (!dec) {
    state.SkipWithError(dec.error().c_str());
    return;
  }
  measure(state, "decode_libav", "", [&](int64_t i) {
    // After the last body it starts over with the first, which belongs to the key unit, so
    // decoding can pick up again there.
    auto pic = (*dec)->decode(bodies[static_cast<size_t>(i) % bodies.size()]);
    benchmark::DoNotOptimize(pic);
  });
}

void BM_vt_decode(benchmark::State& state) {
  const auto& all = units();
  if (all.empty()) {
    state.SkipWithError("keine Einheiten");
    return;
  }
  // Opened without parameter sets, unlike the libav decoder; it is given each unit whole.
  qx::VtDecoder dec;
  // Kept across iterations so that the output memory can be reused.
  std::vector<uint8_t> rgba;
  measure(state, "vt_decode", "decode_libav", [&](int64_t i) {
    const auto& u = all[static_cast<size_t>(i) % all.size()];
    auto r = qx::vt_decode(dec, u.data.data(), u.data.size(), rgba);
    benchmark::DoNotOptimize(r);
  });
}

// Registered in the order they must run, each baseline before its counterpart. At least two
// seconds each, so that the twelve pictures are gone through repeatedly.
BENCHMARK(BM_encode_libav)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_vt_encode_frame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_decode_libav)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_vt_decode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
