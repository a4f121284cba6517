/*
 * Checks the steps between device buffers and the session's mono 16-bit samples. On the way in,
 * append_mono averages the channels of each frame; on the way out, fill_playback takes queued
 * samples, resamples them to the device rate, and write_to_channels copies each one to every
 * channel. The playback tests share a queue and a running flag, which together decide between
 * sound and silence.
 */
#include "media/audio_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace qx {
namespace {

using Samples = std::vector<std::int16_t>;

TEST(ResampleLinear, Cases) {
  struct Case {
    Samples in;
    std::uint32_t from, to;
    Samples out;
  };
  // Output sample i is read at position i * from / to, between two input samples. Doubling {0,
  // 100, 200} reads 0, 0.5, 1 and so on up to 2.5; past the last input sample that sample is
  // repeated, hence the second 200.
  const Case cases[] = {
      {{0, 100, 200}, 24000, 48000, {0, 50, 100, 150, 200, 200}},
      {{0, 100, 200, 300}, 48000, 24000, {0, 200}},
      {{1234}, 48000, 24000, {1234}},
      {{}, 48000, 24000, {}},
      {{5, -7, 9}, 24000, 24000, {5, -7, 9}},
      {{-32768, 32767}, 24000, 48000, {-32768, 0, 32767, 32767}},  // -0.5 truncates toward zero
      {{1, 2, 3}, 0, 24000, {}},  // a rate of 0 is refused, not divided by
      {{1, 2, 3}, 24000, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resample_linear(c.in, c.from, c.to), c.out) << c.from << " -> " << c.to << ", " << c.in.size() << " in";
  }
}

TEST(ResampleLinear, LengthFollowsTheRateRatio) {
  Samples in(441, 7);
  // 441 * 24000 / 44100 = 240 exactly.
  EXPECT_EQ(resample_linear(in, 44100, 24000).size(), 240u);
  EXPECT_EQ(resample_linear(Samples(480, 0), 24000, 44100).size(), 882u);
}

TEST(FrameLevel, Table) {
  auto alternating = [](std::int16_t a) {
    Samples s(480);
    // The samples average to 0, so the level has to come from their magnitude.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = i % 2 ? a : static_cast<std::int16_t>(-a);
    return s;
  };
  Samples tone(480);
  float phase = 0;
  for (auto& s : tone) s = static_cast<std::int16_t>(std::sin(phase += 0.11519174f) * 12000.0f);
  EXPECT_EQ(frame_level(alternating(3000)), 100u);
  EXPECT_EQ(frame_level(alternating(1500)), 50u);
  // Full level is reached at 3000, so one step is 30; 29 / 30 is cut to 0, not rounded to 1.
  EXPECT_EQ(frame_level(alternating(29)), 0u);
  // The magnitude 32768 does not fit in 16 bits, so it must be formed in a wider type.
  EXPECT_EQ(frame_level(Samples(480, -32768)), 100u);
  EXPECT_EQ(frame_level(tone), 100u);
  EXPECT_EQ(frame_level(Samples(480, 0)), 0u);
  EXPECT_EQ(frame_level({}), 0u);
}

// T must be the sample type that f names. The buffer's size counts single samples over all
// channels, not frames or bytes.
template <class T>
Samples mono(SampleFormat f, std::uint16_t channels, std::vector<T> in) {
  Samples out;
  append_mono(InputBuffer{f, in.data(), in.size()}, channels, out);
  return out;
}

TEST(AppendMono, FormatTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The second frame averages 0.5, and 0.5 * 32767 = 16383.5 is cut to 16383.
  EXPECT_EQ(mono<float>(SampleFormat::F32, 2, {0.5f, -0.5f, 0.5f, 0.5f}), (Samples{0, 16383}));
  // Values beyond ±1 are limited, and NaN becomes silence.
  EXPECT_EQ(mono<float>(SampleFormat::F32, 1, {2.0f, -3.0f, nan, -1.0f}), (Samples{32767, -32767, 0, -32767}));
  // -7 / 2 is cut toward zero to -3; the sum 65534 of the second frame needs more than 16 bits.
  EXPECT_EQ(mono<std::int16_t>(SampleFormat::I16, 2, {-3, -4, 32767, 32767}), (Samples{-3, 32767}));
  // Unsigned silence lies at 32768, so 0 and 65535 count as -32768 and 32767, and their average
  // -0.5 is cut to 0.
  EXPECT_EQ(mono<std::uint16_t>(SampleFormat::U16, 2, {0, 65535, 32768, 32768}), (Samples{0, 0}));
  EXPECT_EQ(mono<std::uint16_t>(SampleFormat::U16, 1, {0, 65535}), (Samples{-32768, 32767}));
  // A short last group still counts as a whole frame of C channels.
  EXPECT_EQ(mono<std::int16_t>(SampleFormat::I16, 3, {3, 3, 3, 9}), (Samples{3, 3}));
  // The missing channel counts as 0: 0.5 / 2 * 32767 = 8191.75, cut to 8191.
  EXPECT_EQ(mono<float>(SampleFormat::F32, 2, {0.5f}), (Samples{8191}));
}

TEST(AppendMono, RefusesWhatItCannotConvert) {
  EXPECT_TRUE(mono<std::int32_t>(SampleFormat::I32, 1, {5, 6}).empty());
  EXPECT_TRUE(mono<std::int16_t>(SampleFormat::I16, 0, {5, 6}).empty());
  // Appends behind what is already there.
  Samples out{42};
  std::vector<std::int16_t> in{7};
  append_mono(InputBuffer{SampleFormat::I16, in.data(), in.size()}, 1, out);
  EXPECT_EQ(out, (Samples{42, 7}));
}

TEST(WriteToChannels, EveryChannelGetsTheSampleAndTheRestIsSilence) {
  Samples s{1000, -16384};
  std::vector<float> f(7, 9.0f);  // 3 stereo frames and one stray sample
  write_to_channels(s, 2, OutputBuffer{SampleFormat::F32, f.data(), f.size()});
  EXPECT_EQ(f, (std::vector<float>{1000 / 32768.0f, 1000 / 32768.0f, -0.5f, -0.5f, 0.0f, 0.0f, 0.0f}));

  std::vector<std::uint16_t> u(4, 7);
  write_to_channels(Samples{-32768}, 2, OutputBuffer{SampleFormat::U16, u.data(), u.size()});
  // The unfilled rest is 32768, the silent value of this format; zeros would be full negative
  // swing.
  EXPECT_EQ(u, (std::vector<std::uint16_t>{0, 0, 32768, 32768}));

  std::vector<std::int16_t> i(3, 7);
  // Four samples for three places: the surplus is dropped and nothing is written past the buffer.
  write_to_channels(Samples{-5, 6, 7, 8}, 1, OutputBuffer{SampleFormat::I16, i.data(), i.size()});
  EXPECT_EQ(i, (std::vector<std::int16_t>{-5, 6, 7}));
}

class FillPlayback : public ::testing::Test {
 protected:
  // Each call starts again at 0, so a sample's value shows its place in the queue.
  void queue_ramp(std::size_t n) {
    auto q = playback.lock();
    for (std::size_t i = 0; i < n; ++i) q->push_back(static_cast<std::int16_t>(i));
  }
  std::size_t queued() { return playback.lock()->size(); }
  Locked<PlaybackQueue> playback;
  std::atomic<bool> running{false};
};

TEST_F(FillPlayback, WaitsFor960QueuedSamples) {
  queue_ramp(959);
  EXPECT_EQ(fill_playback(playback, running, 480, 24000), Samples(480, 0));
  EXPECT_EQ(queued(), 959u);
  EXPECT_FALSE(running);

  queue_ramp(1);
  Samples out = fill_playback(playback, running, 480, 24000);
  EXPECT_TRUE(running);
  ASSERT_EQ(out.size(), 480u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[479], 479);
  // The extra sample is the right-hand neighbour for interpolating the last output.
  EXPECT_EQ(queued(), 960u - 481u) << "need + 1 samples are taken";
}

TEST_F(FillPlayback, StopsWhenOnlyNeedIsLeftAndKeepsThem) {
  running = true;
  queue_ramp(256);
  // 512 samples at 48000 need 256 at 24000, and 256 queued is one short of need + 1. Clearing the
  // flag brings the 960-sample threshold back into force.
  EXPECT_EQ(fill_playback(playback, running, 512, 48000), Samples(512, 0));
  EXPECT_FALSE(running);
  EXPECT_EQ(queued(), 256u);
}

TEST_F(FillPlayback, ResamplesToTheDeviceRate) {
  running = true;
  queue_ramp(1000);
  Samples out = fill_playback(playback, running, 512, 48000);
  ASSERT_EQ(out.size(), 512u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 1);
  // Position 511 / 2 = 255.5 lies between 255 and 256 and is cut to 255.
  EXPECT_EQ(out[511], 255);
  EXPECT_EQ(queued(), 1000u - 257u);
}

TEST_F(FillPlayback, ZeroRateGivesSilence) {
  queue_ramp(2000);
  EXPECT_EQ(fill_playback(playback, running, 64, 0), Samples(64, 0));
  // No sample is consumed, and there is no division by the rate.
  EXPECT_EQ(queued(), 2000u);
}

}  // namespace
}  // namespace qx
