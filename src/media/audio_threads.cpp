// The microphone and speaker threads of one session sound, and the device choice.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "media/audio_session.h"

namespace qx {

namespace {

using namespace std::chrono_literals;

// The capture loop sleeps this long and then takes everything the callback has stored, so a late
// wake-up delays sound but loses none.
constexpr auto CAPTURE_PERIOD = 10ms;
constexpr auto TONE_PERIOD = 20ms;
constexpr auto SPEAKER_POLL = 50ms;

struct SideTexts {
  const char* label;          // "Mikrofon"
  const char* no_device;      // "kein Aufnahmegeraet"
  const char* format_prefix;  // "Aufnahmeformat"
  const char* device_word;    // "Aufnahmegeraet"
};

constexpr SideTexts MIC_TEXTS{"Mikrofon", "kein Aufnahmegeraet", "Aufnahmeformat", "Aufnahmegeraet"};
constexpr SideTexts SPEAKER_TEXTS{"Lautsprecher", "kein Wiedergabegeraet", "Wiedergabeformat", "Wiedergabegeraet"};

const SideTexts& texts(SoundSide side) { return side == SoundSide::Microphone ? MIC_TEXTS : SPEAKER_TEXTS; }

// An empty log is allowed; the line is then dropped.
void log_line(const SoundLog& log, std::string_view line) {
  if (log) log(line);
}

// check_config turns down other formats before a stream is built, so the callbacks see samples in
// one of these three.
bool format_accepted(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::U16 || f == SampleFormat::F32;
}

// Checks a device's default configuration for the session sound.
Status check_config(const StreamConfig& config, SoundSide side) {
  const SideTexts& t = texts(side);
  // A rate or channel count of 0 would divide by zero further on.
  if (config.sample_rate == 0 || config.channels == 0)
    return fail(fmt::format("{} meldet {} Hz, {} Kanal(e) - nicht nutzbar", t.device_word, config.sample_rate,
                            config.channels));
  if (!format_accepted(config.format))
    return fail(fmt::format("{} {} nicht unterstuetzt", t.format_prefix, format_sample_format(config.format)));
  return {};
}

// A device whose name can't be read is still logged, with an empty name.
void log_started(const SoundLog& log, SoundSide side, const AudioDevice& device, const StreamConfig& config) {
  auto name = device.name();
  log_line(log, fmt::format("{}: {} @ {} Hz, {} Kanal(e)", texts(side).label, name ? *name : std::string(),
                            config.sample_rate, config.channels));
}

// One frame leaves: level, block, packet number, sink, counter.
void send_frame(AudioControl& control, const MessageSink& sink, std::span<const std::int16_t> frame,
                std::uint32_t& number) {
  // The level is taken from the samples before they are encoded, and it is stored even when there
  // is no sink.
  control.mic_level.store(frame_level(frame), std::memory_order_relaxed);
  Bytes block = adpcm_encode(frame);
  // Counting up before sending gives the first packet number 1. The number belongs to the calling
  // loop and wraps to 0 after 2^32 - 1.
  ++number;
  if (sink && *sink) (*sink)(SessionMsg{msg::AudioPacket{number, std::move(block)}});
  // Counts frames handed over, including those dropped because the sink is empty.
  control.packets_sent.fetch_add(1, std::memory_order_relaxed);
}

// Stands in for the microphone without touching a device: one sine frame per period goes out
// through send_frame, just like captured sound. It ends only on a stop request, and that counts as
// success.
Status run_tone(std::stop_token stop, AudioControl& control, const MessageSink& sink) {
  constexpr float STEP = 0.11519174f;  // 2 pi * 440 / 24000
  constexpr float TWO_PI = 6.2831855f;
  // The phase lives outside the loop, so each frame continues the wave where the last one ended;
  // restarting at 0 would click at frame borders.
  float phase = 0.0f;
  std::uint32_t number = 0;
  std::vector<std::int16_t> frame(AUDIO_FRAME_SAMPLES);
  for (;;) {
    if (stop.stop_requested()) return {};
    if (sleep_or_stop(stop, TONE_PERIOD)) return {};
    // While the microphone is off neither phase nor number moves, so the numbering has no gap when
    // it comes back on.
    if (!control.mic_on.load(std::memory_order_relaxed)) continue;
    for (auto& s : frame) {
      // The sine peaks at 12000 either way, well inside the 16-bit range, so the cast can't
      // overflow.
      float v = std::clamp(std::sin(phase) * 12000.0f, -32768.0f, 32767.0f);
      s = static_cast<std::int16_t>(v);
      phase += STEP;
      // Keeps the phase small, since a growing float would lose precision. One subtraction is
      // enough because STEP is far below a full turn.
      if (phase > TWO_PI) phase -= TWO_PI;
    }
    send_frame(control, sink, frame, number);
  }
}

// Opens the device, then loops until stopped: drain the callback's buffer, resample to the session
// rate, cut into full frames, send. A failure before the loop returns the error text that
// microphone_thread puts into last_error.
Status run_microphone(std::stop_token stop, AudioControl& control, const MessageSink& sink, AudioHost& host,
                      const std::optional<std::string>& selected, const SoundLog& log) {
  auto device = choose_device(host, SoundSide::Microphone, selected, log);
  if (!device) return fail(MIC_TEXTS.no_device);
  auto config = device->default_input_config();
  if (!config) return fail(config.error());
  if (auto ok = check_config(*config, SoundSide::Microphone); !ok) return ok;

  // Filled by the device's callback, emptied by the capture loop every 10 ms.
  auto captured = std::make_shared<Locked<std::vector<std::int16_t>>>();
  const std::uint16_t channels = config->channels;
  // The callback shares ownership of the buffer, so the buffer outlives the stream whichever goes
  // first. Mixing to mono happens in scratch, outside the lock, so the lock covers just the copy;
  // scratch keeps its capacity from call to call.
  auto on_data = [captured, channels, scratch = std::vector<std::int16_t>()](const InputBuffer& in) mutable {
    scratch.clear();
    append_mono(in, channels, scratch);
    auto buf = captured->lock();
    buf->insert(buf->end(), scratch.begin(), scratch.end());
  };
  auto on_error = [log](const std::string& text) { log_line(log, fmt::format("Mikrofon-Fehler: {}", text)); };
  auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) return fail(stream.error());
  if (auto played = (*stream)->play(); !played) return fail(played.error());
  log_started(log, SoundSide::Microphone, *device, *config);

