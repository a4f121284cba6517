// The meeting audio engine on a device layer in memory: device choice, errors, the frame
// path from the microphone callback to `frames`, muting, and the end of the thread.
#include "meet/audio_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "media/audio_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using fake::Device;
using fake::Host;

// One float channel at 48000 Hz matches the engine's own format, so nothing is mixed down or
// resampled and the tests can compare fed samples and frames index by index.
StreamConfig mono48() { return StreamConfig{1, 48000, SampleFormat::F32}; }

// The devices are shared, so a test can still feed, pull and inspect them after the engine has
// opened them. Declare the rig before the engine: locals are destroyed in reverse order, so the
// engine then stops while its devices still exist.
struct Rig {
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<Device> mic = std::make_shared<Device>("Standard-Mikro", mono48(), false);
  std::shared_ptr<Device> speaker = std::make_shared<Device>("Standard-Box", mono48(), false);
  Rig() {
    host->default_input = mic;
    host->default_output = speaker;
  }
};

// Waits for the next frame (the engine polls every 4 ms).
std::optional<MeetFrame> next_frame(AudioEngine& engine) { return engine.frames.recv_for(fake::WAIT); }

TEST(AudioEngine, MissingDevicesAreNamedErrors) {
  struct Case {
    bool mic, speaker;
    const char* error;
  };
  for (const Case& tc : {Case{false, true, "kein Mikrofon gefunden"}, Case{true, false, "kein Lautsprecher gefunden"}}) {
    Rig rig;
    if (!tc.mic) rig.host->default_input = nullptr;
    if (!tc.speaker) rig.host->default_output = nullptr;
    // A missing device is reported by the start call itself, before any stream opens. With the
    // speaker absent, the microphone that was found must still be left without a stream.
    auto engine = start_audio_engine(rig.host, std::nullopt, std::nullopt);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), tc.error);
    EXPECT_FALSE(rig.mic->has_stream());
  }
}

TEST(AudioEngine, DeviceChoiceByExactNameElseTheDefault) {
  struct Case {
    std::optional<std::string> mic, speaker;
    std::string want_mic, want_speaker;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Standard-Mikro", "Standard-Box"},
      {"", "", "Standard-Mikro", "Standard-Box"},
      {"Headset", "Headset", "Headset", "Headset"},
      {"headset", "Nirgends", "Standard-Mikro", "Standard-Box"},  // case-sensitive; unknown falls back
  };
  for (const Case& tc : cases) {
    Rig rig;
    auto headset_in = std::make_shared<Device>("Headset", mono48());
    auto headset_out = std::make_shared<Device>("Headset", mono48());
    auto nameless = std::make_shared<Device>("Headset", mono48());
    nameless->name_fails = true;
    // The entry whose name cannot be read comes first, so the search has to step over it and go on
    // to the second. Ending there would turn the wanted headset into the default or an error.
    rig.host->inputs = {nameless, headset_in};
    rig.host->outputs = {headset_out};
    auto engine = start_audio_engine(rig.host, tc.mic, tc.speaker);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(engine->mic_name, tc.want_mic);
    EXPECT_EQ(engine->speaker_name, tc.want_speaker);
    auto& opened_mic = tc.want_mic == "Headset" ? headset_in : rig.mic;
    // Streams start on the engine's thread after the start call has returned, so the test waits
    // for playing instead of checking once.
    EXPECT_TRUE(opened_mic->wait_playing());
    EXPECT_FALSE(nameless->has_stream());
  }
}

TEST(AudioEngine, UnreadableDeviceListFailsOnlyWhenANameIsWanted) {
  Rig rig;
  rig.host->lists_fail = true;
  // A wanted name cannot be looked up without the list, so the list's error is passed on. An empty
  // name counts as no name, and the defaults are then used without needing the list.
  auto named = start_audio_engine(rig.host, std::string("Headset"), std::nullopt);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "list failed");
  auto plain = start_audio_engine(rig.host, std::nullopt, std::string());
  EXPECT_TRUE(plain);
}

