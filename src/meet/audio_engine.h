// The meeting audio engine: owns the microphone and the speaker while a meeting runs (or
// while the pre-join screen shows a level). Inside everything is mono 48 kHz float; the
// speaker plays what the meeting client queues in the playback table, the echo canceller
// removes that sound from the microphone, and the result leaves as 20 ms frames of 960
// signed 16-bit samples on `frames`.
//
// One thread "meetaudio" per engine, beside the device layer's callback threads. Releasing
// the handle stops that thread and waits for it (at most one block or 20 ms plus closing
// the streams).
#ifndef QX_MEET_AUDIO_ENGINE_H
#define QX_MEET_AUDIO_ENGINE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/locked.h"
#include "core/queue.h"
#include "core/result.h"
#include "platform/audio_device.h"

namespace qx {

inline constexpr std::uint32_t MEET_RATE = 48000;
inline constexpr std::size_t MEET_FRAME_SAMPLES = 960;  // 20 ms
// The period the engine asks its device streams for: one frame.
inline constexpr std::uint32_t MEET_PERIOD_MS = 20;
// A playback queue keeps at most 300 ms; older samples give way to newer ones.
inline constexpr std::size_t MEET_PLAYBACK_MAX = 14400;

using MeetFrame = std::vector<std::int16_t>;

// Received sound per audio source, 48 kHz mono 16-bit, waiting for the speaker.
struct MeetPlayback {
  std::unordered_map<std::uint64_t, std::deque<std::int16_t>> queues;
  // A queue takes part in a speaker period only with needed * max(min_fill, 1) samples.
  std::uint64_t min_fill = 1;
};

// Appends decoded samples to the queue of `key` (created on first use), then drops the
// oldest samples beyond MEET_PLAYBACK_MAX. Call with the playback lock held.
void meet_playback_push(MeetPlayback& playback, std::uint64_t key, std::span<const std::int16_t> samples);

class AudioEngine {
 public:
  AudioEngine(AudioEngine&&) noexcept;
  AudioEngine& operator=(AudioEngine&&) noexcept;
  // Raises `stop`, closes `frames` and waits for the engine thread.
  ~AudioEngine();

  // Processed microphone frames; closed (after the last frame) when the engine thread ends.
  Receiver<MeetFrame> frames;
  std::string mic_name;      // empty when the device layer could not read it
  std::string speaker_name;  // likewise
  std::shared_ptr<Locked<MeetPlayback>> playback;
  std::shared_ptr<std::atomic<bool>> muted;
  std::shared_ptr<std::atomic<bool>> stop;

  // "Ton-Geraete: {}" once the streams could not be opened or started; the engine then
  // delivers no frames and plays nothing.
  std::optional<std::string> failure() const;

 private:
  friend Result<AudioEngine> start_audio_engine(std::shared_ptr<AudioHost>, const std::optional<std::string>&,
                                                const std::optional<std::string>&);
  struct Thread;
  AudioEngine();

  std::shared_ptr<Locked<std::optional<std::string>>> failure_;
  // Declared last: released first, it raises `stop` and joins the thread while every
  // other member is still there.
  std::unique_ptr<Thread> thread_;
};

// Opens the wanted microphone and speaker by exact name (absent or empty: the system
// default; a name that matches nothing: the default, silently) and starts the engine.
// Returns before the streams are open. Errors: "kein Mikrofon gefunden", "kein Lautsprecher
// gefunden", the device layer's text when its list cannot be read, the system's text when
// the thread cannot be started.
Result<AudioEngine> start_audio_engine(const std::optional<std::string>& mic, const std::optional<std::string>& speaker);
Result<AudioEngine> start_audio_engine(std::shared_ptr<AudioHost> host, const std::optional<std::string>& mic,
                                       const std::optional<std::string>& speaker);

// Input and output device names in the device layer's order (neither sorted nor made
// unique); a list that cannot be read is empty.
struct AudioDeviceNames {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
AudioDeviceNames list_audio_devices();
AudioDeviceNames list_audio_devices(AudioHost& host);

}  // namespace qx

#endif
