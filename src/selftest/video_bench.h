// Measurements of the picture path on this machine, as plain-text reports:
//
//   h264_self_test        synthetic 1920x1080 pictures through the H.264 encoder and
//                         decoder: sizes, times and the picture error of the round trip
//   video_pipeline_test   live screen pictures through H.264 and the JPEG tile coder,
//                         for both presets
//   delta_capture_test    live screen pictures through the JPEG tile coder alone
//
// Every timed span covers exactly one call of the service the live paths use; the
// spans add up in whole microseconds. The reports name what really runs here: the
// screenshot back-end, our CPU scaler and conversions, libx264 via libavcodec.
#ifndef QX_SELFTEST_VIDEO_BENCH_H
#define QX_SELFTEST_VIDEO_BENCH_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/capture.h"

namespace qx {

// What actually codes here, as the reports name it.
inline constexpr std::string_view H264_ENCODER_NAME = "libx264 via libavcodec";
inline constexpr std::string_view H264_ENCODER_KIND = "Software/CPU";
inline constexpr std::string_view H264_DECODER_NAME = "libavcodec h264 (CPU)";

struct BenchPreset {
  std::string_view name;
  std::uint32_t fps = 60;
  std::uint32_t width_limit = 1920;
  std::uint32_t bit_rate = 0;
  std::uint8_t full_quality = 62;
  std::uint8_t tile_quality = 72;
};

inline constexpr std::array<BenchPreset, 2> BENCH_PRESETS = {{
    {"Fernwartung", 60, 1920, 12'000'000, 68, 78},
    {"Spiel", 60, 1280, 15'000'000, 48, 55},
}};

// The size a preset codes a W x H screen at: scaled down to the width limit (height
// rounded, halves away from zero), each side made even, a side below 4 becomes 2.
std::pair<std::uint32_t, std::uint32_t> bench_target_size(std::uint32_t w, std::uint32_t h,
                                                          std::uint32_t limit);

inline constexpr std::uint32_t H264_TEST_WIDTH = 1920;
inline constexpr std::uint32_t H264_TEST_HEIGHT = 1080;

// Fills `rgb` with synthetic picture number `index` of the H.264 test: colour ramps, an
// 8x8 blue checkerboard and a yellow 160x90 box at ((index*17) mod 1920, (index*11) mod 1080).
void h264_test_picture(std::uint32_t index, std::vector<std::uint8_t>& rgb);

std::string h264_self_test(std::uint32_t frames);

std::string video_pipeline_test(std::uint32_t count);
std::string video_pipeline_test_with(const BackendOpener& open, std::uint32_t count);

std::string delta_capture_test(std::uint32_t count);
std::string delta_capture_test_with(const BackendOpener& open, std::uint32_t count);

}  // namespace qx

#endif
