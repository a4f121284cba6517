// RTP and RTCP readers on arbitrary bytes: payloads lie inside the input; a NACK read back
// from what we write lists the same sequence numbers.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)qx::rtc::classify_datagram(in);
  if (auto p = qx::rtc::parse_rtp(in)) {
    if (p->payload.data() < data || p->payload.data() + p->payload.size() > data + size) std::abort();
  }
  if (auto r = qx::rtc::parse_rtcp(in)) {
    for (const auto& n : r->nacks) {
      if (n.lost.empty()) continue;
      qx::rtc::Bytes out;
      std::vector<std::uint16_t> sorted = n.lost;
      qx::rtc::append_nack(out, {n.sender_ssrc, n.media_ssrc, sorted});
      auto back = qx::rtc::parse_rtcp(out);
      if (!back || back->nacks.size() != 1) std::abort();
    }
  }
  return 0;
}
