/*
 * Does the sample arithmetic between the device callbacks and the shared buffers. Captured sound
 * is mixed to mono, brought to 48 kHz and appended to the microphone buffer; for the speaker,
 * queued sound is mixed at 48 kHz, copied as echo reference and only then converted to the device
 * rate. The resampler and the speaker clock carry a fraction from one callback to the next, so
 * each stream needs its own state, fed in order.
 */
#include "meet/audio_engine_io.h"

#include <algorithm>
#include <cmath>

namespace qx {

void meet_playback_push(MeetPlayback& playback, std::uint64_t key, std::span<const std::int16_t> samples) {
  auto& queue = playback.queues[key];
  // A block of 14400 samples or more replaces the queue with its own tail. Smaller ones are
  // appended first: 14000 queued plus 960 new make 14960, so the oldest 560 go.
  if (samples.size() >= MEET_PLAYBACK_MAX) {
    queue.assign(samples.end() - static_cast<std::ptrdiff_t>(MEET_PLAYBACK_MAX), samples.end());
    return;
  }
  queue.insert(queue.end(), samples.begin(), samples.end());
  if (queue.size() > MEET_PLAYBACK_MAX)
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - MEET_PLAYBACK_MAX));
}

void append_capped(std::vector<float>& buffer, std::span<const float> samples, std::size_t cap) {
  buffer.insert(buffer.end(), samples.begin(), samples.end());
  if (buffer.size() > cap) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - cap));
}

void mono_mix(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out) {
  out.clear();
  if (channels <= 1) {
    out.assign(interleaved.begin(), interleaved.end());
    return;
  }
  const std::size_t frames = interleaved.size() / channels;
  out.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    out.push_back(sum / static_cast<float>(channels));
  }
}

void MicResampler::process(std::span<const float> in, std::vector<float>& out) {
  out.clear();
  if (in.empty()) return;
  if (rate_ == MEET_RATE || rate_ == 0) {
    out.assign(in.begin(), in.end());
    return;
  }
  // Positions count from `last_` (index 0), so input sample i sits at index i + 1.
  const std::uint64_t end = static_cast<std::uint64_t>(in.size()) * MEET_RATE;
  auto at = [&](std::uint64_t index) { return index == 0 ? last_ : in[index - 1]; };
  // At 44100 Hz the second output of a fresh stream lies 44100 / 48000 = 0.91875 of the way from
  // `last_` to the first input. 441 inputs yield exactly 480 outputs and leave phase 0. Because
  // `phase_` stays below `end` here, index k + 1 cannot pass the last input.
  while (phase_ < end) {
    const std::uint64_t k = phase_ / MEET_RATE;
    const float f = static_cast<float>(phase_ % MEET_RATE) / static_cast<float>(MEET_RATE);
    out.push_back((1.0f - f) * at(k) + f * at(k + 1));
    phase_ += rate_;
  }
  phase_ -= end;
  last_ = in.back();
}

std::size_t SpeakerClock::needed(std::size_t frames) {
  // At 44100 Hz a period of 512 frames gives 557 and carries 12300; the fourth such period reaches
  // 558.
  const std::uint64_t total = remainder_ + static_cast<std::uint64_t>(frames) * MEET_RATE;
  remainder_ = total % rate_;
  return static_cast<std::size_t>(total / rate_);
}

std::vector<float> mix_playback(MeetPlayback& playback, std::size_t needed) {
  std::vector<std::int32_t> acc(needed, 0);
  if (needed >= 1) {
    const std::uint64_t want = static_cast<std::uint64_t>(needed) * std::max<std::uint64_t>(playback.min_fill, 1);
    for (auto& [key, queue] : playback.queues) {
      // Tested anew in each period: with needed 960 and min_fill 3, a queue of 2000 is passed over
      // untouched.
      if (queue.size() < want) continue;
      for (std::size_t i = 0; i < needed; ++i) acc[i] += queue[i];
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(needed));
    }
  }
  std::vector<float> block(needed);
  // The 32-bit sums let 30000 + 30000 reach 60000 before the clamp makes it 32767; 16-bit sums
  // would wrap.
  for (std::size_t i = 0; i < needed; ++i)
    block[i] = static_cast<float>(std::clamp(acc[i], -32768, 32767)) * (1.0f / 32768.0f);
  return block;
}

void hold_resample(std::span<const float> block, std::size_t frames, std::uint32_t rate, std::vector<float>& out) {
  out.clear();
  if (rate == MEET_RATE) {
    out.assign(block.begin(), block.end());
    return;
  }
  if (frames == 0) return;
  out.resize(frames, 0.0f);
  if (block.empty() || rate == 0) return;
  const double step = static_cast<double>(MEET_RATE) / rate;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
    // The limit matters when the clock rounded down: at 96000 Hz, 3 frames can come with a block
    // of 1 sample, while i = 2 asks for index 1.
    out[i] = block[std::min(index, block.size() - 1)];
  }
}

MeetFrame to_pcm16(std::span<const float> samples) {
  MeetFrame out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float v = samples[i];
    // clamp lets NaN through, and converting NaN to an integer is undefined, so it is replaced
    // first.
    if (std::isnan(v)) v = 0.0f;
    v = std::clamp(v, -1.0f, 1.0f);
    out[i] = static_cast<std::int16_t>(v * 32767.0f);
  }
  return out;
}

void meet_mic_callback(MicCallbackState& s, const InputBuffer& input) {
  auto samples = input.as<float>();
  if (samples.empty()) return;
  mono_mix(samples, s.channels, s.mono);
  s.resampler.process(s.mono, s.resampled);
  if (s.resampled.empty()) return;
  bool whole_frame = false;
  {
    auto buffer = s.mic_buffer->lock();
    append_capped(*buffer, s.resampled);
    whole_frame = buffer->size() >= MEET_FRAME_SAMPLES;
  }
  // Raised after the buffer lock is released, so the woken thread does not run straight into it.
  if (whole_frame && s.frame_ready) s.frame_ready->raise();
}

void meet_speaker_callback(SpeakerCallbackState& s, const OutputBuffer& output) {
  auto out = output.as<float>();
  const std::size_t channels = std::max<std::size_t>(s.channels, 1);
  const std::size_t frames = output.samples / channels;
  // Comes before the format check: even when only silence is written, the queues drain and the
  // echo reference grows with device time.
  const std::size_t needed = s.clock.needed(frames);
  std::vector<float> block;
  {
    auto playback = s.playback->lock();
    block = mix_playback(*playback, needed);
  }
  {
    auto reference = s.echo_reference->lock();
    append_capped(*reference, block);
  }
  hold_resample(block, frames, s.rate, s.resampled);
  if (out.empty()) {
    // A format the engine did not ask for: silence of the right width.
    if (output.data) std::fill_n(static_cast<unsigned char*>(output.data), output.samples * sample_format_bytes(output.format), 0);
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = i < s.resampled.size() ? s.resampled[i] : 0.0f;
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  for (std::size_t i = frames * channels; i < out.size(); ++i) out[i] = 0.0f;
}

}  // namespace qx
