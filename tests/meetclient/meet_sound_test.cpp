// The client's sound paths against the audio engine on the in-memory device layer.
#include <gtest/gtest.h>

#include <thread>

#include "media/audio_fake.h"
#include "meetclient/fake_engine.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

TEST(MeetSound, MicrophoneGoesToTheMediaThreadAndOthersSoundToTheSpeaker) {
  const StreamConfig mono48{1, 48000, SampleFormat::F32};
  auto host = std::make_shared<fake::Host>();
  auto mic = std::make_shared<fake::Device>("Mikro", mono48, false);
  auto speaker = std::make_shared<fake::Device>("Box", mono48, false);
  host->default_input = mic;
  host->default_output = speaker;
  auto engine = start_audio_engine(host, std::nullopt, std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE(mic->wait_playing());
  FakeEngine f("", false, std::move(engine));
  EXPECT_EQ(f.client.status, "Mikrofon: Mikro / Lautsprecher: Box");

  // Two frames of a constant half-scale signal: the level follows 0.7 * old + 0.3 * peak.
  ASSERT_TRUE(mic->feed(std::vector<float>(2400, 0.5f)));
  std::vector<meet::PcmFrame> sent;
  const auto end = MeetClock::now() + 5s;
  while (sent.size() < 2 && MeetClock::now() < end) {
    poll_meeting(f.client);
    while (auto frame = f.audio.try_recv()) sent.push_back(std::move(*frame));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(sent.size(), 2u);
  float expected = 0;
  for (const auto& frame : sent) {
    int peak = 0;
    for (auto s : frame) peak = std::max(peak, std::abs(static_cast<int>(s)));
    expected = expected * 0.7f + static_cast<float>(peak) / 32768.0f * 0.3f;
  }
  EXPECT_GT(expected, 0.1f);
  EXPECT_FLOAT_EQ(f.client.mic_level, expected);

  // The others' sound waits in the speaker's table under its source.
  f.output.send(meet::PeerAudio{std::vector<std::int16_t>(960, 8000), 7});
  poll_meeting(f.client);
  {
    auto playback = f.client.audio->playback->lock();
    ASSERT_TRUE(playback->queues.contains(7));
    EXPECT_EQ(playback->queues.at(7).size(), 960u);
  }

  // A forced mute reaches the engine too.
  f.events.send(meet::ev::ZwangStumm{"audio"});
  poll_meeting(f.client);
  EXPECT_TRUE(f.client.audio->muted->load());
}

}  // namespace
}  // namespace qx::test
