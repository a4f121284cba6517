// Session sound: settings, start and release of a session sound, received packets,
// the microphone list.
#include "media/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "core/config.h"
#include "media/audio_session.h"
#include "platform/pulse_audio.h"

namespace qx {

namespace {

// Relaxed order is enough for the two switches, as no other data is published through them. The
// four settings are stored separately, so a reader may see one change before another.
std::atomic<bool> g_default_mic_on{false};
std::atomic<bool> g_default_sound_on{false};
Locked<std::optional<std::string>> g_selected_microphone;
Locked<std::optional<std::string>> g_selected_speaker;

std::optional<std::string> none_if_empty(std::optional<std::string> name) {
  if (name && name->empty()) return std::nullopt;
  return name;
}

}  // namespace

// ---- settings ----

void set_default_mic_on(bool on) { g_default_mic_on.store(on, std::memory_order_relaxed); }
void set_default_sound_on(bool on) { g_default_sound_on.store(on, std::memory_order_relaxed); }
void set_selected_microphone(std::optional<std::string> name) { g_selected_microphone.set(none_if_empty(std::move(name))); }
void set_selected_speaker(std::optional<std::string> name) { g_selected_speaker.set(none_if_empty(std::move(name))); }

SoundSettings sound_settings() {
  SoundSettings s;
  s.default_mic_on = g_default_mic_on.load(std::memory_order_relaxed);
  s.default_sound_on = g_default_sound_on.load(std::memory_order_relaxed);
  s.selected_microphone = g_selected_microphone.get();
  s.selected_speaker = g_selected_speaker.get();
  return s;
}

SoundEnv read_sound_env() {
  SoundEnv env;
  auto mic = env_text("QX_AUDIO_MIC");
  env.mic_forced = mic && *mic == "1";
  env.dump_path = env_text("QX_AUDIO_DUMP");
  env.tone = env_text("QX_AUDIO_TONE").has_value();
  return env;
}

// Takes a snapshot: a sound already started keeps the devices it was given, and later changes to
// the settings count from the next start.
SoundSetup current_sound_setup() {
  SoundSetup setup;
  setup.host = default_audio_host();
  setup.settings = sound_settings();
  setup.env = read_sound_env();
  setup.log = [](std::string_view line) { append_capture_log(line); };
  return setup;
}

// ---- the handle ----

SessionAudio::SessionAudio() = default;
SessionAudio::SessionAudio(std::unique_ptr<SessionAudioParts> parts) : parts_(std::move(parts)) {}
SessionAudio::SessionAudio(SessionAudio&& other) noexcept = default;

// The old parts move into a local whose destructor ends that sound at the close of the block, when
// parts_ already holds the new ones. Without the self check, assigning a handle to itself would
// stop its own sound.
SessionAudio& SessionAudio::operator=(SessionAudio&& other) noexcept {
  if (this != &other) {
    SessionAudio old(std::move(*this));  // released here, before taking the other's parts
    parts_ = std::move(other.parts_);
  }
  return *this;
}

// The stop flag is raised before either thread is released, so both are already ending while the
// first is waited for. A moved-from handle has no parts and does nothing here.
SessionAudio::~SessionAudio() {
  if (!parts_) return;
  stop_session_audio(*this);
  parts_->microphone.release();
  parts_->speaker.release();
}

std::shared_ptr<AudioControl> SessionAudio::control() const { return parts_ ? parts_->control : nullptr; }
std::shared_ptr<Locked<PlaybackQueue>> SessionAudio::playback() const { return parts_ ? parts_->playback : nullptr; }

// ---- start and stop ----

SessionAudio start_session_audio(std::shared_ptr<AudioControl> control, MessageSink sink) {
  return start_session_audio(std::move(control), std::move(sink), current_sound_setup());
}

SessionAudio start_session_audio(std::shared_ptr<AudioControl> control, MessageSink sink, SoundSetup setup) {
  // A missing control record is replaced, so the threads and the packet path can use it without a
  // check.
  if (!control) control = std::make_shared<AudioControl>();
  // The environment can force the microphone on but not off. Both switches are overwritten at each
  // start, whatever the record held before.
  control->mic_on.store(setup.settings.default_mic_on || setup.env.mic_forced, std::memory_order_relaxed);
  control->sound_on.store(setup.settings.default_sound_on, std::memory_order_relaxed);

  auto parts = std::make_unique<SessionAudioParts>();
  parts->playback = std::make_shared<Locked<PlaybackQueue>>();
  parts->control = control;
  parts->dump = std::make_shared<DumpSlot>();
  parts->log = setup.log;
  // The dump is in place before the handle exists, so the first packet played through the handle
  // can already reach it.
  if (setup.env.dump_path) parts->dump->set(open_audio_dump(*setup.env.dump_path));

  // Both threads take their token from the same stop source, so one request ends both. Only the
  // microphone side sends, so the sink is moved into it, while the control record and the host are
  // shared with the speaker thread.
  parts->microphone = OwnedThread(microphone_thread, parts->stop.get_token(), control, std::move(sink), setup.host,
                                  setup.settings.selected_microphone, setup.env.tone, setup.log);
  parts->speaker = OwnedThread(speaker_thread, parts->stop.get_token(), control, parts->playback, setup.host,
                               setup.settings.selected_speaker, setup.log);
  return SessionAudio(std::move(parts));
}

// May be called more than once: the destructor calls it again after an explicit stop. The dump is
// taken out of its slot the first time, so it is finished and logged once.
void stop_session_audio(SessionAudio& handle) {
  SessionAudioParts* parts = handle.parts();
  if (!parts) return;
  parts->stop.request_stop();
  std::optional<AudioDump> dump = parts->dump->take();  // later packets find none
  if (!dump) return;
  std::uint32_t samples = finish_audio_dump(*dump);
  if (parts->log) parts->log(fmt::format("Audio-Mitschnitt: {} ({} Samples)", dump->path, samples));
}

// ---- received packets ----

void adpcm_decode_play(const SessionAudio& handle, std::uint32_t number, std::span<const std::uint8_t> block) {
  (void)number;  // the receiver does not use the number
  SessionAudioParts* parts = handle.parts();
  if (!parts) return;
  AudioControl& control = *parts->control;
  // Counted before the length check, so packets too short to hold a sample count too.
  control.packets_received.fetch_add(1, std::memory_order_relaxed);
  // A block with nothing after its header has no samples; it leaves the level, the dump and the
  // queue as they were.
  if (block.size() <= ADPCM_HEADER_BYTES) return;
  const std::vector<std::int16_t> samples = adpcm_decode(block);
  control.speaker_level.store(frame_level(samples), std::memory_order_relaxed);
  {
    // The inner block releases the dump's lock before the queue is locked, so the two locks are
    // not held together here.
    auto dump = parts->dump->lock();
    if (*dump) append_audio_dump(**dump, samples);
  }
  // With the sound off, a packet still sets the level and reaches the dump; only the queue is
  // skipped.
  if (!control.sound_on.load(std::memory_order_relaxed)) return;
  auto queue = parts->playback->lock();
  queue->insert(queue->end(), samples.begin(), samples.end());
  // The oldest samples go first, which bounds the delay when packets arrive faster than they are
  // played. With 11,900 waiting, a packet of 480 makes 12,380 and the front 380 are dropped.
  if (queue->size() > PLAYBACK_LIMIT_SAMPLES)
    queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(queue->size() - PLAYBACK_LIMIT_SAMPLES));
}

// ---- device names ----

std::vector<std::string> list_microphones() {
  auto host = default_audio_host();
  if (!host) return {};
  return list_microphones(*host);
}

// A device list that cannot be read gives an empty result, while a single entry without a device
// or a name is just left out.
std::vector<std::string> list_microphones(AudioHost& host) {
  std::vector<std::string> names;
  auto devices = host.input_devices();
  if (!devices) return names;
  for (const auto& device : *devices) {
    if (!device) continue;
    if (auto name = device->name()) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  // unique removes only neighbouring duplicates, so the names must be sorted first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace qx
