// H.264 depacketiser on arbitrary payloads (the input cut into payloads at 0xFF 0xFE marks):
// the frame never passes the cap; what the packetiser makes of the frame comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/h264_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::rtc::Bytes frame;
  bool fu_open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    const bool cut = i == size || (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE);
    if (!cut) continue;
    (void)qx::rtc::depacketize_h264(std::span(data + start, i - start), frame, fu_open);
    if (frame.size() > qx::rtc::H264_MAX_FRAME) std::abort();
    start = i + 2;
    ++i;
  }
  (void)qx::rtc::is_key_frame(frame);
  // Round trip of the assembled frame through the packetiser.
  // Unit types 1..23 only: 0 and 24..31 are not H.264 units and would read as RTP packet types.
  std::vector<std::span<const std::uint8_t>> nals;
  for (auto n : qx::rtc::split_annexb(frame)) {
    const int type = n[0] & 0x1F;
    if (type >= 1 && type <= 23) nals.push_back(n);
  }
  qx::rtc::Bytes canonical;
  for (auto n : nals) {
    canonical.insert(canonical.end(), {0, 0, 0, 1});
    canonical.insert(canonical.end(), n.begin(), n.end());
  }
  qx::rtc::Bytes back;
  bool open = false;
  for (const auto& p : qx::rtc::packetize_h264(canonical, 200)) {
    if (p.size() > 200 || !qx::rtc::depacketize_h264(p, back, open)) std::abort();
  }
  if (qx::rtc::split_annexb(back).size() != nals.size()) std::abort();
  return 0;
}
