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
#include "core/owned_thread.h"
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
  OwnedThread microphone;
  OwnedThread speaker;
};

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

}  // namespace qx

#endif