  const std::uint32_t rate = config->sample_rate;
  std::vector<std::int16_t> pending;
  std::vector<std::int16_t> taken;
  std::uint32_t number = 0;
  for (;;) {
    if (stop.stop_requested()) break;
    if (sleep_or_stop(stop, CAPTURE_PERIOD)) break;
    taken.clear();
    // The lock lasts for this one statement. Swapping instead of copying keeps it short and hands
    // the callback the emptied vector, whose capacity is reused.
    std::swap(taken, *captured->lock());
    if (taken.empty()) continue;
    // The buffer has already been drained here, so sound from the muted time neither piles up nor
    // goes out later. The partial frame is dropped too, or old samples would open the first frame
    // after unmuting.
    if (!control.mic_on.load(std::memory_order_relaxed)) {
      pending.clear();
      control.mic_level.store(0, std::memory_order_relaxed);
      continue;
    }
    // Each batch is resampled by itself, whatever its length; the frame size matters only after
    // this step.
    auto resampled = resample_linear(taken, rate, SESSION_RATE);
    pending.insert(pending.end(), resampled.begin(), resampled.end());
    std::size_t used = 0;
    // Only full frames leave. With two and a half frames pending, two are sent and the half waits
    // for the next batch.
    while (pending.size() - used >= AUDIO_FRAME_SAMPLES) {
      send_frame(control, sink, std::span(pending).subspan(used, AUDIO_FRAME_SAMPLES), number);
      used += AUDIO_FRAME_SAMPLES;
    }
    // One erase after the loop moves the remainder once, rather than once per frame sent.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
  // Resets the stream pointer held in the result, so the stream is gone before the thread returns.
  // An unsent partial frame is discarded.
  stream->reset();  // closes the device
  return {};
}

// Playback itself happens in the device's callback; this function sets the stream up and keeps it
// alive until the stop request.
Status run_speaker(std::stop_token stop, std::shared_ptr<Locked<PlaybackQueue>> playback, AudioHost& host,
                   const std::optional<std::string>& selected, const SoundLog& log) {
  auto device = choose_device(host, SoundSide::Speaker, selected, log);
  if (!device) return fail(SPEAKER_TEXTS.no_device);
  auto config = device->default_output_config();
  if (!config) return fail(config.error());
  if (auto ok = check_config(*config, SoundSide::Speaker); !ok) return ok;

  // Shared with the callback and handed to fill_playback on each call, so its state carries over
  // from one buffer to the next.
  auto running = std::make_shared<std::atomic<bool>>(false);
  const std::uint16_t channels = config->channels;
  const std::uint32_t rate = config->sample_rate;
  auto on_data = [playback, running, channels, rate](const OutputBuffer& out) {
    // out.samples counts all channels together: 960 samples on 2 channels are 480 frames.
    // check_config has ruled out 0 channels, which would divide by zero here.
    const std::size_t frames = out.samples / channels;
    auto samples = fill_playback(*playback, *running, frames, rate);
    write_to_channels(samples, channels, out);
  };
  auto on_error = [log](const std::string& text) { log_line(log, fmt::format("Lautsprecher-Fehler: {}", text)); };
  auto stream = device->build_output_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) return fail(stream.error());
  if (auto played = (*stream)->play(); !played) return fail(played.error());
  log_started(log, SoundSide::Speaker, *device, *config);

