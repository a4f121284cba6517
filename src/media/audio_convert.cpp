/*
 * Converts sound between the formats and rates of devices and the mono 16-bit samples of a
 * session. On the way in, append_mono averages the channels of each frame. On the way out,
 * fill_playback takes samples from the shared queue and brings them to the device rate, and
 * write_to_channels copies each one into every channel. The queue and the playing flag belong to
 * the caller and are the only state kept between calls.
 */
#include "media/audio_convert.h"

#include <algorithm>
#include <cmath>

namespace qx {

namespace {

// Float to i16: NaN as 0, limited first, then truncated toward zero.
std::int16_t float_to_i16(float v) {
  // NaN must go first: clamp lets it through, and converting it to an integer is undefined, as it
  // is for values out of range.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);
}

template <class T, class Value>
void mono_groups(std::span<const T> in, std::uint16_t channels, std::vector<std::int16_t>& out, Value value) {
  // channels must not be 0, or this divides by zero and the loop never advances; append_mono
  // checks it. The count rounds up: 7 samples in 2 channels make 4 groups.
  out.reserve(out.size() + (in.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < in.size(); i += channels) {
    std::size_t end = std::min(in.size(), i + channels);
    out.push_back(value(in.subspan(i, end - i)));
  }
}

}  // namespace

std::uint32_t frame_level(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0;
  std::uint64_t sum = 0;
  // Widened before the sign change, because 32768, the size of the lowest sample, does not fit 16
  // bits.
  for (std::int16_t s : samples) sum += static_cast<std::uint64_t>(s < 0 ? -static_cast<std::int32_t>(s) : s);
  auto mean = static_cast<float>(sum / samples.size());  // at most 32768
  // A mean of 1500 gives 50; from 3000 on the level stays at 100.
  float level = std::min(mean / 3000.0f * 100.0f, 100.0f);
  return static_cast<std::uint32_t>(level);
}

std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> src, std::uint32_t from_rate,
                                          std::uint32_t to_rate) {
  const std::size_t n = src.size();
  if (n == 0 || from_rate == 0 || to_rate == 0) return {};
  if (from_rate == to_rate) return {src.begin(), src.end()};
  // The product is formed in 64 bits so that long inputs do not wrap. One sample from 48,000 to
  // 24,000 Hz would give 0, which the next line raises to 1.
  std::uint64_t m = static_cast<std::uint64_t>(n) * to_rate / from_rate;
  std::size_t count = static_cast<std::size_t>(std::max<std::uint64_t>(m, 1));
  float ratio = static_cast<float>(from_rate) / static_cast<float>(to_rate);
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Position of output sample i in the source. From 24,000 to 48,000 Hz the ratio is 0.5, so
    // output 3 lies at 1.5, halfway between source samples 1 and 2.
    float p = ratio * static_cast<float>(i);
    auto k = static_cast<std::size_t>(p);  // p >= 0 and below n + ratio
    float f = p - static_cast<float>(k);
    float s0 = k < n ? src[k] : 0.0f;
    // There is no next sample after the last one, so its value is held to the end.
    float s1 = k + 1 < n ? src[k + 1] : src[n - 1];
    out[i] = float_to_i16(f * (s1 - s0) + s0);
  }
  return out;
}

void append_mono(const InputBuffer& input, std::uint16_t channels, std::vector<std::int16_t>& out) {
  if (channels == 0) return;
  const auto c = static_cast<std::int32_t>(channels);
  switch (input.format) {
    case SampleFormat::F32:
      mono_groups(input.as<float>(), channels, out, [&](std::span<const float> g) {
        float sum = 0.0f;
        for (float s : g) sum += s;
        float mean = sum / static_cast<float>(channels);
        if (std::isnan(mean)) mean = 0.0f;
        mean = std::clamp(mean, -1.0f, 1.0f);
        // The factor 32767 keeps a full-scale 1.0 within 16 bits; -1.0 becomes -32767.
        return static_cast<std::int16_t>(mean * 32767.0f);
      });
      break;
    case SampleFormat::I16:
      mono_groups(input.as<std::int16_t>(), channels, out, [&](std::span<const std::int16_t> g) {
        // 32 bits are enough even for 65,535 channels at the lowest sample value.
        std::int32_t sum = 0;
        for (std::int16_t s : g) sum += s;
        return static_cast<std::int16_t>(sum / c);
      });
      break;
    case SampleFormat::U16:
      mono_groups(input.as<std::uint16_t>(), channels, out, [&](std::span<const std::uint16_t> g) {
        std::int32_t sum = 0;
        // Centred before averaging: 32868 and 32768 count as 100 and 0 and give 50.
        for (std::uint16_t s : g) sum += static_cast<std::int32_t>(s) - 32768;
        return static_cast<std::int16_t>(sum / c);
      });
      break;
    default:
      break;
  }
}

void write_to_channels(std::span<const std::int16_t> samples, std::uint16_t channels, const OutputBuffer& output) {
  auto fill = [&](auto span, auto convert) {
    using T = typename decltype(span)::value_type;
    // With 0 channels there are no frames, and the last loop fills the whole buffer with silence.
    const std::size_t frames = channels ? span.size() / channels : 0;
    std::size_t i = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      T v = convert(f < samples.size() ? samples[f] : std::int16_t{0});
      for (std::uint16_t ch = 0; ch < channels; ++ch) span[i++] = v;
    }
    // Silence goes through convert too, since for U16 it is 32768 and not 0.
    for (; i < span.size(); ++i) span[i] = convert(std::int16_t{0});
  };
  switch (output.format) {
    case SampleFormat::F32:
      fill(output.as<float>(), [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
      break;
    case SampleFormat::I16:
      fill(output.as<std::int16_t>(), [](std::int16_t s) { return s; });
      break;
    case SampleFormat::U16:
      fill(output.as<std::uint16_t>(),
           [](std::int16_t s) { return static_cast<std::uint16_t>(static_cast<std::int32_t>(s) + 32768); });
      break;
    // A buffer in another format is left as it was.
    default:
      break;
  }
}

// The gap between the starting level and the stopping point keeps playback from flickering on and
// off when packets arrive late. The flag is read and changed here under the queue's lock.
std::vector<std::int16_t> fill_playback(Locked<PlaybackQueue>& playback, std::atomic<bool>& running, std::size_t count,
                                        std::uint32_t rate) {
  std::vector<std::int16_t> taken;
  {
    auto queue = playback.lock();
    if (rate == 0) return std::vector<std::int16_t>(count, 0);
    if (!running.load(std::memory_order_relaxed)) {
      if (queue->size() < PLAYBACK_START_SAMPLES) return std::vector<std::int16_t>(count, 0);
      running.store(true, std::memory_order_relaxed);
    }
    const std::uint64_t need = static_cast<std::uint64_t>(count) * SESSION_RATE / rate;
    // Too few samples for a full take stay queued and are played after the next start.
    if (queue->size() <= need) {
      running.store(false, std::memory_order_relaxed);
      return std::vector<std::int16_t>(count, 0);
    }
    // One more than need, because need is rounded down. At 44,100 Hz, 480 device samples need 261,
    // which would resample to only 479; 262 give 481, and the resize below cuts the surplus.
    const auto take = static_cast<std::size_t>(need + 1);
    taken.assign(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(take));
    queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(take));
  }
  std::vector<std::int16_t> out = resample_linear(taken, SESSION_RATE, rate);
  out.resize(count, 0);
  return out;
}

}  // namespace qx
