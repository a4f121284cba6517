// The meeting's capture paths per picture (run under scripts/testenv for the screen):
//   screen   capture of the 1920x1080 display + crop + scale + NV12, whole and a zoomed
//            quarter; baseline the raw XShmGetImage of the same display
//   camera   YUYV 640x360 to NV12 (baseline memcpy of the frame), YUYV and MJPEG
//            1280x720 to the 640x360 picture (baseline raw libjpeg-turbo decode)
//   decode   a 720p camera and a 1080p screen stream through the per-stream decoders;
//            baseline the same units through one bare decoder
#include "bench_report.h"
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "media/capture.h"
#include "media/encoder.h"
#include "media/pixel_convert.h"
#include "media/h264_coder.h"
#include "meet/camera_convert.h"
#include "meet/capture_scale.h"
#include "meet/screen_capture.h"
#include "meet/stream_decoders.h"
#include "platform/x11_capture.h"

namespace {

// ---- screen ----

void BM_RawXShmGrab(benchmark::State& state) {
  // Opened once before the loop, so connecting to the display is not part of the time per grab.
  auto screen = qx::platform::open_x11_screen();
  if (!screen) return state.SkipWithError("kein X-Display");
  for (auto _ : state) {
    auto img = screen->grab(0, 0, 1920, 1080);
    if (!img) return state.SkipWithError("grab fehlgeschlagen");
    benchmark::DoNotOptimize(img->data);
  }
}
BENCHMARK(BM_RawXShmGrab)->Unit(benchmark::kMillisecond);

// Times the whole path from the display to an NV12 picture. The region is given as fractions of
// the display: {0.25, 0.25, 0.5, 0.5} on 1920x1080 starts at 480,270 and covers 960x540, a quarter
// of the area.
void screen_picture_bench(benchmark::State& state, qx::CaptureRegion region) {
  auto backend = qx::open_capture_backend(0);
  if (!backend) return state.SkipWithError("kein Capture-Backend");
  const auto [w, h] = backend->size();
  // The output size comes from the display and not from the region, so the whole and the quarter
  // variant produce pictures of the same size and differ only in how much source they read.
  const auto [ow, oh] = qx::screen_output_size(w, h);
  // Scratch and output live outside the loop, so an iteration can reuse the memory of the one
  // before it.
  qx::ScreenScratch scratch;
  std::vector<std::uint8_t> nv12;
  for (auto _ : state) {
    // Any status other than NewFrame ends the benchmark. Otherwise an iteration without a fresh
    // picture would count as a very cheap capture and pull the mean down.
    if (backend->capture(66) != qx::CaptureStatus::NewFrame) return state.SkipWithError("capture lost");
    if (!qx::screen_picture(backend->frame(), region, ow, oh, scratch, nv12)) return state.SkipWithError("Bild unbrauchbar");
    benchmark::DoNotOptimize(nv12.data());
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " -> " + std::to_string(ow) + "x" + std::to_string(oh));
}
void BM_ScreenPictureWhole(benchmark::State& state) { screen_picture_bench(state, {0, 0, 1, 1}); }
void BM_ScreenPictureQuarter(benchmark::State& state) { screen_picture_bench(state, {0.25f, 0.25f, 0.5f, 0.5f}); }
BENCHMARK(BM_ScreenPictureWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenPictureQuarter)->Unit(benchmark::kMillisecond);

// ---- camera ----

std::vector<std::uint8_t> yuyv_frame(std::uint32_t w, std::uint32_t h) {
  // YUYV takes two bytes per pixel, so 640x360 gives 460800 bytes. Widening w first keeps the
  // product out of 32-bit arithmetic.
  std::vector<std::uint8_t> f(std::size_t{w} * h * 2);
  // The values run from 16 to 235 and so always fit a byte: i = 31 gives 16 + 217 = 233, i = 32
  // wraps to 16 + 4 = 20.
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::uint8_t(16 + (i * 7) % 220);
  return f;
}

// The floor for the camera figures: moving one 640x360 frame, 460800 bytes, without looking at it.
// main divides both YUYV results by it.
void BM_MemcpyYuyv360(benchmark::State& state) {
  const auto a = yuyv_frame(640, 360);
  std::vector<std::uint8_t> b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_MemcpyYuyv360)->Unit(benchmark::kMicrosecond);

// Times one conversion of the same input per iteration, with the target fixed at 640x360 whatever
// the source size. The input is built by the caller before the loop, and the converter is kept
// across iterations, as a running camera would keep it.
void camera_bench(benchmark::State& state, const std::vector<std::uint8_t>& data, std::uint32_t w, std::uint32_t h,
                  qx::platform::CameraPixelFormat format) {
  qx::CameraConverter conv;
  std::vector<std::uint8_t> nv12;
  for (auto _ : state) {
    auto r = conv.convert({data, w, h, format}, 640, 360, nv12);
    if (!r) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(nv12.data());
  }
}
void BM_CameraYuyv360(benchmark::State& state) {
  camera_bench(state, yuyv_frame(640, 360), 640, 360, qx::platform::CameraPixelFormat::Yuyv);
}
void BM_CameraYuyv720(benchmark::State& state) {
  camera_bench(state, yuyv_frame(1280, 720), 1280, 720, qx::platform::CameraPixelFormat::Yuyv);
}
BENCHMARK(BM_CameraYuyv360)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CameraYuyv720)->Unit(benchmark::kMicrosecond);

