// Small helpers shared by the H.264 tests: synthetic pictures, NAL unit types
// of a unit, and a hand-made sequence parameter set.
#ifndef QX_TESTS_MEDIA_H264_TEST_UTIL_H
#define QX_TESTS_MEDIA_H264_TEST_UTIL_H

#include <cstdint>
#include <vector>

#include "platform/avcodec_annexb.h"

namespace qx::test {

// A w x h RGB picture: diagonal gradients with a bright square that moves
// back and forth with `t` (no jumps, so no scene cuts); smooth enough for a
// low coding error.
inline std::vector<uint8_t> moving_picture(uint32_t w, uint32_t h, uint32_t t) {
  std::vector<uint8_t> px(size_t{w} * h * 3);
  const uint32_t range = w > 32 ? w - 32 : 1;
  const uint32_t step = (t * 7) % (2 * range);
  const uint32_t sq = step < range ? step : 2 * range - step;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 3];
      const bool in_square = x >= sq && x < sq + 32 && y >= h / 4 && y < h / 4 + 32;
      p[0] = in_square ? 250 : static_cast<uint8_t>((x * 255) / (w ? w : 1));
      p[1] = in_square ? 250 : static_cast<uint8_t>((y * 255) / (h ? h : 1));
      p[2] = in_square ? 250 : static_cast<uint8_t>(((x + y) * 127) / (w + h));
    }
  }
  return px;
}

// NAL unit types of an Annex-B unit, in order.
inline std::vector<int> nal_types(const std::vector<uint8_t>& unit) {
  std::vector<int> types;
  for (auto nal : annexb::split_nal_units(unit)) types.push_back(annexb::nal_type(nal));
  return types;
}

// Writes an RBSP with emulation prevention.
class BitWriter {
 public:
  void bit(uint32_t b) {
    cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
    if (++n_ == 8) flush_byte();
  }
  void bits(uint32_t v, int count) {
    for (int i = count - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    for (int i = len; i >= 0; --i) bit(static_cast<uint32_t>((x >> i) & 1));
  }
  std::vector<uint8_t> finish() {
    bit(1);  // rbsp_stop_one_bit
    while (n_ != 0) bit(0);
    return out_;
  }

 private:
  void flush_byte() {
    if (zeros_ >= 2 && cur_ <= 3) {
      out_.push_back(3);
      zeros_ = 0;
    }
    out_.push_back(cur_);
    zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
    cur_ = 0;
    n_ = 0;
  }
  std::vector<uint8_t> out_;
  uint8_t cur_ = 0;
  int n_ = 0;
  int zeros_ = 0;
};

// A Baseline SPS NAL unit (with its header byte) of width_mbs x height_mbs macroblocks.
inline std::vector<uint8_t> baseline_sps(uint32_t width_mbs, uint32_t height_mbs) {
  BitWriter w;
  w.bits(66, 8);  // profile_idc Baseline
  w.bits(0, 8);   // constraint flags
  w.bits(40, 8);  // level 4.0
  w.ue(0);        // seq_parameter_set_id
  w.ue(0);        // log2_max_frame_num_minus4
  w.ue(0);        // pic_order_cnt_type
  w.ue(0);        // log2_max_pic_order_cnt_lsb_minus4
  w.ue(1);        // max_num_ref_frames
  w.bit(0);       // gaps_in_frame_num_value_allowed_flag
  w.ue(width_mbs - 1);
  w.ue(height_mbs - 1);
  w.bit(1);  // frame_mbs_only_flag
  w.bit(1);  // direct_8x8_inference_flag
  w.bit(0);  // frame_cropping_flag
  w.bit(0);  // vui_parameters_present_flag
  std::vector<uint8_t> nal = w.finish();
  nal.insert(nal.begin(), uint8_t{0x67});
  return nal;
}

}  // namespace qx::test

#endif
