#include "session/picture_plan.h"

namespace qx {

VideoProfile video_profile(SessionMode mode) {
  if (mode == SessionMode::Game) return VideoProfile{60, 1280, 15000000, 48, 55};
  return VideoProfile{60, 1920, 12000000, 68, 78};
}

PicturePlan plan_picture(const PictureFacts& f) {
  PicturePlan plan;
  plan.profile = video_profile(f.mode);
  // A relay slower than the encoder lowers the frame rate instead of raising the delay:
  // the picture is skipped, the delta reference stays what the viewer has.
  if (f.relay_backlogged) {
    plan.coder = PictureCoder::Skip;
    return plan;
  }
  plan.whole_picture = f.no_delta || f.no_skip;
  const bool want_h264 = f.h264_allowed && !f.no_h264 && !f.no_delta && !f.no_skip;
  if (want_h264) {
    plan.coder = PictureCoder::H264;
    const bool fits = f.encoder && f.encoder->width == f.width && f.encoder->height == f.height &&
                      f.encoder->mode == f.mode;
    if (fits) {
      plan.take_refresh = f.refresh;
      plan.keyframe = f.refresh;
    } else {
      // A new encoder (in place of one that no longer fits) starts with a key frame and
      // answers any refresh request itself.
      plan.open_encoder = true;
      plan.jpeg_fallback = !f.nv12;
    }
    return plan;
  }
  plan.drop_encoder = f.encoder.has_value();
  plan.take_refresh = f.refresh;
  plan.clear_reference = f.refresh;
  // An NV12 picture was taken for H.264 that is no longer wanted: nothing to code it with.
  plan.coder = f.nv12 ? PictureCoder::None : PictureCoder::Jpeg;
  return plan;
}

}  // namespace qx
