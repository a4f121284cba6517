// H.264 Annex-B byte streams: splitting into NAL units, writing them back with
// 4-byte start codes, and reading the picture size from a sequence parameter set.
// Pure byte code without libav; bounds-safe on any input.
#ifndef QX_PLATFORM_AVCODEC_ANNEXB_H
#define QX_PLATFORM_AVCODEC_ANNEXB_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qx::annexb {

// NAL unit types the coding layer acts on.
inline constexpr uint8_t NAL_SLICE = 1;
inline constexpr uint8_t NAL_IDR = 5;
inline constexpr uint8_t NAL_SEI = 6;
inline constexpr uint8_t NAL_SPS = 7;
inline constexpr uint8_t NAL_PPS = 8;
inline constexpr uint8_t NAL_DELIMITER = 9;
inline constexpr uint8_t NAL_FILLER = 12;

// Type of a NAL unit (its first byte and 0x1F); 0 for an empty one.
uint8_t nal_type(std::span<const uint8_t> nal);

// The NAL units between start codes (00 00 01 or 00 00 00 01), in order, as
// views into `stream`. Bytes before the first start code and empty units are
// left out; fewer than 3 bytes hold no unit.
std::vector<std::span<const uint8_t>> split_nal_units(std::span<const uint8_t> stream);

// Appends 00 00 00 01 and the NAL unit.
void append_nal(std::vector<uint8_t>& out, std::span<const uint8_t> nal);

// Coded picture size of a sequence parameter set (a NAL unit without start
// code), before cropping: whole macroblocks. None when the unit is not an SPS
// or cannot be read.
struct SpsSize {
  uint64_t width = 0;
  uint64_t height = 0;
};
std::optional<SpsSize> sps_coded_size(std::span<const uint8_t> sps);

}  // namespace qx::annexb

#endif
