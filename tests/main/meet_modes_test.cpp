// The small pieces of the meeting test modes: the test tone and the stream summary.
#include <gtest/gtest.h>

#include <cmath>

#include "main/meet_modes.h"
#include "media/h264_coder.h"

namespace qx {
namespace {

TEST(MeetModes, TestToneIsA440HzSineThatContinuesAcrossCalls) {
  float phase = 0;
  auto first = test_tone(phase);
  ASSERT_EQ(first.size(), 960u);
  EXPECT_EQ(first[0], 0);
  // A quarter period of 440 Hz at 48 kHz is 27.27 samples.
  EXPECT_NEAR(first[27], 12000, 10);
  auto second = test_tone(phase);
  // The next block goes on where the last one stopped: the step between them is an ordinary one.
  const int step_inside = std::abs(first[959] - first[958]);
  const int step_across = std::abs(second[0] - first[959]);
  EXPECT_LE(step_across, step_inside + 700);
  for (auto s : second) EXPECT_LE(std::abs(static_cast<int>(s)), 12000);
  // 440 periods a second: 8.8 in one block, so about 17 or 18 rising zero crossings in two.
  int rising = 0;
  std::vector<std::int16_t> both(first);
  both.insert(both.end(), second.begin(), second.end());
  for (std::size_t i = 1; i < both.size(); ++i)
    if (both[i - 1] < 0 && both[i] >= 0) ++rising;
  EXPECT_GE(rising, 17);
  EXPECT_LE(rising, 18);
  EXPECT_GE(phase, 0.0f);
  EXPECT_LE(phase, 6.2831855f);
}

TEST(MeetModes, StreamStatsLineNamesEveryPictureWithItsBrightness) {
  DecoderMap empty;
  EXPECT_EQ(stream_stats_line(empty), "");

  DecoderMap map;
  auto enc = h264_encoder_new(64, 32, 15, 300'000);
  ASSERT_TRUE(enc) << enc.error();
  for (std::uint64_t peer : {3, 11}) {
    std::vector<std::uint8_t> white(64 * 32 * 3, peer == 3 ? 255 : 0);
    auto units = h264_encode_rgb(*enc, white.data(), white.size());
    ASSERT_TRUE(units);
    enc->vt.force_keyframe = true;
    for (auto& u : *units) decode_stream_frame(map, peer, u.data.data(), u.data.size());
  }
  EXPECT_EQ(stream_stats_line(map), "peer3=64x32 hell=1.00 peer11=64x32 hell=0.00");
}

TEST(MeetModes, DefaultNamesPerSwitch) {
  EXPECT_EQ(default_test_name("--meetalles"), "NativAlles");
  EXPECT_EQ(default_test_name("--meetempfang"), "NativAuge");
  EXPECT_EQ(default_test_name("--meetmik"), "NativMikro");
  EXPECT_EQ(default_test_name("--meettest"), "Nativ");
  EXPECT_EQ(default_control_id(), "497628420");
}

}  // namespace
}  // namespace qx
