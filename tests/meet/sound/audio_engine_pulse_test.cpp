// The meeting audio engine against the real sound server of scripts/testenv (null sinks
// "spk" and "spk2", default source "spk.monitor"): the engine plays into spk and hears
// spk's monitor as its microphone. The test plays "near-end" sound into spk through a
// stream of its own and records the monitor through another.
#include "meet/audio_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pactl.h"

#include "platform/pulse_audio.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using qx::testing::pactl;

// Streams this process has open on the server, playback plus record (other test
// processes may play and record at the same time).
int own_streams() {
  const std::string mark = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
  int count = 0;
  for (const char* kind : {"sink-inputs", "source-outputs"}) {
    auto out = pactl({"list", kind});
    if (!out) return -1;
    for (std::size_t pos = out->find(mark); pos != std::string::npos; pos = out->find(mark, pos + 1)) ++count;
  }
  return count;
}

// Amplitude of the sine at `freq` in `x` (Goertzel).
double tone_amplitude(const std::vector<float>& x, double freq, double rate = 48000.0) {
  if (x.empty()) return 0.0;
  const double w = 2.0 * M_PI * freq / rate;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

std::vector<float> to_float(const std::vector<MeetFrame>& frames) {
  std::vector<float> out;
  for (const auto& f : frames)
    for (auto s : f) out.push_back(static_cast<float>(s) / 32767.0f);
  return out;
}

// Mono mean of what arrived on a stream of the given channel count.
struct Recorder {
  std::shared_ptr<Locked<std::vector<float>>> samples = std::make_shared<Locked<std::vector<float>>>();
  std::unique_ptr<AudioStream> stream;
  double rate = 48000.0;
  std::vector<float> take() { return samples->take(); }
};

Recorder record_monitor(AudioHost& host) {
  Recorder r;
  auto device = host.default_input_device();
  if (!device) return r;
  auto config = device->default_input_config();
  if (!config) return r;
  const auto channels = config->channels;
  r.rate = config->sample_rate;
  auto samples = r.samples;
  auto stream = device->build_input_stream(
      StreamConfig{channels, config->sample_rate, SampleFormat::F32},
      [samples, channels](const InputBuffer& in) {
        auto x = in.as<float>();
        auto s = samples->lock();
        for (std::size_t i = 0; i + channels <= x.size(); i += channels) {
          float sum = 0;
          for (std::size_t c = 0; c < channels; ++c) sum += x[i + c];
          s->push_back(sum / static_cast<float>(channels));
        }
      },
      nullptr);
  if (stream && (*stream)->play()) r.stream = std::move(*stream);
  return r;
}

// A tone the test plays into the default sink, as if someone spoke in the room.
std::unique_ptr<AudioStream> play_tone(AudioHost& host, double freq, float amplitude) {
  auto device = host.default_output_device();
  if (!device) return nullptr;
  auto config = device->default_output_config();
  if (!config) return nullptr;
  const auto channels = config->channels;
  const double rate = config->sample_rate;
  auto phase = std::make_shared<double>(0.0);
  auto stream = device->build_output_stream(
      StreamConfig{channels, config->sample_rate, SampleFormat::F32},
      [=](const OutputBuffer& out) {
        auto x = out.as<float>();
        for (std::size_t i = 0; i + channels <= x.size(); i += channels) {
          const float v = amplitude * static_cast<float>(std::sin(*phase));
          *phase += 2.0 * M_PI * freq / rate;
          for (std::size_t c = 0; c < channels; ++c) x[i + c] = v;
        }
      },
      nullptr);
  if (!stream || !(*stream)->play()) return nullptr;
  return std::move(*stream);
}

class MeetAudioPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server (PULSE_SERVER unset): run under scripts/testenv";
    host_ = pulse_audio_host();
  }
  // Frames until `count` have arrived (or 10 s passed).
  static std::vector<MeetFrame> collect(AudioEngine& engine, std::size_t count) {
    std::vector<MeetFrame> frames;
    const auto deadline = Clock::now() + 60s;
    while (frames.size() < count && Clock::now() < deadline) {
      if (auto f = engine.frames.recv_for(100ms)) frames.push_back(std::move(*f));
      if (engine.frames.finished()) break;
    }
    return frames;
  }
  std::shared_ptr<AudioHost> host_;
};

