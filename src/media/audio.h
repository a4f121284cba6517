// Session sound: both sides of a remote session send their microphone as 24 kHz mono
// IMA ADPCM packets (one 480-sample frame, 243 bytes, every 20 ms) and play what the other
// side sends.
//
//   start_session_audio   sets mic_on / sound_on, opens the dump, starts the microphone
//                         thread (or the 440 Hz test tone) and the speaker thread
//   SessionAudio          the handle; releasing it stops the sound and joins its threads
//   adpcm_decode_play     every received AudioPacket: count, decode, level, dump, queue
//   list_microphones      input device names for the settings page
//   audio_loop_test       "--audioloop": microphone -> encoder -> decoder for n seconds
//
// Status and switches live in the process-wide AudioControl (core/shared.h). Stream errors
// and device choices are written to "capture.log".
#ifndef QX_MEDIA_AUDIO_H
#define QX_MEDIA_AUDIO_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/locked.h"
#include "core/shared.h"
#include "media/adpcm.h"
#include "media/audio_convert.h"
#include "platform/audio_device.h"

namespace qx {

// ---- Process-wide sound settings (the window applies them from its appearance settings;
// command-line modes leave them at false, false, none, none) ----

struct SoundSettings {
  bool default_mic_on = false;
  bool default_sound_on = false;
  std::optional<std::string> selected_microphone;  // none: the default device
  std::optional<std::string> selected_speaker;
};

void set_default_mic_on(bool on);
void set_default_sound_on(bool on);
// An empty name is stored as none.
void set_selected_microphone(std::optional<std::string> name);
void set_selected_speaker(std::optional<std::string> name);
SoundSettings sound_settings();

// ---- What one start of the session sound depends on ----

// The environment: QX_AUDIO_MIC exactly "1", QX_AUDIO_DUMP (path), QX_AUDIO_TONE (set).
// A value that is not valid UTF-8 counts as unset.
struct SoundEnv {
  bool mic_forced = false;
  std::optional<std::string> dump_path;
  bool tone = false;
};
SoundEnv read_sound_env();

// One line for "capture.log".
using SoundLog = std::function<void(std::string_view)>;

struct SoundSetup {
  std::shared_ptr<AudioHost> host;
  SoundSettings settings;
  SoundEnv env;
  SoundLog log;
};

// The process-wide device layer, the current settings and environment, append_capture_log.
SoundSetup current_sound_setup();

// ---- The running session sound ----

struct SessionAudioParts;  // audio_session.h

// The handle of one running session sound. Releasing it (destructor, move-assignment or
// reset) raises the stop flag, finishes the dump and joins both sound threads; on a thread
// of the asynchronous runtime the join is handed to a helper thread instead of blocking.
// A default-constructed handle runs nothing.
class SessionAudio {
 public:
  SessionAudio();
  explicit SessionAudio(std::unique_ptr<SessionAudioParts> parts);
  SessionAudio(SessionAudio&& other) noexcept;
  SessionAudio& operator=(SessionAudio&& other) noexcept;
  ~SessionAudio();

  // The control record given to start_session_audio (null for an empty handle).
  std::shared_ptr<AudioControl> control() const;
  // Received samples waiting for the speaker (null for an empty handle).
  std::shared_ptr<Locked<PlaybackQueue>> playback() const;
  SessionAudioParts* parts() const { return parts_.get(); }
  explicit operator bool() const { return parts_ != nullptr; }

 private:
  std::unique_ptr<SessionAudioParts> parts_;
};

// Starts the session sound with the process-wide setup. Reports no failure: a side that
// cannot run writes "Mikrofon: {}" / "Lautsprecher: {}" into control->last_error.
SessionAudio start_session_audio(std::shared_ptr<AudioControl> control, MessageSink sink);
SessionAudio start_session_audio(std::shared_ptr<AudioControl> control, MessageSink sink, SoundSetup setup);

// Raises the stop flag and finishes the dump ("Audio-Mitschnitt: {} ({} Samples)").
// The threads end within one period; releasing the handle also waits for them.
void stop_session_audio(SessionAudio& handle);

// One received AudioPacket: counts it, decodes the block, sets speaker_level, appends to
// the dump, and queues the samples (at most 12,000 kept) when sound_on is set. The number
// is not used. Safe from any thread.
void adpcm_decode_play(const SessionAudio& handle, std::uint32_t number, std::span<const std::uint8_t> block);

// Input device names, sorted by bytes, duplicates removed; empty when unreadable.
std::vector<std::string> list_microphones();
std::vector<std::string> list_microphones(AudioHost& host);

// "--audioloop": sends the microphone through a loopback sink into adpcm_decode_play for
// `seconds` and reports packets, rate, bit rate, levels and the last error. Keeps the
// microphone on for its own run.
std::string audio_loop_test(std::uint64_t seconds);
std::string audio_loop_test(std::uint64_t seconds, SoundSetup setup);

}  // namespace qx

#endif
