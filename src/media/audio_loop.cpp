// "--audioloop": the microphone's packets go through a loopback sink straight into
// adpcm_decode_play for a number of seconds; the report counts and measures them.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "media/audio.h"

namespace qx {

std::string audio_loop_test(std::uint64_t seconds) { return audio_loop_test(seconds, current_sound_setup()); }

std::string audio_loop_test(std::uint64_t seconds, SoundSetup setup) {
  using Clock = std::chrono::steady_clock;
  auto control = std::make_shared<AudioControl>();
  control->mic_on.store(true);
  control->sound_on.store(false);

  // loopback_sink: keeps the block of every AudioPacket, drops anything else.
  auto blocks = std::make_shared<Locked<std::vector<Bytes>>>();
  MessageSink sink = std::make_shared<const std::function<void(SessionMsg)>>([blocks](SessionMsg message) {
    if (auto* packet = std::get_if<msg::AudioPacket>(&message)) blocks->lock()->push_back(std::move(packet->packet));
  });

  // The test keeps its microphone on; received sound stays off the speaker as usual.
  setup.settings.default_mic_on = true;
  SessionAudio audio = start_session_audio(control, sink, std::move(setup));

  const auto start = Clock::now();
  for (;;) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (static_cast<std::uint64_t>(whole) >= seconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<Bytes> taken = blocks->take();
    for (const Bytes& block : taken) adpcm_decode_play(audio, 0, block);
  }

  const std::uint64_t sent = control->packets_sent.load();
  const std::uint64_t received = control->packets_received.load();
  const std::uint32_t level_out = control->mic_level.load();
  const std::uint32_t level_in = control->speaker_level.load();
  const std::string error = control->last_error.get();
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0;
  const double kbit = elapsed > 0 ? static_cast<double>(sent) * 243.0 * 8.0 / elapsed / 1000.0 : 0.0;
  std::string report = fmt::format(
      "Pakete gesendet {} ({:.1f}/s, erwartet {:.1f}/s), zurueckgespielt {}, Bitrate {:.0f} kbit/s, Pegel raus {} / rein {}{}",
      sent, rate, 50.0, received, kbit, level_out, level_in, error.empty() ? std::string() : "\nPROBLEM: " + error);
  audio = SessionAudio();  // stops the sound, finishes a dump, waits for the threads
  return report;
}

}  // namespace qx
