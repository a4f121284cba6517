// The libavcodec layer for H.264: a libx264 encoder session and an h264 decoder
// session, one picture in, one packet out. No libav header leaks out of here.
#ifndef QX_PLATFORM_AVCODEC_H264_H
#define QX_PLATFORM_AVCODEC_H264_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace qx::av {

// Error texts carry libav status numbers as signed decimals.

// ---------------------------------------------------------------------------
// Encoder: libx264, Baseline, tune zerolatency, no B-frames, BT.601 video range.

struct EncoderSettings {
  uint32_t width = 0;   // even
  uint32_t height = 0;  // even
  uint32_t fps = 1;     // >= 1; key interval 2 * fps
  uint32_t bit_rate = 200000;
};

// One NV12 picture given as two planes with their own row strides.
struct Nv12Planes {
  const uint8_t* y = nullptr;
  size_t y_stride = 0;
  const uint8_t* uv = nullptr;
  size_t uv_stride = 0;
};

// One packet of the session: Annex-B bytes; key packets carry the parameter sets.
struct EncodedPacket {
  std::vector<uint8_t> data;
  bool key = false;
};

class Encoder {
 public:
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Opens a session. Failure texts: "libx264-Kodierer nicht verfuegbar ({})",
  // "Pixelpuffer nicht angelegt ({})".
  static Result<std::unique_ptr<Encoder>> open(const EncoderSettings& settings);

  // Encodes one picture at presentation time `pts` (in 1/fps units), as an IDR
  // picture when `force_key`. Returns every packet the session completed.
  // Failure texts: "Pixelpuffer laesst sich nicht sperren", "EncodeFrame: {}",
  // "Kodierer meldet {}".
  Result<std::vector<EncodedPacket>> encode(const Nv12Planes& picture, int64_t pts, bool force_key);

 private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Decoder: libavcodec's h264, one thread, low delay.

// A decoded 4:2:0 picture in three planes; valid until the next decode call.
struct Yuv420Picture {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  size_t y_stride = 0;
  size_t u_stride = 0;
  size_t v_stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class Decoder {
 public:
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Opens a session for the given parameter sets (Annex-B bytes: SPS, PPS).
  // Failure text: "Dekodierer nicht verfuegbar ({})".
  static Result<std::unique_ptr<Decoder>> open(std::span<const uint8_t> parameter_sets);

  // Decodes one access unit (Annex-B, without parameter sets): the newest
  // picture it produced, or none. Failure texts:
  // "Blockpuffer: {}", "DecodeFrame: {}", "Dekodierer meldet {}",
  // "unerwartetes Pixelformat {}".
  Result<std::optional<Yuv420Picture>> decode(std::span<const uint8_t> unit);

 private:
  struct Impl;
  explicit Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::av

#endif
