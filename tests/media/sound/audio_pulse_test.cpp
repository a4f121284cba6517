// The whole session sound against a real sound server (scripts/testenv): the speaker plays
// into the default sink "spk" and the microphone is its monitor, the default source. What
// the remote side sends comes back as our own microphone packets: a loop from received
// packet to sent packet, the mouth-to-ear path without the network.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "media/audio.h"
#include "media/audio_fake.h"
#include "platform/pulse_audio.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;
using Samples = std::vector<std::int16_t>;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(SessionSoundPulse, ReceivedClicksComeBackThroughTheMonitor) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server (PULSE_SERVER unset): run under scripts/testenv";

  // Our microphone's packets: the arrival time of every loud one.
  struct Arrivals {
    std::mutex mutex;
    std::vector<Clock::time_point> loud;
  };
  auto arrivals = std::make_shared<Arrivals>();
  MessageSink sink = std::make_shared<const std::function<void(SessionMsg)>>([arrivals](SessionMsg m) {
    auto* p = std::get_if<msg::AudioPacket>(&m);
    if (!p || frame_level(adpcm_decode(p->packet)) < 30) return;
    std::lock_guard lock(arrivals->mutex);
    arrivals->loud.push_back(Clock::now());
  });

  fake::LogLines log;
  SoundSettings settings;
  settings.default_mic_on = true;
  settings.default_sound_on = true;
  auto control = std::make_shared<AudioControl>();
  SessionAudio audio = start_session_audio(control, sink, SoundSetup{pulse_audio_host(), settings, {}, log.sink()});
  // The null sink runs at the rate the last stream on the shared sound server chose: its
  // default 44100 Hz or its alternate 48000 Hz, and no other.
  ASSERT_TRUE(log.wait_for_any_line({"Mikrofon: Monitor of Null Output @ 44100 Hz, 2 Kanal(e)",
                                     "Mikrofon: Monitor of Null Output @ 48000 Hz, 2 Kanal(e)"}))
      << log.text() << "last error: " << control->last_error.get();
  ASSERT_TRUE(log.wait_for_any_line({"Lautsprecher: Null Output @ 44100 Hz, 2 Kanal(e)",
                                     "Lautsprecher: Null Output @ 48000 Hz, 2 Kanal(e)"}))
      << log.text() << "last error: " << control->last_error.get();

  // The null sink starts rendering in long blocks; once our monitor delivers, it runs steadily.
  auto steady = Clock::now() + fake::WAIT;
  while (control->packets_sent < 10 && Clock::now() < steady) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(control->packets_sent, 10u) << "the monitor never delivered";

  // The remote side: 50 packets per second, silence with a 440 Hz frame every half second
  // after a first second of warm-up.
  Samples tone(480);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(12000 * std::sin(i * 0.11519174));
  const Bytes silent_block = adpcm_encode(Samples(480, 0));
  const Bytes tone_block = adpcm_encode(tone);
  std::vector<Clock::time_point> clicks;
  const int ticks = 200;  // 4 s
  auto next = Clock::now();
  double cpu_start = 0;
  Clock::time_point wall_start;
  for (int tick = 0; tick < ticks; ++tick) {
    if (tick == 50) {
      cpu_start = cpu_seconds();
      wall_start = Clock::now();
    }
    const bool click = tick >= 50 && tick % 25 == 0;
    if (click) clicks.push_back(Clock::now());
    adpcm_decode_play(audio, static_cast<std::uint32_t>(tick + 1), click ? tone_block : silent_block);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  const double cpu_per_second = (cpu_seconds() - cpu_start) / std::chrono::duration<double>(Clock::now() - wall_start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  audio = SessionAudio();

  EXPECT_EQ(control->last_error.get(), "");
  EXPECT_EQ(control->packets_received, static_cast<std::uint64_t>(ticks));
  EXPECT_GT(control->packets_sent, 100u) << "the monitor feeds the microphone";

  std::vector<Clock::time_point> loud;
  {
    std::lock_guard lock(arrivals->mutex);
    loud = arrivals->loud;
  }
  std::vector<double> delays;
  for (auto sent : clicks) {
    auto back = std::find_if(loud.begin(), loud.end(), [&](auto t) { return t >= sent; });
    ASSERT_NE(back, loud.end()) << "a click did not come back";
    delays.push_back(std::chrono::duration<double, std::milli>(*back - sent).count());
  }
  ASSERT_FALSE(delays.empty());
  double sum = 0;
  for (double d : delays) sum += d;
  std::printf("[ figure ] received packet -> speaker -> monitor -> sent packet: min %.1f ms, mean %.1f ms, max %.1f ms (%zu clicks)\n",
              *std::min_element(delays.begin(), delays.end()), sum / delays.size(),
              *std::max_element(delays.begin(), delays.end()), delays.size());
  std::printf("[ figure ] CPU of the process while both directions run: %.1f ms per second of sound\n",
              cpu_per_second * 1000.0);
  for (double d : delays) EXPECT_LT(d, 450.0) << "each click comes back before the next one is sent";
}

}  // namespace
}  // namespace qx
