// H.264 encoder: unit form, key units, sizes and error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/pixel_convert.h"
#include "media/h264_test_util.h"
#include "media/h264_coder.h"
#include "platform/avcodec_annexb.h"

namespace qx {
namespace {

using test::moving_picture;
using test::nal_types;

// The size must exceed 4, so a start code with nothing behind it does not count.
bool starts_with_4byte_code(const std::vector<uint8_t>& d) {
  return d.size() > 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

// Every start code in a unit is the 4-byte form.
bool only_4byte_codes(const std::vector<uint8_t>& d) {
  // The number of codes found is compared with the number of units from the splitter. Since the
  // splitter skips empty units, two codes in a row make the counts differ and the check fail.
  size_t units = 0;
  for (size_t j = 0; j + 3 < d.size(); ++j) {
    if (d[j] == 0 && d[j + 1] == 0 && d[j + 2] == 1) {
      // A code at the very start, or behind a byte other than zero, has only three bytes. Content
      // cannot trigger this, because emulation prevention keeps 00 00 01 out of a unit.
      if (j == 0 || d[j - 1] != 0) return false;
      ++units;
    }
  }
  return units == annexb::split_nal_units(d).size();
}

std::vector<uint8_t> nv12_picture(uint32_t w, uint32_t h, uint32_t t) {
  const auto rgb = moving_picture(w, h, t);
  std::vector<uint8_t> nv12;
  rgb_to_nv12(rgb.data(), rgb.size(), w, h, nv12);
  return nv12;
}

TEST(H264Encoder, RefusesPicturesBelowSixteenPixels) {
  // The first two cases are too small on one side only, so both sides must be checked separately.
  for (auto [w, h] : {std::pair{15u, 1080u}, std::pair{1920u, 15u}, std::pair{0u, 0u}}) {
    auto enc = vt_encoder_new(w, h, 30, 1000000);
    ASSERT_FALSE(enc) << w << "x" << h;
    EXPECT_EQ(enc.error(), "Bild zu klein fuer H.264");
  }
  // The wrapper passes the same refusal on with its own prefix in front.
  auto wrapped = h264_encoder_new(15, 15, 30, 1000000);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error(), "H.264-Kodierer: Bild zu klein fuer H.264");
}

TEST(H264Encoder, SessionSizeIsEvenAndRatesAreRaised) {
  // Odd sides are rounded down (1921 to 1920, 1081 to 1080), and a frame rate of 0 becomes 1.
  auto enc = vt_encoder_new(1921, 1081, 0, 100000);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->width, 1920u);
  EXPECT_EQ(enc->height, 1080u);
  EXPECT_EQ(enc->fps, 1u);
  EXPECT_TRUE(enc->force_keyframe);
  // The parameter set tells the decoder the same size (whole macroblocks).
  const auto nv12 = nv12_picture(1920, 1080, 0);
  auto units = vt_encode_frame(*enc, nv12.data(), nv12.size());
  ASSERT_TRUE(units) << units.error();
  ASSERT_EQ(units->size(), 1u);
  // Taking the first NAL unit relies on a key unit starting with its sequence parameter set.
  const auto size = annexb::sps_coded_size(annexb::split_nal_units((*units)[0].data)[0]);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1920u);
  // 1080 / 16 is 67.5, so the picture is coded with 68 rows of macroblocks, and 68 * 16 = 1088.
  // The size read here is the one before cropping.
  EXPECT_EQ(size->height, 1088u);
}

TEST(H264Encoder, FirstUnitIsSpsPpsIdrWithFourByteStartCodes) {
  auto enc = vt_encoder_new(320, 240, 30, 500000);
  ASSERT_TRUE(enc) << enc.error();
  const auto nv12 = nv12_picture(320, 240, 0);
  auto units = vt_encode_frame(*enc, nv12.data(), nv12.size());
  ASSERT_TRUE(units) << units.error();
  ASSERT_EQ(units->size(), 1u);
  const H264Unit& u = (*units)[0];
  EXPECT_TRUE(u.keyframe);
  EXPECT_TRUE(starts_with_4byte_code(u.data));
  EXPECT_TRUE(only_4byte_codes(u.data));
  const auto types = nal_types(u.data);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);
  EXPECT_EQ(types[1], 8);
  // The picture may be coded in several slices, so every unit behind the two parameter sets has to
  // be of type 5.
  for (size_t i = 2; i < types.size(); ++i) EXPECT_EQ(types[i], 5) << "NAL " << i;
  // The flag starts out true, and a successful key unit clears it; otherwise each following
  // picture would become a key unit as well.
  EXPECT_FALSE(enc->force_keyframe);
  EXPECT_EQ(enc->frame_index, 1u);
}

