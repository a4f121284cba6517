// The sample work of the meeting audio engine's callbacks: mono mix, rate conversion in
// both directions, the playback mix and its bound, the buffers' cap and the 16-bit frame.
#include "meet/audio_engine_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace qx {
namespace {

// The first case uses fractions a float holds exactly, so whole vectors can be compared: (0.5 -
// 0.5) / 2 = 0, (1 + 0) / 2 = 0.5. The output vector is reused and must be replaced by each call,
// not appended to.
TEST(MeetAudioIo, MonoMixIsTheMeanOfEachFrame) {
  std::vector<float> out;
  mono_mix(std::vector<float>{0.5f, -0.5f, 1.0f, 0.0f, 0.25f, 0.25f}, 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 0.25f}));
  mono_mix(std::vector<float>{0.1f, 0.2f, 0.3f}, 1, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // Three channels give one frame: (0.3 + 0.6 + 0.9) / 3 = 0.6. These decimals are not exact in
  // binary, hence the float tolerance.
  mono_mix(std::vector<float>{0.3f, 0.6f, 0.9f}, 3, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0], 0.6f);
}

TEST(MeetAudioIo, MicrophoneAt48kPassesUnchanged) {
  MicResampler r(48000);
  std::vector<float> in{0.1f, -0.2f, 0.3f}, out;
  r.process(in, out);
  EXPECT_EQ(out, in);
}

// The error bound holds for the whole run, not per block. 1000 samples at 44100 Hz are 1088.435 at
// 48000 Hz; dropping the fraction in each of 441 blocks would lose 192 of the 480000 samples. The
// resampler must therefore carry its position between calls, even when a block is a single sample.
TEST(MeetAudioIo, MicrophoneResamplingKeepsExactTimeAcrossBlocks) {
  struct Case {
    std::uint32_t rate;
    std::size_t block;   // input samples per callback
    std::size_t blocks;
  };
  for (const Case& tc : {Case{44100, 441, 100}, Case{44100, 1000, 441}, Case{16000, 160, 50}, Case{96000, 333, 300},
                         Case{22050, 1, 2205}}) {
    MicResampler r(tc.rate);
    std::vector<float> in(tc.block, 0.25f), out;
    std::size_t total = 0;
    for (std::size_t b = 0; b < tc.blocks; ++b) {
      r.process(in, out);
      total += out.size();
    }
    const double exact = static_cast<double>(tc.block * tc.blocks) * 48000.0 / tc.rate;
    EXPECT_LE(std::fabs(static_cast<double>(total) - exact), 1.0) << tc.rate << " Hz, blocks of " << tc.block;
  }
}

// 441 * 48000 / 44100 is exactly 480, so no call may come out one short and the next one long.
// That includes the first call, which has no earlier block to lean on.
TEST(MeetAudioIo, A44100HzBlockOf441GivesExactly480Samples) {
  MicResampler r(44100);
  std::vector<float> in(441), out;
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 441.0f;
  for (int call = 0; call < 5; ++call) {
    r.process(in, out);
    EXPECT_EQ(out.size(), 480u) << "call " << call;
  }
}

