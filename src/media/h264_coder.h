// H.264 encoder and decoder of the picture path.
//
//   H264Unit          one access unit, Annex-B with 4-byte start codes
//   VtEncoder         encoder session: vt_encoder_new, vt_encode_frame
//   H264Encoder       RGB/NV12 wrapper: h264_encoder_new, h264_encode_nv12, h264_encode_rgb
//   VtDecoder         decoder session: vt_decode (Annex-B in, RgbaFrame out)
//
// Every key unit starts with the parameter sets (SPS, then PPS); SEI is dropped;
// one unit comes out per picture. The session runs libx264 (Baseline, zero
// latency) and libavcodec's h264 decoder behind our own splitter.
#ifndef QX_MEDIA_H264_CODER_H
#define QX_MEDIA_H264_CODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.h"
#include "platform/avcodec_h264.h"

namespace qx {

struct H264Unit {
  std::vector<uint8_t> data;
  bool keyframe = false;  // holds an IDR slice (NAL type 5)
};

// ---------------------------------------------------------------------------
// Encoder

struct VtEncoder {
  std::unique_ptr<av::Encoder> session;
  std::vector<uint8_t> sps;  // newest parameter sets of the session, without start code
  std::vector<uint8_t> pps;
  uint64_t frame_index = 0;  // pictures submitted; the presentation time in 1/fps
  uint32_t width = 0;        // session size: requested size made even
  uint32_t height = 0;
  uint32_t fps = 1;          // max(requested, 1)
  bool force_keyframe = true;  // the next picture becomes a key unit
};

// Opens a session of w x h (lowest bit cleared) at max(fps, 1) pictures per
// second and max(bit_rate, 200000) bit/s; key units at most 2 * fps apart.
// "Bild zu klein fuer H.264" below 16 pixels either way.
Result<VtEncoder> vt_encoder_new(uint32_t width, uint32_t height, uint32_t fps, uint32_t bit_rate);

// Encodes one NV12 picture of the session size (rows `width` bytes apart):
// the units it completed, normally exactly one.
Result<std::vector<H264Unit>> vt_encode_frame(VtEncoder& enc, const uint8_t* nv12, size_t len);

struct H264Encoder {
  std::vector<uint8_t> nv12;  // scratch picture for rgb_to_nv12
  VtEncoder vt;
  uint64_t frames = 0;  // pictures encoded successfully
  uint32_t width = 0;   // as requested (may be odd; the session uses the even part)
  uint32_t height = 0;
};

// "H.264-Kodierer: {}" around the session's failure.
Result<H264Encoder> h264_encoder_new(uint32_t width, uint32_t height, uint32_t fps, uint32_t bit_rate);

// An Nv12Frame of the requested size; "NV12 zu klein: {} statt {}" when short.
// An odd size is cropped to the even session size.
Result<std::vector<H264Unit>> h264_encode_nv12(H264Encoder& enc, const uint8_t* nv12, size_t len);

// An Rgb24Frame of the requested size; a short input encodes a grey picture.
Result<std::vector<H264Unit>> h264_encode_rgb(H264Encoder& enc, const uint8_t* rgb, size_t len);

// ---------------------------------------------------------------------------
// Decoder

// Largest picture side the decoder accepts from a parameter set.
inline constexpr uint64_t MAX_DECODE_SIDE = 16384;

struct VtDecoder {
  std::vector<uint8_t> sps;  // parameter sets in use (without start code), empty at first
  std::vector<uint8_t> pps;
  std::unique_ptr<av::Decoder> session;  // none at first and after every parameter-set change
  std::vector<uint8_t> nv12;             // scratch: the decoded planes interleaved
  uint32_t width = 0;                    // size of the last picture taken
  uint32_t height = 0;
};

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Decodes one Annex-B access unit (3- or 4-byte start codes). A new picture is
// written into `rgba` as an RgbaFrame and its size returned; none when there is
// no picture yet (no parameter sets so far, nothing decodable). A failure
// leaves the decoder usable for the next key unit.
Result<std::optional<PictureSize>> vt_decode(VtDecoder& dec, const uint8_t* data, size_t len,
                                             std::vector<uint8_t>& rgba);

}  // namespace qx

#endif
