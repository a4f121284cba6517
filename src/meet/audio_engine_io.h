// Inside the meeting audio engine: the sample work of the two device callbacks and of the
// engine thread. Callbacks only mix, convert the rate and copy under short locks; all
// signal processing happens on the engine thread.
#ifndef QX_MEET_AUDIO_ENGINE_IO_H
#define QX_MEET_AUDIO_ENGINE_IO_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/locked.h"
#include "meet/audio_engine.h"
#include "platform/audio_device.h"

namespace qx {

// The engine's internal buffers hold at most one second.
inline constexpr std::size_t MEET_BUFFER_MAX = 48000;

using SampleBuffer = Locked<std::vector<float>>;

// Appends `samples`, then keeps only the newest `cap`.
void append_capped(std::vector<float>& buffer, std::span<const float> samples, std::size_t cap = MEET_BUFFER_MAX);

// Mono mix of interleaved samples: the mean of each frame's samples; one channel as it is.
void mono_mix(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out);

// Linear interpolation from `rate` to 48 kHz over a stream of blocks. The position of the
// next output sample is kept exactly (in 1/48000 input samples) from one block to the
// next, with the previous block's last sample as the left neighbour of the first gap, so
// per-block rounding never adds or loses time: n input samples give n * 48000 / rate
// output samples over the long run, delayed by one input sample.
class MicResampler {
 public:
  explicit MicResampler(std::uint32_t rate) : rate_(rate) {}
  void process(std::span<const float> in, std::vector<float>& out);

 private:
  std::uint32_t rate_;
  std::uint64_t phase_ = 0;  // next output position in input samples * 48000, from `last_`
  float last_ = 0.0f;
};

// How many 48 kHz samples each speaker period covers: frames * 48000 / rate with the
// remainder carried to the next period, so the speaker takes exactly 48000 samples per
// second of device time.
class SpeakerClock {
 public:
  explicit SpeakerClock(std::uint32_t rate) : rate_(rate == 0 ? 1 : rate) {}
  std::size_t needed(std::size_t frames);

 private:
  std::uint64_t rate_;
  std::uint64_t remainder_ = 0;  // in 1/rate samples
};

// The mix of one speaker period: every queue holding at least needed * max(min_fill, 1)
// samples gives its oldest `needed`; shorter queues keep theirs. Saturated to 16 bits,
// returned as float (sample / 32768). `needed` zeros when no queue is ready.
std::vector<float> mix_playback(MeetPlayback& playback, std::size_t needed);

// Sample-and-hold from 48 kHz to `frames` device samples at `rate`: sample i is
// block[min(floor(i * 48000 / rate), len - 1)]; 0 for an empty block.
void hold_resample(std::span<const float> block, std::size_t frames, std::uint32_t rate, std::vector<float>& out);

// Each value clamped to -1..1 (NaN as 0), times 32767, truncated toward zero.
MeetFrame to_pcm16(std::span<const float> samples);

// Raised by the microphone callback once its buffer holds a whole frame; the engine thread
// waits on it instead of looking again and again.
class FrameSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    ready_.notify_one();
  }
  // Waits at most `limit` for a raise since the last wait; true when there was one.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return raised_; });
    return std::exchange(raised_, false);
  }

 private:
  std::mutex mutex_;  // guards raised_
  std::condition_variable ready_;
  bool raised_ = false;
};

// State of the microphone stream's callback (touched by the device layer's thread only,
// apart from the shared buffer and the signal).
struct MicCallbackState {
  MicCallbackState(std::uint16_t channels, std::uint32_t rate, std::shared_ptr<SampleBuffer> buffer)
      : channels(channels), rate(rate), resampler(rate), mic_buffer(std::move(buffer)) {}
  std::uint16_t channels;
  std::uint32_t rate;
  MicResampler resampler;
  std::shared_ptr<SampleBuffer> mic_buffer;
  std::shared_ptr<FrameSignal> frame_ready;  // raised when mic_buffer holds a frame; may be absent
  std::vector<float> mono, resampled;  // scratch
};

struct SpeakerCallbackState {
  SpeakerCallbackState(std::uint16_t channels, std::uint32_t rate, std::shared_ptr<Locked<MeetPlayback>> playback,
                       std::shared_ptr<SampleBuffer> reference)
      : channels(channels), rate(rate), clock(rate), playback(std::move(playback)), echo_reference(std::move(reference)) {}
  std::uint16_t channels;
  std::uint32_t rate;
  SpeakerClock clock;
  std::shared_ptr<Locked<MeetPlayback>> playback;
  std::shared_ptr<SampleBuffer> echo_reference;
  std::vector<float> resampled;  // scratch
};

// One captured buffer: mono mix, to 48 kHz, appended to mic_buffer (capped).
void meet_mic_callback(MicCallbackState& state, const InputBuffer& input);
// One output buffer: mix of the ready queues, copied to echo_reference (capped), then
// written to every channel at the device rate.
void meet_speaker_callback(SpeakerCallbackState& state, const OutputBuffer& output);

}  // namespace qx

#endif
