// What the encode thread sends for one captured picture, decided without touching a coder:
// the encode loop gathers the facts, asks plan_picture and then runs the coders the plan names.
//
//   PictureFacts    what is known about the picture, the session and the running H.264 encoder
//   PicturePlan     the steps to take for it
//   plan_picture    facts -> plan (pure)
#ifndef QX_SESSION_PICTURE_PLAN_H
#define QX_SESSION_PICTURE_PLAN_H

#include <cstdint>
#include <optional>

#include "core/shared.h"

namespace qx {

struct VideoProfile {
  std::uint64_t fps = 60;
  std::uint32_t width_limit = 1920;
  std::uint32_t bit_rate = 12000000;
  std::uint8_t full_quality = 68;
  std::uint8_t tile_quality = 78;
};

// The picture settings of a session mode.
VideoProfile video_profile(SessionMode mode);

// Size and mode the running H.264 encoder was opened for.
struct EncoderShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SessionMode mode = SessionMode::Maintenance;
};

struct PictureFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool nv12 = false;  // the picture came as NV12 (otherwise RGB)
  SessionMode mode = SessionMode::Maintenance;
  bool relay_backlogged = false;        // more than VIDEO_BACKLOG_LIMIT waits for the relay
  bool h264_allowed = false;            // the viewer takes H.264 and it has not failed here
  bool refresh = false;                 // a whole picture was asked for
  bool no_h264 = false;                 // QX_NOH264
  bool no_delta = false;                // QX_NODELTA
  bool no_skip = false;                 // QX_NOSKIP
  std::optional<EncoderShape> encoder;  // the running H.264 encoder, if any
};

enum class PictureCoder : std::uint8_t {
  Skip,  // nothing at all, not even the statistics: the relay is behind
  None,  // nothing is coded, the statistics run
  H264,
  Jpeg,
};

struct PicturePlan {
  PictureCoder coder = PictureCoder::None;
  VideoProfile profile;
  bool drop_encoder = false;     // release the H.264 encoder and restart the JPEG reference
  bool open_encoder = false;     // open an H.264 encoder for the picture's size and mode, in place
                                 // of the running one
  bool take_refresh = false;     // this picture answers the refresh request
  bool keyframe = false;         // H.264: the next unit is a key frame
  bool clear_reference = false;  // JPEG: the viewer's picture is not known, send it whole
  bool whole_picture = false;    // JPEG: always whole pictures, never tiles
  bool jpeg_fallback = false;    // H.264: should the encoder fail to open, code this picture as JPEG
};

PicturePlan plan_picture(const PictureFacts& facts);

}  // namespace qx

#endif
