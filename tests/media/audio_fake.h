// A device layer in memory for the session-sound tests: devices with a fixed configuration
// whose streams the test drives by hand (feed an input stream, pull from an output stream,
// let a device vanish), and a log that records capture.log lines.
#ifndef QX_TESTS_MEDIA_AUDIO_FAKE_H
#define QX_TESTS_MEDIA_AUDIO_FAKE_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/audio.h"
#include "platform/audio_device.h"

namespace qx::fake {

using namespace std::chrono_literals;
inline constexpr auto WAIT = 60s;  // ends a hang; what is awaited happens within milliseconds on an idle machine

class Device;

// The state of one built stream, shared between the stream object and its device.
struct StreamSlot {
  InputCallback input;
  OutputCallback output;
  StreamErrorCallback error;
  bool playing = false;
  bool paused = false;  // after the device vanished
};

class Stream final : public AudioStream {
 public:
  Stream(std::shared_ptr<Device> device, std::shared_ptr<StreamSlot> slot) : device_(std::move(device)), slot_(std::move(slot)) {}
  ~Stream() override;
  Status play() override;

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<StreamSlot> slot_;
};

class Device final : public AudioDevice, public std::enable_shared_from_this<Device> {
 public:
  Device(std::string name, StreamConfig config, bool bound = true) : name_(std::move(name)), config_(config), bound_(bound) {}

  // Test knobs (set before the device is used).
  std::optional<std::string> config_error;  // default_*_config fails with this text
  std::optional<std::string> build_error;   // build_*_stream fails with this text
  std::function<void()> on_build;           // runs first in build_*_stream (may block)
  bool name_fails = false;

  Result<std::string> name() const override {
    if (name_fails) return fail("no name");
    return name_;
  }
  Result<StreamConfig> default_input_config() const override { return config(); }
  Result<StreamConfig> default_output_config() const override { return config(); }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& c, InputCallback data,
                                                          StreamErrorCallback error) override {
    return build(c, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& c, OutputCallback data,
                                                           StreamErrorCallback error) override {
    return build(c, nullptr, std::move(data), std::move(error));
  }

  // Waits until a stream on this device plays; false on time-out.
  bool wait_playing() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] { return slot_ && slot_->playing; });
  }
  // Waits until no stream is open on this device.
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] { return !slot_; });
  }
  bool has_stream() {
    std::lock_guard lock(mutex_);
    return slot_ != nullptr;
  }
  int streams_built() {
    std::lock_guard lock(mutex_);
    return built_;
  }

  // Hands interleaved samples to a playing input stream, as the device's thread would.
  template <class T>
  bool feed(const std::vector<T>& samples) {
    std::lock_guard lock(mutex_);
    if (!slot_ || !slot_->playing || slot_->paused || !slot_->input) return false;
    slot_->input(InputBuffer{config_.format, samples.data(), samples.size()});
    return true;
  }

  // Asks a playing output stream to fill `samples` interleaved samples.
  template <class T>
  std::optional<std::vector<T>> pull(std::size_t samples, T garbage = T{}) {
    std::lock_guard lock(mutex_);
    if (!slot_ || !slot_->playing || slot_->paused || !slot_->output) return std::nullopt;
    std::vector<T> buf(samples, garbage);
    slot_->output(OutputBuffer{config_.format, buf.data(), buf.size()});
    return buf;
  }

  // The device goes away: a stream bound to it is paused and told so; a stream on the
  // default device hears nothing.
  void vanish() {
    std::lock_guard lock(mutex_);
    if (!slot_ || !bound_) return;
    slot_->paused = true;
    if (slot_->error) slot_->error(std::string(AUDIO_STREAM_DEVICE_LOST));
  }

  // A running error of the stream (a glitch); the stream goes on.
  void glitch(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (slot_ && slot_->error) slot_->error(text);
  }

 private:
  friend class Stream;

  Result<StreamConfig> config() const {
    if (config_error) return fail(*config_error);
    return config_;
  }

  Result<std::unique_ptr<AudioStream>> build(const StreamConfig&, InputCallback in, OutputCallback out,
                                             StreamErrorCallback error) {
    if (on_build) on_build();
    if (build_error) return fail(*build_error);
    auto slot = std::make_shared<StreamSlot>();
    slot->input = std::move(in);
    slot->output = std::move(out);
    slot->error = std::move(error);
    {
      std::lock_guard lock(mutex_);
      slot_ = slot;
      ++built_;
    }
    changed_.notify_all();
    return std::unique_ptr<AudioStream>(std::make_unique<Stream>(shared_from_this(), slot));
  }

  void set_playing(const std::shared_ptr<StreamSlot>& slot) {
    {
      std::lock_guard lock(mutex_);
      slot->playing = true;
    }
    changed_.notify_all();
  }
  void drop(const std::shared_ptr<StreamSlot>& slot) {
    {
      std::lock_guard lock(mutex_);
      if (slot_ == slot) slot_.reset();
    }
    changed_.notify_all();
  }

  std::string name_;
  StreamConfig config_;
  bool bound_;
  std::mutex mutex_;  // guards slot_, built_ and the calls into the stream's callbacks
  std::condition_variable changed_;
  std::shared_ptr<StreamSlot> slot_;
  int built_ = 0;
};

inline Stream::~Stream() { device_->drop(slot_); }
inline Status Stream::play() {
  device_->set_playing(slot_);
  return {};
}

class Host final : public AudioHost {
 public:
  AudioDeviceList inputs;
  AudioDeviceList outputs;
  std::shared_ptr<Device> default_input;
  std::shared_ptr<Device> default_output;
  bool lists_fail = false;

  Result<AudioDeviceList> input_devices() override {
    if (lists_fail) return fail("list failed");
    return inputs;
  }
  Result<AudioDeviceList> output_devices() override {
    if (lists_fail) return fail("list failed");
    return outputs;
  }
  std::shared_ptr<AudioDevice> default_input_device() override { return default_input; }
  std::shared_ptr<AudioDevice> default_output_device() override { return default_output; }
};

// Lines written to capture.log.
class LogLines {
 public:
  SoundLog sink() {
    return [this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line so far, one per row: what a failed wait shows.
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  // Waits for a line equal to one of `lines`.
  bool wait_for_any_line(const std::vector<std::string>& lines) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] {
      for (const auto& l : lines_)
        if (std::find(lines.begin(), lines.end(), l) != lines.end()) return true;
      return false;
    });
  }
  bool wait_for_line(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] {
      for (const auto& l : lines_)
        if (l == line) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace qx::fake

#endif