TEST(MeetAudioIo, MicrophoneResamplingInterpolatesAcrossTheBlockBorder) {
  // A ramp cut into uneven blocks comes out as the same ramp at the new rate.
  MicResampler r(32000);
  std::vector<float> ramp(3000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 1e-4f;
  std::vector<float> all, out;
  std::size_t pos = 0;
  // The lengths add up to 3000, which gives 3000 * 3 / 2 = 4500 outputs. The block of one sample
  // has neither neighbour inside its own call, so interpolation works there only if the last
  // sample is kept from call to call.
  for (std::size_t len : {7u, 100u, 1u, 892u, 1000u, 1000u}) {
    r.process(std::span<const float>(ramp).subspan(pos, len), out);
    all.insert(all.end(), out.begin(), out.end());
    pos += len;
  }
  ASSERT_EQ(all.size(), 4500u);
  // Output i sits at input position i * 2/3, one input sample late.
  for (std::size_t i = 3; i < all.size(); ++i)
    ASSERT_NEAR(all[i], (static_cast<double>(i) * 2.0 / 3.0 - 1.0) * 1e-4, 1e-6) << i;
}

TEST(MeetAudioIo, SpeakerClockCarriesTheRemainder) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
  };
  for (const Case& tc : {Case{48000, 480}, Case{44100, 441}, Case{44100, 1024}, Case{96000, 1}, Case{22050, 333}}) {
    SpeakerClock clock(tc.rate);
    std::uint64_t total = 0;
    const std::size_t calls = 2000;
    // The clock answers how many 48 kHz samples a callback of that many device frames uses up. One
    // frame at 96000 Hz is half a sample, so 2000 calls must add up to 1000 although no single
    // call can return a half.
    for (std::size_t i = 0; i < calls; ++i) total += clock.needed(tc.frames);
    // Multiplying before dividing keeps the fraction until the end, and 64 bits are needed: 1024 *
    // 2000 * 48000 is about 98 billion. Divided by 44100 this gives 2229115, while rounding each
    // call down to 1114 would give only 2228000.
    const std::uint64_t exact = static_cast<std::uint64_t>(tc.frames) * calls * 48000 / tc.rate;
    EXPECT_EQ(total, exact) << tc.rate << " Hz, " << tc.frames << " frames";
  }
  SpeakerClock at48(48000);
  EXPECT_EQ(at48.needed(480), 480u);
  EXPECT_EQ(at48.needed(0), 0u);
}

TEST(MeetAudioIo, PlaybackMixTakesFromReadyQueuesAndSkipsShortOnes) {
  MeetPlayback p;
  p.queues[1].assign(400, 1000);   // too short: skipped, keeps its samples
  p.queues[2].assign(600, 2000);   // gives its oldest 480
  p.queues[3].assign(480, -3000);  // exactly enough
  // Queues 2 and 3 take part: 2000 - 3000 = -1000, divided by 32768 for the float range. A queue
  // gives a whole block or nothing, so a late talker is not cut into pieces padded with silence.
  auto block = mix_playback(p, 480);
  ASSERT_EQ(block.size(), 480u);
  for (float v : block) ASSERT_FLOAT_EQ(v, -1000.0f / 32768.0f);
  EXPECT_EQ(p.queues[1].size(), 400u);
  EXPECT_EQ(p.queues[2].size(), 120u);
  EXPECT_EQ(p.queues[3].size(), 0u);
  p.queues[1].insert(p.queues[1].end(), 80, 1000);  // now 480: takes part
  // Queue 2 has 120 samples left and queue 3 none, so both are now too short and the result is
  // queue 1 alone.
  block = mix_playback(p, 480);
  EXPECT_FLOAT_EQ(block[0], 1000.0f / 32768.0f);
  EXPECT_TRUE(p.queues[1].empty());
}

TEST(MeetAudioIo, PlaybackMixSaturatesAndKeepsOrder) {
  struct Case {
    std::int16_t a, b;
    float want;
  };
  // The sum needs more than 16 bits before it is bounded: 30000 + 30000 = 60000 becomes 32767
  // instead of wrapping to a negative value. The second sample, 1 + 2 = 3, shows that each
  // position is summed and bounded by itself, in queue order.
  for (const Case& tc : {Case{30000, 30000, 32767.0f}, Case{-30000, -30000, -32768.0f}, Case{20000, -5000, 15000.0f}}) {
    MeetPlayback p;
    p.queues[7] = {tc.a, 1};
    p.queues[8] = {tc.b, 2};
    auto block = mix_playback(p, 2);
    EXPECT_FLOAT_EQ(block[0], tc.want / 32768.0f);
    EXPECT_FLOAT_EQ(block[1], 3.0f / 32768.0f);
  }
}

