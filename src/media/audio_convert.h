// Sample arithmetic of the session sound: the session format, the level of a frame, the one
// resampler, the conversions between a device's format and mono 16-bit, and the playback
// side's take from the queue. Pure functions; no devices, no threads.
#ifndef QX_MEDIA_AUDIO_CONVERT_H
#define QX_MEDIA_AUDIO_CONVERT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "core/locked.h"
#include "platform/audio_device.h"

namespace qx {

// Session format: mono, signed 16-bit, 24,000 Hz, frames of 480 samples (20 ms).
inline constexpr std::uint32_t SESSION_RATE = 24000;
inline constexpr std::size_t AUDIO_FRAME_SAMPLES = 480;
inline constexpr std::size_t ADPCM_FRAME_BYTES = 243;
inline constexpr std::size_t PLAYBACK_START_SAMPLES = 960;  // 40 ms queued before playing
inline constexpr std::size_t PLAYBACK_LIMIT_SAMPLES = 12000;  // 0.5 s at most waits

// Received 24 kHz samples waiting for the speaker.
using PlaybackQueue = std::deque<std::int16_t>;

// Mean absolute sample value / 3000 * 100, truncated, at most 100; 0 for no samples.
std::uint32_t frame_level(std::span<const std::int16_t> samples);

// Linear interpolation from one rate to another, no low-pass. Empty in, empty out; equal
// rates copy; otherwise max(n * to / from, 1) samples. A rate of 0 gives an empty result.
std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> src, std::uint32_t from_rate,
                                          std::uint32_t to_rate);

// Mono 16-bit from interleaved device samples of `channels` channels, appended to `out`
// (one sample per group of `channels`; a short last group is still divided by `channels`).
// F32: mean limited to -1..1 (NaN as 0) times 32767, truncated. I16, U16: integer mean,
// truncated toward zero (U16 centred at 32768). Other formats and channels == 0 add nothing.
void append_mono(const InputBuffer& input, std::uint16_t channels, std::vector<std::int16_t>& out);

// Writes samples[i] into every channel of frame i of `output` in its format; frames beyond
// `samples`, and a short last group, get silence. F32: s / 32768; I16: s; U16: s + 32768.
void write_to_channels(std::span<const std::int16_t> samples, std::uint16_t channels, const OutputBuffer& output);

// The speaker's take: `count` device frames at `rate` from the queue. Waits (silence, queue
// untouched) until 960 samples are queued, then takes need + 1 samples per call (need =
// count * 24000 / rate) and resamples them to `rate`; when `need` or fewer are left it
// returns silence and waits again. The result has exactly `count` samples; `running` is
// the playing state. Releases the queue's lock before resampling. rate 0 gives silence.
std::vector<std::int16_t> fill_playback(Locked<PlaybackQueue>& playback, std::atomic<bool>& running, std::size_t count,
                                        std::uint32_t rate);

}  // namespace qx

#endif