TEST_F(MeetAudioPulse, FramesOf960ArriveEvery20MsAndCarryTheMicrophone) {
  auto tone = play_tone(*host_, 700.0, 0.3f);
  ASSERT_TRUE(tone);
  auto engine = start_audio_engine(host_, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_FALSE(engine->mic_name.empty());
  EXPECT_FALSE(engine->speaker_name.empty());
  auto first = collect(*engine, 5);
  ASSERT_EQ(first.size(), 5u) << engine->failure().value_or("");
  while (engine->frames.try_recv()) {
  }
  const auto start = Clock::now();
  auto frames = collect(*engine, 50);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(frames.size(), 50u);
  for (const auto& f : frames) ASSERT_EQ(f.size(), MEET_FRAME_SAMPLES);
  // 50 frames are one second of sound and the cadence follows the device: they cannot come
  // much sooner (a loaded machine may deliver them later; that is not the engine's fault).
  EXPECT_GT(seconds, 0.6);
  // The test's tone is near-end sound to the engine (it knows nothing of it): it stays.
  EXPECT_GT(tone_amplitude(to_float(frames), 700.0), 0.15);
  EXPECT_EQ(engine->failure(), std::nullopt);
}

TEST_F(MeetAudioPulse, SoundQueuedForTwoSourcesIsMixedAndPlayed) {
  auto engine = start_audio_engine(host_, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  auto monitor = record_monitor(*host_);
  ASSERT_TRUE(monitor.stream);
  ASSERT_EQ(collect(*engine, 1).size(), 1u);  // the null sink has started to run
  // 20 ms per source at a time, as the media thread delivers decoded sound, paced by what the
  // speaker has taken (a few blocks ahead, well below the queue's limit) rather than by the
  // clock: a late test thread on a loaded machine must not leave the speaker without sound.
  auto queued = [&] {
    auto p = engine->playback->lock();
    auto it = p->queues.find(1);
    return it == p->queues.end() ? std::size_t{0} : it->second.size();
  };
  std::size_t t = 0;
  const auto guard = Clock::now() + 60s;  // ends a hang, never a slow run
  for (int block = 0; block < 75; ++block) {
    while (queued() >= 6 * MEET_FRAME_SAMPLES && Clock::now() < guard) std::this_thread::sleep_for(2ms);
    ASSERT_LT(queued(), 6 * MEET_FRAME_SAMPLES) << "the speaker stopped taking sound";
    std::vector<std::int16_t> a(960), b(960);
    for (std::size_t i = 0; i < 960; ++i, ++t) {
      a[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * t / 48000.0));
      b[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 1250.0 * t / 48000.0));
    }
    {
      auto p = engine->playback->lock();
      meet_playback_push(*p, 1, a);
      meet_playback_push(*p, 2, b);
    }
    if (block == 25) monitor.take();  // the start, with the queues still filling, is left out
  }
  auto heard = monitor.take();
  ASSERT_GT(heard.size(), 20000u);
  const double amp = 8000.0 / 32768.0;
  EXPECT_NEAR(tone_amplitude(heard, 440.0, monitor.rate), amp, 0.35 * amp);
  EXPECT_NEAR(tone_amplitude(heard, 1250.0, monitor.rate), amp, 0.35 * amp);
  EXPECT_LT(tone_amplitude(heard, 800.0, monitor.rate), 0.05 * amp);
}

TEST_F(MeetAudioPulse, MutingSendsSilenceAndUnmutingSoundAgain) {
  auto tone = play_tone(*host_, 700.0, 0.3f);
  ASSERT_TRUE(tone);
  auto engine = start_audio_engine(host_, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_EQ(collect(*engine, 10).size(), 10u);
  engine->muted->store(true);
  collect(*engine, 2);  // frames already under way
  auto muted = collect(*engine, 25);
  ASSERT_EQ(muted.size(), 25u);
  for (const auto& f : muted) ASSERT_EQ(f, MeetFrame(MEET_FRAME_SAMPLES, 0));
  engine->muted->store(false);
  collect(*engine, 2);
  auto open = collect(*engine, 25);
  ASSERT_EQ(open.size(), 25u);
  EXPECT_GT(tone_amplitude(to_float(open), 700.0), 0.15);
}

TEST_F(MeetAudioPulse, ReleaseStopsTheThreadAndClosesBothStreams) {
  const int before = own_streams();
  ASSERT_EQ(before, 0);
  auto engine = start_audio_engine(host_, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_EQ(collect(*engine, 3).size(), 3u);
  EXPECT_EQ(own_streams(), 2);
  { AudioEngine gone = std::move(*engine); }  // a thread that misses the stop hangs here
  EXPECT_EQ(own_streams(), 0);
}

}  // namespace
}  // namespace qx
