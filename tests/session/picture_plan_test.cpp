/*
 * Checks the decision of what to send for one captured picture, as a pure step from facts to plan
 * with no encoder or capture behind it. Small builders make a 640x360 picture and change single
 * facts, plan_picture() turns the facts into a plan, and steps() reduces the plan to the fields
 * that the table compares. The profile is left out of that table and compared with video_profile()
 * in a test of its own.
 */
#include "session/picture_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace qx {
namespace {

using C = PictureCoder;
constexpr auto MAINT = SessionMode::Maintenance;
constexpr auto GAME = SessionMode::Game;

// The plan's steps, without the profile (checked on its own below).
struct Steps {
  C coder;
  bool drop, open, take_refresh, keyframe, clear_reference, whole, fallback;
  // Equality rests on this list alone: a field added to Steps but not here would never be
  // compared.
  auto tie() const {
    return std::tie(coder, drop, open, take_refresh, keyframe, clear_reference, whole, fallback);
  }
  bool operator==(const Steps& o) const { return tie() == o.tie(); }
};

// Lets GoogleTest print both plans field by field when a case fails, instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Steps& s) {
  return os << "coder " << int(s.coder) << " drop " << s.drop << " open " << s.open << " take_refresh "
            << s.take_refresh << " keyframe " << s.keyframe << " clear " << s.clear_reference << " whole "
            << s.whole << " fallback " << s.fallback;
}

// Filled by position, in the order in which Steps declares its members. Seven of them are bools,
// so two swapped entries would still compile.
Steps steps(const PicturePlan& p) {
  return {p.coder,    p.drop_encoder,    p.open_encoder,  p.take_refresh,
          p.keyframe, p.clear_reference, p.whole_picture, p.jpeg_fallback};
}

// A 640x360 picture in maintenance mode; each case changes what it is about.
PictureFacts picture(bool nv12 = false) {
  PictureFacts f;
  f.width = 640;
  f.height = 360;
  f.nv12 = nv12;
  f.mode = MAINT;
  return f;
}

// Takes the facts by value, as set() does, so the shared base facts of the table stay unchanged.
PictureFacts with_encoder(PictureFacts f, std::uint32_t w, std::uint32_t h, SessionMode mode) {
  f.encoder = EncoderShape{w, h, mode};
  return f;
}

// The field is named by a member pointer, which lets calls nest: set(set(f, a), b) raises two
// flags.
PictureFacts set(PictureFacts f, bool PictureFacts::*field) {
  f.*field = true;
  return f;
}

TEST(PicturePlan, WhatIsSentForEachPicture) {
  const PictureFacts h264 = set(picture(true), &PictureFacts::h264_allowed);
  const PictureFacts h264_rgb = set(picture(), &PictureFacts::h264_allowed);
  // An encoder of the same size and mode as the picture, so the plan keeps it. The reopen cases
  // differ from this in one value, such as a width of 642 against 640, and expect open without
  // drop.
  const PictureFacts running = with_encoder(h264, 640, 360, MAINT);
  // A refresh is taken only where the plan acts on it: when skipping it stays pending, a running
  // encoder answers it with a key frame, and JPEG clears its reference. The no_delta and no_skip
  // cases start from facts that allow H.264 and still expect whole JPEG pictures. An NV12 picture
  // without H.264 has no JPEG way out, so it expects no coder at all.
  struct Case {
    std::string name;
    PictureFacts facts;
    Steps want;
  } cases[] = {
      // clang-format off
      //                                                                   coder   drop   open   take   key    clear  whole  fallback
      {"relay behind skips everything", set(running, &PictureFacts::relay_backlogged), {C::Skip, false, false, false, false, false, false, false}},
      {"relay behind keeps the refresh", set(set(picture(), &PictureFacts::relay_backlogged), &PictureFacts::refresh), {C::Skip, false, false, false, false, false, false, false}},
      {"jpeg tiles", picture(), {C::Jpeg, false, false, false, false, false, false, false}},
      {"jpeg refresh restarts the reference", set(picture(), &PictureFacts::refresh), {C::Jpeg, false, false, true, false, true, false, false}},
      {"QX_NODELTA sends whole pictures", set(h264_rgb, &PictureFacts::no_delta), {C::Jpeg, false, false, false, false, false, true, false}},
      {"QX_NOSKIP sends whole pictures", set(h264_rgb, &PictureFacts::no_skip), {C::Jpeg, false, false, false, false, false, true, false}},
      {"QX_NOH264 keeps jpeg tiles", set(h264_rgb, &PictureFacts::no_h264), {C::Jpeg, false, false, false, false, false, false, false}},
      {"first h264 picture opens the encoder", h264, {C::H264, false, true, false, false, false, false, false}},
      {"rgb picture may fall back to jpeg", h264_rgb, {C::H264, false, true, false, false, false, false, true}},
      {"new encoder answers the refresh itself", set(h264_rgb, &PictureFacts::refresh), {C::H264, false, true, false, false, false, false, true}},
      {"running encoder codes on", running, {C::H264, false, false, false, false, false, false, false}},
      {"refresh asks the encoder for a key frame", set(running, &PictureFacts::refresh), {C::H264, false, false, true, true, false, false, false}},
      {"other width reopens", with_encoder(h264, 642, 360, MAINT), {C::H264, false, true, false, false, false, false, false}},
      {"other height reopens", with_encoder(h264, 640, 362, MAINT), {C::H264, false, true, false, false, false, false, false}},
      {"other mode reopens", with_encoder(h264, 640, 360, GAME), {C::H264, false, true, false, false, false, false, false}},
      {"h264 withdrawn drops the encoder", with_encoder(picture(), 640, 360, MAINT), {C::Jpeg, true, false, false, false, false, false, false}},
      {"h264 withdrawn with refresh", set(with_encoder(picture(), 640, 360, MAINT), &PictureFacts::refresh), {C::Jpeg, true, false, true, false, true, false, false}},
      {"nv12 picture without h264 codes nothing", set(with_encoder(picture(true), 640, 360, MAINT), &PictureFacts::refresh), {C::None, true, false, true, false, true, false, false}},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steps(plan_picture(c.facts)), c.want) << c.name;
  }
}

TEST(PicturePlan, ProfileFollowsTheSessionMode) {
  for (auto mode : {MAINT, GAME}) {
    PictureFacts f = picture();
    f.mode = mode;
    const VideoProfile want = video_profile(mode);
    // The profile must not depend on which coder is chosen, so both settings are compared with the
    // same values.
    for (bool h264 : {false, true}) {
      f.h264_allowed = h264;
      const PicturePlan plan = plan_picture(f);
      EXPECT_EQ(plan.profile.bit_rate, want.bit_rate);
      EXPECT_EQ(plan.profile.full_quality, want.full_quality);
      EXPECT_EQ(plan.profile.tile_quality, want.tile_quality);
    }
  }
  // Fixed numbers, because the loop above compares the plan with video_profile() itself and would
  // not notice a change in that function.
  EXPECT_EQ(video_profile(GAME).full_quality, 48);
  EXPECT_EQ(video_profile(MAINT).tile_quality, 78);
}

}  // namespace
}  // namespace qx