  // Nothing to do but wait; leaving this loop is what ends playback.
  while (!sleep_or_stop(stop, SPEAKER_POLL)) {
  }
  stream->reset();
  return {};
}

}  // namespace

std::shared_ptr<AudioDevice> choose_device(AudioHost& host, SoundSide side, const std::optional<std::string>& selected,
                                           const SoundLog& log) {
  const bool input = side == SoundSide::Microphone;
  // An empty selection means the default, just like none, and is not logged as missing.
  if (selected && !selected->empty()) {
    auto devices = input ? host.input_devices() : host.output_devices();
    // A failed listing is treated like a missing device: it is logged and the default is used.
    if (devices) {
      for (const auto& device : *devices) {
        if (!device) continue;
        auto name = device->name();
        // The first exact match wins; a device whose name can't be read is passed over.
        if (name && *name == *selected) return device;
      }
    }
    log_line(log, fmt::format("{} '{}' nicht da - nehme den Standard", texts(side).label, *selected));
  }
  return input ? host.default_input_device() : host.default_output_device();
}

void microphone_thread(std::stop_token stop, std::shared_ptr<AudioControl> control, MessageSink sink,
                       std::shared_ptr<AudioHost> host, std::optional<std::string> selected, bool tone, SoundLog log) {
  // The tone needs no host, so it works where no sound system is present; the real microphone
  // without a host fails like one without a device.
  Status result = tone ? run_tone(stop, *control, sink)
                       : (host ? run_microphone(stop, *control, sink, *host, selected, log) : fail(MIC_TEXTS.no_device));
  // A requested stop is a success, so an earlier error text stays in place.
  if (!result) control->last_error.set(fmt::format("Mikrofon: {}", result.error()));
}

void speaker_thread(std::stop_token stop, std::shared_ptr<AudioControl> control,
                    std::shared_ptr<Locked<PlaybackQueue>> playback, std::shared_ptr<AudioHost> host,
                    std::optional<std::string> selected, SoundLog log) {
  Status result = host ? run_speaker(stop, std::move(playback), *host, selected, log) : fail(SPEAKER_TEXTS.no_device);
  if (!result) control->last_error.set(fmt::format("Lautsprecher: {}", result.error()));
}

}  // namespace qx