TEST(MeetAudioIo, PlaybackMixHonoursMinFillAndGivesZerosWhenNothingIsReady) {
  MeetPlayback p;
  p.min_fill = 2;
  // 700 samples would cover the 480 asked for, but a queue must hold min_fill times the request, 2
  // * 480, before it joins. A block of full length still comes back, and the waiting queue loses
  // nothing.
  p.queues[1].assign(700, 100);  // needs 960 with min_fill 2
  auto block = mix_playback(p, 480);
  EXPECT_EQ(block, std::vector<float>(480, 0.0f));
  EXPECT_EQ(p.queues[1].size(), 700u);
  EXPECT_TRUE(mix_playback(p, 0).empty());
}

TEST(MeetAudioIo, PlaybackQueueKeepsTheNewest300Ms) {
  MeetPlayback p;
  std::vector<std::int16_t> block(960);
  std::int16_t next = 0;
  for (int i = 0; i < 40; ++i) {
    // 40 * 960 = 38400 values run past the 16-bit range, so the counter wraps and ends at -27136.
    // The casts in the checks below wrap in the same way, so newest and oldest sample still
    // compare correctly.
    for (auto& v : block) v = next++;
    meet_playback_push(p, 5, block);
  }
  const auto& q = p.queues[5];
  ASSERT_EQ(q.size(), MEET_PLAYBACK_MAX);
  EXPECT_EQ(q.back(), static_cast<std::int16_t>(next - 1));
  EXPECT_EQ(q.front(), static_cast<std::int16_t>(next - static_cast<int>(MEET_PLAYBACK_MAX)));
  // A single push longer than the cap loses its own oldest samples: values 0 to 9 go and 10
  // becomes the front.
  std::vector<std::int16_t> huge(MEET_PLAYBACK_MAX + 10);
  std::iota(huge.begin(), huge.end(), 0);
  meet_playback_push(p, 6, huge);
  EXPECT_EQ(p.queues[6].size(), MEET_PLAYBACK_MAX);
  EXPECT_EQ(p.queues[6].front(), 10);
  // An empty push still creates the entry for its key.
  meet_playback_push(p, 9, {});
  EXPECT_TRUE(p.queues.count(9));
}

TEST(MeetAudioIo, SampleAndHoldToTheDeviceRate) {
  std::vector<float> block{1, 2, 3, 4}, out;
  hold_resample(block, 8, 96000, out);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4}));
  // Output i takes input i * 48000 / rate, rounded down. At 24000 Hz that is input 0 and 2, so
  // values 1 and 3 are kept and nothing is averaged.
  hold_resample(block, 2, 24000, out);
  EXPECT_EQ(out, (std::vector<float>{1, 3}));
  hold_resample(block, 6, 96000, out);  // clamped to the last sample
  EXPECT_EQ(out, (std::vector<float>{1, 1, 2, 2, 3, 3}));
  // Without input the output still has the requested length, filled with zeros, so a device buffer
  // is never left partly unset.
  hold_resample({}, 3, 44100, out);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
  hold_resample(block, 0, 44100, out);
  EXPECT_TRUE(out.empty());
  hold_resample(block, 4, 48000, out);
  EXPECT_EQ(out, block);
}

TEST(MeetAudioIo, BuffersKeepTheNewestSecond) {
  std::vector<float> buffer(47990, 1.0f);
  std::vector<float> more(20, 2.0f);
  // 47990 + 20 is 10 more than one second at 48 kHz, so the ten oldest samples go. The two indexed
  // checks below find the seam exactly 20 samples before the end.
  append_capped(buffer, more);
  ASSERT_EQ(buffer.size(), MEET_BUFFER_MAX);
  EXPECT_EQ(buffer.front(), 1.0f);
  EXPECT_EQ(buffer.back(), 2.0f);
  EXPECT_EQ(buffer[MEET_BUFFER_MAX - 21], 1.0f);
  EXPECT_EQ(buffer[MEET_BUFFER_MAX - 20], 2.0f);
}

TEST(MeetAudioIo, Pcm16ClampsScalesAndTruncates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> in{0.0f, 1.0f, -1.0f, 2.0f, -7.0f, 0.5f, -0.5f, 1e-5f, nan};
  // The scale is 32767 on both sides, so -1.0 gives -32767. Truncation goes towards zero: 0.5 *
  // 32767 = 16383.5 becomes 16383, and -0.5 becomes -16383. NaN has to become 0, since converting
  // it to an integer is undefined in C++.
  EXPECT_EQ(to_pcm16(in), (MeetFrame{0, 32767, -32767, 32767, -32767, 16383, -16383, 0, 0}));
}

