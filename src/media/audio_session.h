// Inside the session sound: the parts one running session sound shares between its
// handle, its two threads and adpcm_decode_play, and the two thread bodies.
#ifndef QX_MEDIA_AUDIO_SESSION_H
#define QX_MEDIA_AUDIO_SESSION_H

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/locked.h"
#include "core/result.h"
#include "media/audio.h"
#include "media/audio_dump.h"

namespace qx {

using DumpSlot = Locked<std::optional<AudioDump>>;

struct SessionAudioParts {
  std::stop_source stop;  // raised once when the handle is released
  std::shared_ptr<Locked<PlaybackQueue>> playback;
  std::shared_ptr<AudioControl> control;
  std::shared_ptr<DumpSlot> dump;
  SoundLog log;
  std::thread microphone;
  std::thread speaker;
};

// Sleeps for `period` or until stop is requested; true when stop was requested.
bool sleep_or_stop(std::stop_token stop, std::chrono::milliseconds period);

// Thread bodies. They replace control.last_error with "Mikrofon: {}" / "Lautsprecher: {}"
// when their side fails, and drop their stream before they return.
void microphone_thread(std::stop_token stop, std::shared_ptr<AudioControl> control, MessageSink sink,
                       std::shared_ptr<AudioHost> host, std::optional<std::string> selected, bool tone, SoundLog log);
void speaker_thread(std::stop_token stop, std::shared_ptr<AudioControl> control,
                    std::shared_ptr<Locked<PlaybackQueue>> playback, std::shared_ptr<AudioHost> host,
                    std::optional<std::string> selected, SoundLog log);

// Which side a device is chosen for.
enum class SoundSide { Microphone, Speaker };

// The selected device by exact name, else (logged) the default; none when there is none.
std::shared_ptr<AudioDevice> choose_device(AudioHost& host, SoundSide side, const std::optional<std::string>& selected,
                                           const SoundLog& log);

// Joins both threads: here, or on a helper thread when called on a runtime thread.
void join_sound_threads(std::thread microphone, std::thread speaker);

}  // namespace qx

#endif
