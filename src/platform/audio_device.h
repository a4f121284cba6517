// The audio device layer: input and output devices, their default configuration, and
// streams that hand interleaved samples to a data callback on the layer's own thread.
//
// One implementation talks to the sound server (pulse_audio.h); tests fill the same
// interface with a fake. Every call may block briefly (it may talk to the server) and is
// safe from any thread. Failures are values carrying the layer's text.
#ifndef QX_PLATFORM_AUDIO_DEVICE_H
#define QX_PLATFORM_AUDIO_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace qx {

// Sample formats the layer names, in its order.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
std::string_view format_sample_format(SampleFormat format);

// Bytes of one sample of the format.
std::size_t sample_format_bytes(SampleFormat format);

// A device's stream configuration. A valid configuration has channels > 0 and
// sample_rate > 0; the layer never hands out another.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  // How often a stream built with it would like its callback, in milliseconds: the amount a
  // capture callback delivers and a playback callback is asked for. 0: the layer's default.
  // A wish: the device may deliver in other amounts. Devices hand out 0.
  std::uint32_t period_ms = 0;
};

// The layer's error texts.
inline constexpr std::string_view AUDIO_STREAM_DEVICE_LOST = "the device associated with the stream is no longer available";
inline constexpr std::string_view AUDIO_DEVICE_GONE =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view AUDIO_STREAM_TYPE_UNSUPPORTED = "The requested stream type is not supported by the device.";
// "A backend-specific error has occurred: {detail}"
std::string audio_backend_error(std::string_view detail);

// Interleaved samples in the stream's format, as an input stream delivers them.
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;  // all channels together

  // The samples as T; empty when T does not match the format.
  template <class T>
  std::span<const T> as() const;
};

// Interleaved space in the stream's format that an output callback fills completely.
struct OutputBuffer {
  SampleFormat format = SampleFormat::F32;
  void* data = nullptr;
  std::size_t samples = 0;  // all channels together

  template <class T>
  std::span<T> as() const;
};

using InputCallback = std::function<void(const InputBuffer&)>;
using OutputCallback = std::function<void(const OutputBuffer&)>;
// Errors of a running stream, with the layer's text. A stream on a device that was chosen
// by name (not as the default) reports AUDIO_STREAM_DEVICE_LOST when the device vanishes
// and stays paused; a stream on the default device follows the server's default silently.
using StreamErrorCallback = std::function<void(const std::string&)>;

// A built stream. Releasing it stops it and releases the device; no callback runs after
// the destructor has returned.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  virtual Result<StreamConfig> default_output_config() const = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                  StreamErrorCallback error) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                                   StreamErrorCallback error) = 0;
};

using AudioDeviceList = std::vector<std::shared_ptr<AudioDevice>>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Devices of one direction in the layer's order.
  virtual Result<AudioDeviceList> input_devices() = 0;
  virtual Result<AudioDeviceList> output_devices() = 0;
  // The default devices; none when there is none (or no server).
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
};

// ---- template definitions ----

namespace detail {
template <class T>
constexpr bool sample_type_matches(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return std::is_same_v<T, std::int8_t>;
    case SampleFormat::I16: return std::is_same_v<T, std::int16_t>;
    case SampleFormat::I32: return std::is_same_v<T, std::int32_t>;
    case SampleFormat::I64: return std::is_same_v<T, std::int64_t>;
    case SampleFormat::U8: return std::is_same_v<T, std::uint8_t>;
    case SampleFormat::U16: return std::is_same_v<T, std::uint16_t>;
    case SampleFormat::U32: return std::is_same_v<T, std::uint32_t>;
    case SampleFormat::U64: return std::is_same_v<T, std::uint64_t>;
    case SampleFormat::F32: return std::is_same_v<T, float>;
    case SampleFormat::F64: return std::is_same_v<T, double>;
  }
  return false;
}
}  // namespace detail

template <class T>
std::span<const T> InputBuffer::as() const {
  if (!detail::sample_type_matches<T>(format) || data == nullptr) return {};
  return {static_cast<const T*>(data), samples};
}

template <class T>
std::span<T> OutputBuffer::as() const {
  if (!detail::sample_type_matches<T>(format) || data == nullptr) return {};
  return {static_cast<T*>(data), samples};
}

}  // namespace qx

#endif
