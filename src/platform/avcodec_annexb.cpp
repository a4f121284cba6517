// Annex-B splitting and SPS size reading.
#include "platform/avcodec_annexb.h"

namespace qx::annexb {

// Masks off the top three bits of the header byte, so 0x67 and 0x27 both give 7 (NAL_SPS). An
// empty unit gives 0, which equals none of the NAL_ constants, so callers can compare without
// checking the length first.
uint8_t nal_type(std::span<const uint8_t> nal) { return nal.empty() ? 0 : (nal[0] & 0x1F); }

namespace {

// Length of a start code at position j (3 or 4), or 0. Needs j + 3 <= n.
size_t start_code_at(std::span<const uint8_t> s, size_t j) {
  // The 4-byte form is tested only if a fourth byte exists, because the caller guarantees just
  // three. With more than two zeros before the 1, the earliest positions do not match and their
  // zeros stay with the preceding unit.
  if (s[j] != 0 || s[j + 1] != 0) return 0;
  if (s[j + 2] == 1) return 3;
  if (s[j + 2] == 0 && j + 3 < s.size() && s[j + 3] == 1) return 4;
  return 0;
}

}  // namespace

// Example: 00 00 01 67 AA 00 00 00 01 68 opens a unit at 3, finds the 4-byte code at 5, stores 67
// AA, and stores 68 as the tail. The views own nothing, so the stream must outlive them.
std::vector<std::span<const uint8_t>> split_nal_units(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = stream.size();
  if (n <= 2) return units;
  bool open = false;  // a unit has started at `begin`
  size_t begin = 0;
  size_t j = 0;
  while (j + 3 <= n) {
    const size_t code = start_code_at(stream, j);
    if (code == 0) {
      ++j;
      continue;
    }
    // Two adjacent start codes give j == begin, and the empty unit between them is dropped.
    if (open && j > begin) units.push_back(stream.subspan(begin, j - begin));
    open = true;
    begin = j + code;
    j = begin;
  }
  if (open && n > begin) units.push_back(stream.subspan(begin));
  return units;
}

// The nal must not be a view into out, since the first insert may reallocate it.
void append_nal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  static constexpr uint8_t START[4] = {0, 0, 0, 1};
  out.insert(out.end(), START, START + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

namespace {

// Reads an RBSP bit by bit, skipping emulation-prevention bytes (00 00 03).
// Reading past the end sets `failed` and yields zeros.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  bool failed() const { return failed_; }

  uint32_t bit() {
    // bit_ counts the unread bits of cur_, highest first; a new byte is fetched only when it
    // reaches zero.
    if (bit_ == 0) {
      if (!load()) {
        failed_ = true;
        return 0;
      }
    }
    --bit_;
    return (cur_ >> bit_) & 1;
  }

  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }

  // Unsigned Exp-Golomb code; more than 31 leading zeros is a broken stream.
  uint64_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    // The loop has already consumed the 1 that ends the zeros. Example: 00101 has two zeros, so
    // the result is (4 - 1) + 01 = 4.
    return ((uint64_t{1} << zeros) - 1) + bits(zeros);
  }

  // Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2, and 0 stays 0.
  int64_t se() {
    const uint64_t k = ue();
    return (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  }

 private:
  bool load() {
    if (pos_ >= data_.size()) return false;
    uint8_t b = data_[pos_++];
    // The zero count restarts after a dropped 03, so in 00 00 03 00 03 only the first 03 is
    // skipped; the second follows a single zero and is data.
    if (zeros_ >= 2 && b == 3) {
      zeros_ = 0;
      if (pos_ >= data_.size()) return false;
      b = data_[pos_++];
    }
    zeros_ = (b == 0) ? zeros_ + 1 : 0;
    cur_ = b;
    bit_ = 8;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  int zeros_ = 0;
  uint32_t cur_ = 0;
  int bit_ = 0;
  bool failed_ = false;
};

// Consumes one scaling list without keeping it. Once next becomes 0, the remaining entries use up
// no more bits.
void skip_scaling_list(BitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (next != 0) {
      const int64_t delta = r.se();
      // The second modulo lifts negative remainders into 0..255: last 8 with delta -10 gives -2,
      // then 254.
      next = ((last + delta) % 256 + 256) % 256;
    }
    last = (next == 0) ? last : next;
  }
}

bool has_chroma_info(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Most fields are read only to advance the reader; skipping or misjudging one would shift
// everything after it, including the size. Failure is sticky, so a single check before the result
// covers all reads.
std::optional<SpsSize> sps_coded_size(std::span<const uint8_t> sps) {
  if (nal_type(sps) != NAL_SPS) return std::nullopt;
  BitReader r(sps.subspan(1));
  const uint32_t profile = r.bits(8);
  r.bits(8);  // constraint flags
  r.bits(8);  // level
  r.ue();     // seq_parameter_set_id
  if (has_chroma_info(profile)) {
    const uint64_t chroma_format = r.ue();
    if (chroma_format == 3) r.bit();  // separate_colour_plane_flag
    r.ue();                           // bit_depth_luma_minus8
    r.ue();                           // bit_depth_chroma_minus8
    r.bit();                          // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {                    // seq_scaling_matrix_present_flag
      const int lists = (chroma_format != 3) ? 8 : 12;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint64_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    r.bit();  // delta_pic_order_always_zero_flag
    r.se();   // offset_for_non_ref_pic
    r.se();   // offset_for_top_to_bottom_field
    const uint64_t cycle = r.ue();
    // Bounds the loop that a damaged count could otherwise make very long.
    if (cycle > 255) return std::nullopt;
    for (uint64_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  } else if (poc_type != 2) {
    return std::nullopt;
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const uint64_t width_mbs = r.ue() + 1;
  const uint64_t height_units = r.ue() + 1;
  const uint64_t frame_mbs_only = r.bit();
  if (r.failed()) return std::nullopt;
  // Height units are macroblock rows of a frame when frame_mbs_only is 1, and of a field when it
  // is 0, hence the doubling. Stored values 119 and 67 with the flag set give 120 * 16 = 1920 by
  // 68 * 16 = 1088.
  return SpsSize{width_mbs * 16, (2 - frame_mbs_only) * height_units * 16};
}

}  // namespace qx::annexb