TEST(AudioEngine, FailedStreamStartReachesTheOwner) {
  struct Case {
    bool mic_fails;
    std::string error;
  };
  // Here the start call succeeds, because the streams are built later on the engine's thread. The
  // owner learns of the failure when the frame channel closes, and then reads the reason from
  // failure().
  for (const Case& tc : {Case{true, "Mikro kaputt"}, Case{false, "Box kaputt"}}) {
    Rig rig;
    (tc.mic_fails ? rig.mic : rig.speaker)->build_error = tc.error;
    auto engine = start_audio_engine(rig.host, std::nullopt, std::nullopt);
    ASSERT_TRUE(engine);
    // The thread ends; the frame channel closes without a frame.
    EXPECT_EQ(next_frame(*engine), std::nullopt);
    // An empty result could also mean that the wait timed out; finished() shows that the channel
    // really closed.
    EXPECT_TRUE(engine->frames.finished());
    EXPECT_EQ(engine->failure(), "Ton-Geraete: " + tc.error);
    // Neither device may keep a stream, whichever of the two failed: a microphone that opened well
    // is closed again when the speaker fails.
    EXPECT_FALSE(rig.mic->has_stream());
    EXPECT_FALSE(rig.speaker->has_stream());
  }
  Rig rig;
  // A failing configuration query takes the same way to the owner as a failing stream, with the
  // same prefix.
  rig.speaker->config_error = "keine Konfiguration";
  auto engine = start_audio_engine(rig.host, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine);
  EXPECT_EQ(next_frame(*engine), std::nullopt);
  EXPECT_EQ(engine->failure(), "Ton-Geraete: keine Konfiguration");
}

TEST(AudioEngine, MicrophoneSamplesLeaveAsFramesOf960) {
  Rig rig;
  auto engine = start_audio_engine(rig.host, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(rig.mic->wait_playing());
  ASSERT_TRUE(rig.speaker->wait_playing());
  EXPECT_EQ(engine->failure(), std::nullopt);
  // No far-end sound: the canceller passes the microphone (after its first half hop).
  std::vector<float> tone(1440);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 500.0 * i / 48000.0));
  ASSERT_TRUE(rig.mic->feed(tone));
  auto frame = next_frame(*engine);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), MEET_FRAME_SAMPLES);
  // The first 480 samples are skipped because the canceller is still starting up there. The tone
  // peaks at 0.25 * 32767, about 8192, so a tolerance of 40 is roughly half a percent of it.
  for (std::size_t i = 480; i < 960; ++i) ASSERT_NEAR((*frame)[i], tone[i] * 32767.0f, 40.0f) << i;
  // 480 samples wait; one more half block completes the next frame.
  EXPECT_EQ(engine->frames.recv_for(50ms), std::nullopt);
  ASSERT_TRUE(rig.mic->feed(std::vector<float>(480, 0.0f)));
  auto second = next_frame(*engine);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), MEET_FRAME_SAMPLES);
}

TEST(AudioEngine, MutedFramesAreSilenceAndKeepComing) {
  Rig rig;
  auto engine = start_audio_engine(rig.host, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(rig.mic->wait_playing());
  // The flag is set before the first feed, so no block can pass unmuted. Muting replaces the
  // content and not the flow: each 960 samples still yield one frame, and the receiver keeps its
  // pace.
  engine->muted->store(true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.mic->feed(std::vector<float>(960, 0.5f)));
    auto frame = next_frame(*engine);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, MeetFrame(960, 0));
  }
  // Three blocks went in and three frames came out, so nothing muted is still under way and the
  // next frame belongs to the new setting.
  engine->muted->store(false);
  ASSERT_TRUE(rig.mic->feed(std::vector<float>(960, 0.5f)));
  auto frame = next_frame(*engine);
  ASSERT_TRUE(frame);
  // Only a difference from silence is required, because the canceller may alter the samples on
  // their way.
  EXPECT_NE(*frame, MeetFrame(960, 0));
}

