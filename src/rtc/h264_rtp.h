// H.264 over RTP, packetization-mode 1: single NAL units, STAP-A and FU-A out of an Annex-B
// access unit, and back into Annex-B.
#ifndef QX_RTC_H264_RTP_H
#define QX_RTC_H264_RTP_H

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "rtc/rtc_types.h"

namespace qx::rtc {

inline constexpr std::size_t RTP_MAX_PAYLOAD = 1200;
// The largest access unit the depacketiser assembles; bigger ones are dropped.
inline constexpr std::size_t H264_MAX_FRAME = 8 * 1024 * 1024;

// The NAL units of an Annex-B stream (start codes of three or four bytes), without start codes.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> au);

// RTP payloads for one access unit, in order; the last one carries the marker.
std::vector<Bytes> packetize_h264(std::span<const std::uint8_t> au, std::size_t max_payload = RTP_MAX_PAYLOAD);

// Appends the NAL units of one RTP payload to `frame` in Annex-B form (00 00 00 01 before each).
// `fu_open` carries the state of a fragmented unit between calls. Fails on a malformed payload,
// an FU-A continuation without its start, or a frame past H264_MAX_FRAME.
Status depacketize_h264(std::span<const std::uint8_t> payload, Bytes& frame, bool& fu_open);

// True when the Annex-B frame holds an IDR slice (5) or a sequence parameter set (7).
bool is_key_frame(std::span<const std::uint8_t> frame);

}  // namespace qx::rtc

#endif
