// Annex-B splitter and SPS size reader on arbitrary bytes: every unit lies
// inside the input, in order, without overlap, and is never empty.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/avcodec_annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const uint8_t* end = data + size;
  const uint8_t* last = data;
  for (auto nal : qx::annexb::split_nal_units(in)) {
    if (nal.empty() || nal.data() < last || nal.data() + nal.size() > end) std::abort();
    last = nal.data() + nal.size();
    if (auto s = qx::annexb::sps_coded_size(nal)) {
      if (s->width == 0 || s->height == 0) std::abort();
    }
  }
  // The whole input read as a parameter set.
  if (size > 0) {
    std::vector<uint8_t> sps(data, end);
    sps[0] = 0x67;
    (void)qx::annexb::sps_coded_size(sps);
  }
  return 0;
}