// A failed encode comes back as an empty vector, not as an error. Both MJPEG benchmarks build
// their input here, so they decode the same kind of picture.
std::vector<std::uint8_t> camera_jpeg() {
  qx::TestPattern p{1280, 720, 0};
  const qx::Rgb24Frame f = qx::video_test_frame(p);
  auto j = qx::jpeg_encode(f.data, 1280, 720, 80);
  return j ? *j : std::vector<std::uint8_t>{};
}
// Decodes at full size to four bytes per pixel, with no scaling to 640x360 and no NV12 step; those
// belong only to the converter it is compared with.
void BM_RawTurboJpeg720(benchmark::State& state) {
  const auto jpeg = camera_jpeg();
  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> rgba(1280 * 720 * 4);
  for (auto _ : state) {
    // A pitch of 0 means tightly packed rows, here 1280 * 4 = 5120 bytes, which is what the size
    // of rgba assumes.
    tjDecompress2(tj, jpeg.data(), jpeg.size(), rgba.data(), 1280, 0, 720, TJPF_RGBX, 0);
    benchmark::DoNotOptimize(rgba.data());
  }
  tjDestroy(tj);
}
void BM_CameraMjpeg720(benchmark::State& state) {
  camera_bench(state, camera_jpeg(), 1280, 720, qx::platform::CameraPixelFormat::Mjpeg);
}
BENCHMARK(BM_RawTurboJpeg720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CameraMjpeg720)->Unit(benchmark::kMicrosecond);

// ---- decoders ----

// Units of a moving picture from our encoder: 60 pictures, the first a key unit.
std::vector<qx::H264Unit> stream_units(std::uint32_t w, std::uint32_t h, std::uint32_t bit_rate) {
  // Stays empty when there is no encoder, which both callers turn into a skipped benchmark. A
  // picture that fails to encode is left out, so callers must go by units.size() and not by 60.
  std::vector<qx::H264Unit> units;
  auto enc = qx::h264_encoder_new(w, h, 30, bit_rate);
  if (!enc) return units;
  qx::TestPattern p{w, h, 0};
  for (int i = 0; i < 60; ++i) {
    const qx::Rgb24Frame f = qx::video_test_frame(p);
    auto out = qx::h264_encode_rgb(*enc, f.data.data(), f.data.size());
    if (out) units.insert(units.end(), out->begin(), out->end());
  }
  return units;
}

