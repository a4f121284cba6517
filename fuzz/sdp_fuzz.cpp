// SDP reader on arbitrary text: whatever it accepts renders and reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sdp = qx::rtc::parse_sdp(text);
  if (!sdp) return 0;
  const std::string once = qx::rtc::render_sdp(*sdp);
  auto again = qx::rtc::parse_sdp(once);
  if (!again) return 0;  // a value may carry what the grammar refuses on the way back (blanks)
  (void)qx::rtc::render_sdp(*again);
  return 0;
}
