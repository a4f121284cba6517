/*
 * Picks a microphone and a speaker, then runs a worker thread that turns captured sound into
 * echo-cancelled PCM frames for a queue. The device callbacks and the worker meet in two locked
 * sample buffers, one with microphone samples and one with the echo reference from the speaker
 * side. Microphone data sets the pace: each full frame is paired with reference samples, cleaned
 * and sent. The engine handle shares the playback state, the mute and stop flags and the failure
 * text with that thread. Device choice fails at once, while errors in opening the streams appear
 * later through failure().
 */
#include "meet/audio_engine.h"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "meet/audio_engine_io.h"
#include "meet/echo_canceller.h"
#include "platform/pulse_audio.h"

namespace qx {

namespace {

using namespace std::chrono_literals;

// Bounds each sleep of the worker, so a microphone that delivers nothing cannot hold up the join
// in ~Thread for long.
constexpr auto LONGEST_WAIT = 20ms;  // one frame
constexpr std::string_view NO_MIC = "kein Mikrofon gefunden";
constexpr std::string_view NO_SPEAKER = "kein Lautsprecher gefunden";

struct ChosenDevice {
  std::shared_ptr<AudioDevice> device;
  bool is_default = false;
};

enum class Side { Input, Output };

// An absent or empty name means the default device. A name that matches nothing also falls back to
// it: with "Headset" wanted and only "Webcam" listed, the result is the default with is_default
// true. A failed listing is returned as an error, without that fallback.
Result<ChosenDevice> choose(AudioHost& host, Side side, const std::optional<std::string>& wanted) {
  if (wanted && !wanted->empty()) {
    auto list = side == Side::Input ? host.input_devices() : host.output_devices();
    if (!list) return fail(list.error());
    for (const auto& device : *list) {
      if (!device) continue;
      auto name = device->name();
      if (name && *name == *wanted) return ChosenDevice{device, false};
    }
  }
  auto device = side == Side::Input ? host.default_input_device() : host.default_output_device();
  if (!device) return fail(std::string(side == Side::Input ? NO_MIC : NO_SPEAKER));
  return ChosenDevice{std::move(device), true};
}

// The newline is joined on first so that text and line end go out in one call, and lines from
// different threads do not mix.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

struct EngineShared {
  Sender<MeetFrame> frames;
  ChosenDevice mic;
  ChosenDevice speaker;
  std::shared_ptr<Locked<MeetPlayback>> playback;
  std::shared_ptr<std::atomic<bool>> muted;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Takes the oldest `count` samples into `out` when there are that many.
bool take_front(SampleBuffer& buffer, std::size_t count, std::vector<float>& out) {
  // One lock covers the size check, copy and erase, so a callback cannot change the buffer in
  // between. Too few samples stay untouched for a later call; with 500 stored and a count of 480,
  // 20 remain.
  auto b = buffer.lock();
  if (b->size() < count) return false;
  out.assign(b->begin(), b->begin() + static_cast<std::ptrdiff_t>(count));
  b->erase(b->begin(), b->begin() + static_cast<std::ptrdiff_t>(count));
  return true;
}

// Blocks until stop is set or the frame receiver is gone, both of which count as success. Only a
// failure to configure, build or start a stream returns an error.
Status audio_engine_run(EngineShared& s) {
  auto mic_config = s.mic.device->default_input_config();
  if (!mic_config) return fail(mic_config.error());
  auto speaker_config = s.speaker.device->default_output_config();
  if (!speaker_config) return fail(speaker_config.error());

  auto mic_buffer = std::make_shared<SampleBuffer>();
  auto echo_reference = std::make_shared<SampleBuffer>();

  auto mic_state = std::make_shared<MicCallbackState>(mic_config->channels, mic_config->sample_rate, mic_buffer);
  auto frame_ready = std::make_shared<FrameSignal>();
  // Must be set before the stream starts, because the callback may run on another thread from then
  // on.
  mic_state->frame_ready = frame_ready;
  auto speaker_state = std::make_shared<SpeakerCallbackState>(speaker_config->channels, speaker_config->sample_rate,
                                                              s.playback, echo_reference);
  // The engine works in 20 ms blocks: the device layer is asked for the same period, so that
  // it wakes half as often as with its default and a block is whole when it arrives.
  StreamConfig mic_stream{mic_config->channels, mic_config->sample_rate, SampleFormat::F32, MEET_PERIOD_MS};
  StreamConfig speaker_stream{speaker_config->channels, speaker_config->sample_rate, SampleFormat::F32, MEET_PERIOD_MS};

  // The lambda holds its own reference to the state, so it lives as long as the stream can call
  // it. Errors reported while running are only printed; they neither end the loop nor reach
  // failure().
  auto input = s.mic.device->build_input_stream(
      mic_stream, [mic_state](const InputBuffer& in) { meet_mic_callback(*mic_state, in); },
      [](const std::string& error) { print_line(fmt::format("Mikrofon: {}", error)); });
  if (!input) return fail(input.error());
  auto output = s.speaker.device->build_output_stream(
      speaker_stream, [speaker_state](const OutputBuffer& out) { meet_speaker_callback(*speaker_state, out); },
      [](const std::string& error) { print_line(fmt::format("Lautsprecher: {}", error)); });
  if (!output) return fail(output.error());
  if (auto ok = (*input)->play(); !ok) return fail(ok.error());
  if (auto ok = (*output)->play(); !ok) return fail(ok.error());

  EchoCanceller canceller = echo_canceller_new();
  std::vector<float> mic(MEET_FRAME_SAMPLES);
  std::vector<float> reference(MEET_FRAME_SAMPLES);
  std::vector<float> processed(MEET_FRAME_SAMPLES);
  // These views stay valid through the loop because every later assign writes the same
  // MEET_FRAME_SAMPLES count and so needs no reallocation.
  const std::span<const float> mic_span(mic), ref_span(reference);

  while (!s.stop->load()) {
    if (!take_front(*mic_buffer, MEET_FRAME_SAMPLES, mic)) {
      // The microphone callback says when a whole frame is there; `stop` is looked at at
      // least once a frame.
      (void)frame_ready->wait(LONGEST_WAIT);
      continue;
    }
    // A short reference counts as silence, so capture never waits for the speaker.
    if (!take_front(*echo_reference, MEET_FRAME_SAMPLES, reference)) reference.assign(MEET_FRAME_SAMPLES, 0.0f);
    // The canceller takes AEC_HOP samples at a time: pass 0 covers [0, AEC_HOP), pass 1 [AEC_HOP,
    // 2*AEC_HOP). A frame must therefore hold two hops, processed in time order since the
    // canceller carries over between calls.
    for (std::size_t half = 0; half < 2; ++half) {
      auto hop = process_hop(canceller, mic_span.subspan(half * AEC_HOP, AEC_HOP), ref_span.subspan(half * AEC_HOP, AEC_HOP));
      std::copy(hop.begin(), hop.end(), processed.begin() + static_cast<std::ptrdiff_t>(half * AEC_HOP));
    }
    // Muting swaps in zeros only after cancelling, so the canceller keeps running and the receiver
    // still gets frames at the usual pace.
    MeetFrame frame = s.muted->load() ? MeetFrame(MEET_FRAME_SAMPLES, 0) : to_pcm16(processed);
    if (!s.frames.send(std::move(frame))) break;
  }
  // The streams close here, the output first, before the callbacks' state goes.
  return {};
}

void name_this_thread() { pthread_setname_np(pthread_self(), "meetaudio"); }

}  // namespace

struct AudioEngine::Thread {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
  // The flag must be set before the join, or the worker would not leave its loop. The thread is
  // not joinable if its creation threw.
  ~Thread() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

// These are defined here, below Thread, because the members need its complete type.
AudioEngine::AudioEngine() = default;
AudioEngine::AudioEngine(AudioEngine&&) noexcept = default;
AudioEngine& AudioEngine::operator=(AudioEngine&&) noexcept = default;
AudioEngine::~AudioEngine() = default;

std::optional<std::string> AudioEngine::failure() const {
  if (!failure_) return std::nullopt;
  return failure_->get();
}

Result<AudioEngine> start_audio_engine(const std::optional<std::string>& mic, const std::optional<std::string>& speaker) {
  return start_audio_engine(default_audio_host(), mic, speaker);
}

// Success means devices were found and the thread started, not that the streams opened; check
// failure() for that.
Result<AudioEngine> start_audio_engine(std::shared_ptr<AudioHost> host, const std::optional<std::string>& mic,
                                       const std::optional<std::string>& speaker) {
  if (!host) return fail(std::string(NO_MIC));
  auto mic_device = choose(*host, Side::Input, mic);
  if (!mic_device) return fail(mic_device.error());
  auto speaker_device = choose(*host, Side::Output, speaker);
  if (!speaker_device) return fail(speaker_device.error());

  auto [tx, rx] = make_queue<MeetFrame>();
  AudioEngine engine;
  engine.frames = std::move(rx);
  engine.mic_name = mic_device->device->name().value_or("");
  engine.speaker_name = speaker_device->device->name().value_or("");
  auto playback = std::make_shared<Locked<MeetPlayback>>();
  playback->lock()->min_fill = 1;
  engine.playback = playback;
  engine.muted = std::make_shared<std::atomic<bool>>(false);
  engine.stop = std::make_shared<std::atomic<bool>>(false);
  engine.failure_ = std::make_shared<Locked<std::optional<std::string>>>();

  auto shared = std::make_unique<EngineShared>(
      EngineShared{std::move(tx), *mic_device, *speaker_device, playback, engine.muted, engine.stop});
  auto failure = engine.failure_;
  auto owner = std::make_unique<AudioEngine::Thread>();
  // Set before the thread is created, since ~Thread dereferences it even when creation throws.
  owner->stop = engine.stop;
  try {
    owner->thread = std::thread([shared = std::move(shared), failure]() mutable {
      name_this_thread();
      Status result = audio_engine_run(*shared);
      if (!result) {
        std::string line = fmt::format("Ton-Geraete: {}", result.error());
        print_line(line);
        // Stored before the sender goes, so a reader who finds the queue closed can already fetch
        // the reason.
        failure->set(std::move(line));
      }
      shared.reset();  // closes the frame channel
    });
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  engine.thread_ = std::move(owner);
  return engine;
}

AudioDeviceNames list_audio_devices() { return list_audio_devices(*default_audio_host()); }

AudioDeviceNames list_audio_devices(AudioHost& host) {
  AudioDeviceNames names;
  // A failed listing leaves its names empty without affecting the other direction; devices without
  // a readable name are skipped.
  auto collect = [](const Result<AudioDeviceList>& list, std::vector<std::string>& out) {
    if (!list) return;
    for (const auto& device : *list) {
      if (!device) continue;
      if (auto name = device->name()) out.push_back(*name);
    }
  };
  collect(host.input_devices(), names.inputs);
  collect(host.output_devices(), names.outputs);
  return names;
}

}  // namespace qx