// Must be called with the same size and bit rate as its bare_decode_bench partner; only then do
// both decode equivalent streams and the ratio shows what the map adds.
void decode_map_bench(benchmark::State& state, std::uint32_t w, std::uint32_t h, std::uint32_t rate) {
  const auto units = stream_units(w, h, rate);
  if (units.empty()) return state.SkipWithError("kein Kodierer");
  qx::DecoderMap map;
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps to the first unit after the last one. That unit is a key unit, so the
    // decoder can start over there without the pictures before it.
    const qx::H264Unit& u = units[i++ % units.size()];
    // One stream id for every unit, so the map sees a single continuing stream and its decoder
    // state carries over between iterations.
    qx::decode_stream_frame(map, 1, u.data.data(), u.data.size());
  }
  // Decode errors are collected in the map and looked at once after the loop, which keeps the
  // check out of the measured time.
  if (!map.last_error.empty()) state.SkipWithError(map.last_error.c_str());
}
// The baseline: one decoder and one output buffer for the whole run, with no lookup by stream.
void bare_decode_bench(benchmark::State& state, std::uint32_t w, std::uint32_t h, std::uint32_t rate) {
  const auto units = stream_units(w, h, rate);
  if (units.empty()) return state.SkipWithError("kein Kodierer");
  qx::VtDecoder dec;
  std::vector<std::uint8_t> rgba;
  std::size_t i = 0;
  for (auto _ : state) {
    const qx::H264Unit& u = units[i++ % units.size()];
    auto r = qx::vt_decode(dec, u.data.data(), u.data.size(), rgba);
    benchmark::DoNotOptimize(r);
  }
}
void BM_BareDecode720(benchmark::State& s) { bare_decode_bench(s, 1280, 720, 1'500'000); }
void BM_DecoderMap720(benchmark::State& s) { decode_map_bench(s, 1280, 720, 1'500'000); }
void BM_BareDecode1080(benchmark::State& s) { bare_decode_bench(s, 1920, 1080, 4'000'000); }
void BM_DecoderMap1080(benchmark::State& s) { decode_map_bench(s, 1920, 1080, 4'000'000); }
BENCHMARK(BM_BareDecode720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderMap720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecode1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderMap1080)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Held for the whole run: an X server without clients resets between benchmarks.
  auto keep_alive = std::getenv("DISPLAY") ? qx::platform::open_x11_screen() : nullptr;
  benchmark::Initialize(&argc, argv);
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  // Prints a row only when both benchmarks have a time, so a run with a filter simply shows fewer
  // rows. The count checks come first because operator[] would insert a zero entry. Both names of
  // a pair are registered with the same time unit, so the unit cancels out.
  auto ratio = [&](const char* what, const char* a, const char* b) {
    if (t.count(a) && t.count(b) && t[b] > 0) std::printf("ratio %-44s %.3f\n", what, t[a] / t[b]);
  };
  ratio("screen picture whole / raw XShmGetImage", "BM_ScreenPictureWhole", "BM_RawXShmGrab");
  ratio("screen picture quarter / raw XShmGetImage", "BM_ScreenPictureQuarter", "BM_RawXShmGrab");
  ratio("camera YUYV 640x360 / memcpy of the frame", "BM_CameraYuyv360", "BM_MemcpyYuyv360");
  // The source here has four times the pixels of the frame the memcpy moves, so this ratio also
  // contains the cost of reading the larger picture.
  ratio("camera YUYV 1280x720 / memcpy of 640x360", "BM_CameraYuyv720", "BM_MemcpyYuyv360");
  ratio("camera MJPEG 1280x720 / raw libjpeg-turbo", "BM_CameraMjpeg720", "BM_RawTurboJpeg720");
  ratio("decoder map 720p / bare decoder", "BM_DecoderMap720", "BM_BareDecode720");
  ratio("decoder map 1080p / bare decoder", "BM_DecoderMap1080", "BM_BareDecode1080");
  benchmark::Shutdown();
  return 0;
}