TEST(MeetAudioIo, MicrophoneCallbackMixesResamplesAndAppends) {
  auto buffer = std::make_shared<SampleBuffer>();
  MicCallbackState state(2, 44100, buffer);
  std::vector<float> stereo(2 * 441);
  for (std::size_t i = 0; i < 441; ++i) {
    stereo[2 * i] = 0.5f;
    stereo[2 * i + 1] = 0.1f;
  }
  // The size counts samples over both channels, 882 here, not frames. Mixing gives 441 values of
  // (0.5 + 0.1) / 2 = 0.3, and resampling turns them into 480.
  meet_mic_callback(state, InputBuffer{SampleFormat::F32, stereo.data(), stereo.size()});
  auto got = buffer->get();
  ASSERT_EQ(got.size(), 480u);
  // The last sample is checked because the resampler runs one input sample late, so its first
  // outputs lie before the input begins.
  EXPECT_FLOAT_EQ(got.back(), 0.3f);
  meet_mic_callback(state, InputBuffer{SampleFormat::F32, stereo.data(), 0});  // empty: nothing
  EXPECT_EQ(buffer->get().size(), 480u);
}

// The engine thread sleeps until the callback has buffered a whole frame of 960 samples.
TEST(MeetAudioIo, MicrophoneCallbackSignalsAWholeFrame) {
  auto buffer = std::make_shared<SampleBuffer>();
  MicCallbackState state(1, 48000, buffer);
  state.frame_ready = std::make_shared<FrameSignal>();
  const std::vector<float> half(480, 0.25f);
  meet_mic_callback(state, InputBuffer{SampleFormat::F32, half.data(), half.size()});
  // The callback runs on this thread, so a signal would already be set and a zero timeout is
  // enough. Half a frame must not raise it; the second half brings the buffer to 960.
  EXPECT_FALSE(state.frame_ready->wait(std::chrono::milliseconds(0)));
  meet_mic_callback(state, InputBuffer{SampleFormat::F32, half.data(), half.size()});
  EXPECT_TRUE(state.frame_ready->wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(state.frame_ready->wait(std::chrono::milliseconds(0)));  // taken by the wait
}

TEST(MeetAudioIo, SpeakerCallbackPlaysMixCopiesReferenceAndFillsEveryChannel) {
  auto playback = std::make_shared<Locked<MeetPlayback>>();
  auto reference = std::make_shared<SampleBuffer>();
  SpeakerCallbackState state(2, 48000, playback, reference);
  {
    // The inner scope releases the lock before the callback runs, as the callback takes its sound
    // from this same locked object.
    auto p = playback->lock();
    p->queues[1].assign(480, 16384);
  }
  // 9.0 lies outside the sample range, so a position the callback fails to write shows up in the
  // checks.
  std::vector<float> out(2 * 480, 9.0f);
  meet_speaker_callback(state, OutputBuffer{SampleFormat::F32, out.data(), out.size()});
  for (float v : out) ASSERT_EQ(v, 0.5f);
  // The reference holds the mono mix, 480 samples, not the 960 written to the two speaker
  // channels. 16384 / 32768 is exactly 0.5, so an exact comparison works.
  EXPECT_EQ(reference->get(), std::vector<float>(480, 0.5f));
  // Nothing queued: zeros to the speaker and to the reference, at the speaker's pace.
  meet_speaker_callback(state, OutputBuffer{SampleFormat::F32, out.data(), out.size()});
  for (float v : out) ASSERT_EQ(v, 0.0f);
  auto ref = reference->get();
  // The silent callback added another 480 samples. Without them the reference would fall behind
  // the microphone whenever nobody speaks.
  ASSERT_EQ(ref.size(), 960u);
  EXPECT_EQ(ref.back(), 0.0f);
}

}  // namespace
}  // namespace qx