// 100 pictures at 10 fps: one unit per call, key units exactly every 20 pictures
// with parameter sets in front, never an SEI, delta units without parameter sets.
TEST(H264Encoder, OneUnitPerPictureAndKeyUnitsEveryTwoSeconds) {
  const uint32_t fps = 10;
  auto enc = vt_encoder_new(320, 240, fps, 400000);
  ASSERT_TRUE(enc) << enc.error();
  std::vector<int> keys;
  for (uint32_t i = 0; i < 100; ++i) {
    const auto nv12 = nv12_picture(320, 240, i);
    auto units = vt_encode_frame(*enc, nv12.data(), nv12.size());
    ASSERT_TRUE(units) << units.error();
    ASSERT_EQ(units->size(), 1u) << "picture " << i;
    const H264Unit& u = (*units)[0];
    ASSERT_TRUE(only_4byte_codes(u.data)) << "picture " << i;
    const auto types = nal_types(u.data);
    // ASSERT ends the test at the first SEI unit (type 6) instead of repeating the failure for
    // later pictures.
    for (int t : types) ASSERT_NE(t, 6) << "SEI in picture " << i;
    if (u.keyframe) {
      keys.push_back(static_cast<int>(i));
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
    } else {
      // Type 1 is a slice of a picture that is not an IDR picture, so this also rules out
      // parameter sets in delta units.
      for (int t : types) EXPECT_EQ(t, 1) << "picture " << i;
    }
  }
  // Two seconds at 10 fps are 20 pictures. The exact list catches extra key units as well as
  // missing ones.
  EXPECT_EQ(keys, (std::vector<int>{0, 20, 40, 60, 80}));
}

TEST(H264Encoder, ForcedKeyFrameComesOnceWithParameterSets) {
  auto enc = vt_encoder_new(320, 240, 30, 500000);
  ASSERT_TRUE(enc) << enc.error();
  std::vector<bool> key;
  for (uint32_t i = 0; i < 6; ++i) {
    // The request is made before picture 3 is encoded and takes effect on that very picture.
    if (i == 3) enc->force_keyframe = true;
    const auto nv12 = nv12_picture(320, 240, i);
    auto units = vt_encode_frame(*enc, nv12.data(), nv12.size());
    ASSERT_TRUE(units) << units.error();
    ASSERT_EQ(units->size(), 1u);
    key.push_back((*units)[0].keyframe);
    if (i == 3) {
      const auto types = nal_types((*units)[0].data);
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
      EXPECT_EQ(types[2], 5);
    }
  }
  // At 30 fps the regular distance is 60 pictures, so within these six only the first and the
  // forced one may be key units.
  EXPECT_EQ(key, (std::vector<bool>{true, false, false, true, false, false}));
}

TEST(H264Encoder, ShortInputsFailWithBothLengthsAndDoNotAdvance) {
  auto enc = vt_encoder_new(64, 32, 30, 500000);
  ASSERT_TRUE(enc) << enc.error();
  // NV12 takes one and a half bytes per pixel: 64 * 32 * 3 / 2 = 3072. The buffer is one byte
  // short of that.
  const std::vector<uint8_t> nv12(64 * 32 * 3 / 2 - 1, 128);
  auto r = vt_encode_frame(*enc, nv12.data(), nv12.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NV12 zu kurz (3071 statt 3072)");
  // The failed call must leave the count and the pending key unit request as they were, so that
  // the first picture that succeeds still starts the stream with a key unit.
  EXPECT_EQ(enc->frame_index, 0u);
  EXPECT_TRUE(enc->force_keyframe);

  auto wrapped = h264_encoder_new(64, 32, 30, 500000);
  ASSERT_TRUE(wrapped) << wrapped.error();
  auto w = h264_encode_nv12(*wrapped, nv12.data(), nv12.size());
  ASSERT_FALSE(w);
  // The wrapper reports a short input in its own words, not with the text of the inner encoder.
  EXPECT_EQ(w.error(), "NV12 zu klein: 3071 statt 3072");
  EXPECT_EQ(wrapped->frames, 0u);
}

TEST(H264Encoder, WrapperEncodesRgbAndCountsPictures) {
  auto enc = h264_encoder_new(96, 64, 30, 500000);
  ASSERT_TRUE(enc) << enc.error();
  for (uint32_t i = 0; i < 3; ++i) {
    const auto rgb = moving_picture(96, 64, i);
    auto units = h264_encode_rgb(*enc, rgb.data(), rgb.size());
    ASSERT_TRUE(units) << units.error();
    EXPECT_EQ(units->size(), 1u);
  }
  // A short RGB input still encodes (a grey picture).
  auto grey = h264_encode_rgb(*enc, nullptr, 0);
  ASSERT_TRUE(grey) << grey.error();
  // Three pictures and the grey one make four. Both counters must agree, the wrapper's and that of
  // the encoder inside it.
  EXPECT_EQ(enc->frames, 4u);
  EXPECT_EQ(enc->vt.frame_index, 4u);
}

}  // namespace
}  // namespace qx