TEST(AudioEngine, SpeakerPlaysQueuedSoundAndItsEchoIsRemovedFromTheMicrophone) {
  Rig rig;
  auto engine = start_audio_engine(rig.host, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(rig.speaker->wait_playing());
  // Far-end noise; the "room" returns it to the microphone at half level, 2 ms later.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(-8000, 8000);
  std::vector<float> played_all;
  double mic_energy = 0, out_energy = 0;
  for (int block = 0; block < 150; ++block) {
    std::vector<std::int16_t> far(960);
    for (auto& v : far) v = static_cast<std::int16_t>(dist(rng));
    {
      // The lock ends with this scope; the speaker callback behind the pull below needs the same
      // playback object.
      auto p = engine->playback->lock();
      meet_playback_push(*p, 42, far);
    }
    // The speaker is pulled before the microphone is fed, so the reference already holds the sound
    // when its echo arrives. In the other order the canceller would have nothing to subtract.
    auto played = rig.speaker->pull<float>(960);
    ASSERT_TRUE(played);
    played_all.insert(played_all.end(), played->begin(), played->end());
    std::vector<float> mic(960);
    for (std::size_t i = 0; i < 960; ++i) {
      // The index counts over the whole run, so the echo reaches back into the previous block. 2
      // ms are 96 samples: in block 1, sample 0 sits at 960 and returns what was played at 864.
      // Only the first 96 samples of the run have no source.
      const std::size_t at = played_all.size() - 960 + i;
      mic[i] = at >= 96 ? 0.5f * played_all[at - 96] : 0.0f;
    }
    ASSERT_TRUE(rig.mic->feed(mic));
    auto frame = next_frame(*engine);
    ASSERT_TRUE(frame);
    // The first 100 blocks, two seconds, give the canceller time to adapt. The energies cover the
    // last 50 blocks, one second.
    if (block >= 100) {
      for (std::size_t i = 0; i < 960; ++i) {
        mic_energy += double(mic[i]) * mic[i];
        // Frames are scaled back by 32767, so both energies are in the same float units.
        out_energy += std::pow((*frame)[i] / 32767.0, 2);
      }
    }
  }
  EXPECT_GT(mic_energy, 0.0);
  // 20 dB means that at most a hundredth of the echo's energy is left. The tiny addend avoids a
  // division by zero if the output is pure silence.
  EXPECT_GE(10.0 * std::log10(mic_energy / (out_energy + 1e-20)), 20.0);
}

TEST(AudioEngine, ReleaseStopsTheThreadAndClosesBothStreams) {
  Rig rig;
  {
    auto engine = start_audio_engine(rig.host, std::nullopt, std::nullopt);
    ASSERT_TRUE(engine);
    // Both streams must be running first, or the checks after the scope would pass without
    // anything having been closed.
    ASSERT_TRUE(rig.mic->wait_playing());
    ASSERT_TRUE(rig.speaker->wait_playing());
  }
  // There is no waiting here: once the engine's destructor has returned, both streams must already
  // be gone.
  EXPECT_FALSE(rig.mic->has_stream());
  EXPECT_FALSE(rig.speaker->has_stream());
}

TEST(AudioEngine, DroppedFrameReceiverEndsTheRun) {
  Rig rig;
  auto engine = start_audio_engine(rig.host, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(rig.mic->wait_playing());
  { Receiver<MeetFrame> gone = std::move(engine->frames); }
  // A whole frame gives the thread something to send to the receiver that no longer exists. The
  // engine object itself is still alive, so the closing happens on its thread and has to be waited
  // for.
  ASSERT_TRUE(rig.mic->feed(std::vector<float>(960, 0.1f)));
  EXPECT_TRUE(rig.mic->wait_closed());
  EXPECT_TRUE(rig.speaker->wait_closed());
}

TEST(AudioEngine, ListsInputAndOutputNamesInOrderWithoutSortingOrMerging) {
  Host host;
  auto a = std::make_shared<Device>("Zeta", mono48());
  auto b = std::make_shared<Device>("Alpha", mono48());
  auto c = std::make_shared<Device>("Zeta", mono48());
  auto broken = std::make_shared<Device>("X", mono48());
  broken->name_fails = true;
  host.inputs = {a, broken, b, c};
  host.outputs = {b};
  auto names = list_audio_devices(host);
  // The unreadable device is left out while those after it stay, and the two devices named Zeta
  // both remain.
  EXPECT_EQ(names.inputs, (std::vector<std::string>{"Zeta", "Alpha", "Zeta"}));
  EXPECT_EQ(names.outputs, (std::vector<std::string>{"Alpha"}));
  host.lists_fail = true;
  // Listing gives empty lists on failure, whereas starting the engine with a wanted name returns
  // the error.
  names = list_audio_devices(host);
  EXPECT_TRUE(names.inputs.empty());
  EXPECT_TRUE(names.outputs.empty());
}

}  // namespace
}  // namespace qx
