// The session sound's threads, device choice and received packets, over the fake layer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/queue.h"
#include "core/runtime.h"
#include "media/audio.h"
#include "media/audio_fake.h"

namespace qx {
namespace {

using fake::WAIT;
using Samples = std::vector<std::int16_t>;

// Evaluates pred before looking at the clock, so a condition that already holds returns at once
// without sleeping. Afterwards it polls about once per millisecond and gives up with false once
// WAIT has passed. Callers have to check the result, because a timeout raises nothing by itself.
template <class Pred>
bool wait_until(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The channel count comes first and the rate second, so cfg(2, 48000, SampleFormat::F32) is stereo
// at 48 kHz.
StreamConfig cfg(std::uint16_t channels, std::uint32_t rate, SampleFormat f) { return StreamConfig{channels, rate, f}; }

// Fixture for one session over fake devices. A test picks devices on the host, starts a session
// with setup(), feeds the microphone or hands in packets, and then reads what came out through
// next_packet(), the speaker's pull() and the shared AudioControl. googletest builds a new
// instance for each test, so no queue, log or counter carries over between tests.
class SessionSound : public ::testing::Test {
 public:
  void SetUp() override {
    // The sending half lives inside the sink and the receiving half in packets, so whatever the
    // session passes to the sink comes out of next_packet().
    auto [tx, rx] = make_queue<SessionMsg>();
    packets = std::move(rx);
    // The init capture gives the lambda its own copy of the sender, so the sink does not depend on
    // this function's locals.
    sink = std::make_shared<const std::function<void(SessionMsg)>>([tx = tx](SessionMsg m) { tx.send(std::move(m)); });
  }

  // A host with one default microphone and one default speaker.
  void default_devices(StreamConfig mic_cfg = cfg(2, 48000, SampleFormat::F32),
                       StreamConfig spk_cfg = cfg(1, 24000, SampleFormat::I16)) {
    // New devices on each call: a test that loops over cases calls this again to drop the previous
    // case's build counts and injected errors. The mic and spk members keep the handles that the
    // test drives.
    mic = std::make_shared<fake::Device>("Standard-Mikro", mic_cfg, false);
    spk = std::make_shared<fake::Device>("Standard-Boxen", spk_cfg, false);
    host->default_input = mic;
    host->default_output = spk;
  }

  // The session logs into this fixture's log. A test that needs the lines of one session alone has
  // to build its own SoundSetup with another sink.
  SoundSetup setup(SoundSettings settings = {}, SoundEnv env = {}) { return SoundSetup{host, settings, env, log.sink()}; }

  // Sets just the two start switches. No device name is chosen, so the session takes the host's
  // defaults.
  SoundSettings sound(bool mic_on, bool sound_on) {
    SoundSettings s;
    s.default_mic_on = mic_on;
    s.default_sound_on = sound_on;
    return s;
  }

  // Returns nullopt on a timeout and also when the next message is of another kind, and that
  // message is then consumed. Tests that expect silence pass a short timeout so they don't sit out
  // the five seconds.
  std::optional<msg::AudioPacket> next_packet(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto m = packets.recv_for(timeout);
    if (!m) return std::nullopt;
    auto* p = std::get_if<msg::AudioPacket>(&*m);
    if (!p) return std::nullopt;
    return *p;
  }

  // 20 ms of a constant at the device's format, interleaved.
  template <class T>
  std::vector<T> constant(StreamConfig c, T value, int ms = 20) {
    return std::vector<T>(static_cast<std::size_t>(c.sample_rate) * c.channels * ms / 1000, value);
  }

  fake::LogLines log;  // outlives the sound threads below
  std::shared_ptr<fake::Host> host = std::make_shared<fake::Host>();
  std::shared_ptr<fake::Device> mic;
  std::shared_ptr<fake::Device> spk;
  // Shared by the test and the sound threads: switches go in; levels, counters and the last error
  // come out. Tests that start several sessions on it see the counters add up.
  std::shared_ptr<AudioControl> control = std::make_shared<AudioControl>();
  Receiver<SessionMsg> packets;
  MessageSink sink;
};

// ---- start: switches and environment ----

TEST_F(SessionSound, MicAndSoundSwitchesAreSetAtEveryStart) {
  struct Case {
    bool default_mic, forced, default_sound;
    bool mic_on, sound_on;
  };
  // The microphone starts on when its default or the forcing environment says so; the second row
  // is forced on against its default. The sound switch follows its default alone.
  const Case cases[] = {
      {false, false, false, false, false},
      {false, true, false, true, false},
      {true, false, true, true, true},
      {true, true, false, true, false},
  };
  for (const auto& c : cases) {
    // Both switches are preset to the opposite of the expected value, so a start that left them
    // untouched would fail every row.
    control->mic_on = !c.mic_on;  // what the user switched in the previous session
    control->sound_on = !c.sound_on;
    SoundEnv env;
    env.mic_forced = c.forced;
    SessionAudio audio = start_session_audio(control, sink, setup(sound(c.default_mic, c.default_sound), env));
    // Read straight after the start without waiting, so the switches have to be set before
    // start_session_audio returns. The host has no devices here, which does not matter to the
    // switches.
    EXPECT_EQ(control->mic_on, c.mic_on) << c.default_mic << c.forced;
    EXPECT_EQ(control->sound_on, c.sound_on) << c.default_sound;
  }
}

TEST(SoundEnvironment, MicIsForcedOnlyByExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool forced;
  };
  // Only the exact text counts: "01" would pass a numeric parse and "1 " or " 1" a trimmed
  // comparison, and all of them must leave the microphone unforced.
  const Case cases[] = {{"1", true}, {nullptr, false}, {"", false}, {"01", false},
                        {"1 ", false}, {" 1", false}, {"yes", false}, {"\xff", false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QX_AUDIO_MIC", c.value, 1);
    } else {
      unsetenv("QX_AUDIO_MIC");
    }
    EXPECT_EQ(read_sound_env().mic_forced, c.forced) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  unsetenv("QX_AUDIO_MIC");
}

TEST(SoundEnvironment, ToneWhateverItsValueAndDumpPath) {
  unsetenv("QX_AUDIO_TONE");
  unsetenv("QX_AUDIO_DUMP");
  EXPECT_FALSE(read_sound_env().tone);
  EXPECT_FALSE(read_sound_env().dump_path);
  // Being set is what switches the tone on; an empty value is enough.
  setenv("QX_AUDIO_TONE", "", 1);
  setenv("QX_AUDIO_DUMP", "rec.wav", 1);
  EXPECT_TRUE(read_sound_env().tone);
  EXPECT_EQ(read_sound_env().dump_path, "rec.wav");
  setenv("QX_AUDIO_TONE", "\xfe", 1);  // not text: counts as unset
  EXPECT_FALSE(read_sound_env().tone);
  unsetenv("QX_AUDIO_TONE");
  unsetenv("QX_AUDIO_DUMP");
}

TEST(SoundSettingsStore, EmptyNamesCountAsNone) {
  // The store is process-wide. An empty name must come back as no choice at all, or a session
  // would search for a device with an empty name.
  set_selected_microphone(std::string());
  set_selected_speaker(std::string("Boxen"));
  set_default_mic_on(true);
  SoundSettings s = sound_settings();
  EXPECT_FALSE(s.selected_microphone);
  EXPECT_EQ(s.selected_speaker, "Boxen");
  EXPECT_TRUE(s.default_mic_on);
  EXPECT_FALSE(s.default_sound_on);
  // Puts the speaker and the microphone default back for the tests that follow in this process.
  set_selected_speaker(std::nullopt);
  set_default_mic_on(false);
}

// ---- microphone ----

TEST_F(SessionSound, MicrophoneFormatsBecomeMonoPacketsAt24kHz) {
  struct Case {
    StreamConfig config;
    std::function<bool(fake::Device&)> feed;  // 20 ms of a constant
    int expect;
  };
  // Each feed is 20 ms of interleaved samples: 48000 * 2 / 50 = 1920, 24000 / 50 = 480 and 16000 *
  // 2 / 50 = 640. At 24 kHz mono each becomes 480 samples, exactly one packet. Expected values:
  // 0.5 * 32767 cut to 16383, -8000 unchanged, and 40000 - 32768 = 7232.
  const Case cases[] = {
      {cfg(2, 48000, SampleFormat::F32), [](fake::Device& d) { return d.feed(std::vector<float>(1920, 0.5f)); }, 16383},
      {cfg(1, 24000, SampleFormat::I16),
       [](fake::Device& d) { return d.feed(std::vector<std::int16_t>(480, -8000)); }, -8000},
      {cfg(2, 16000, SampleFormat::U16),
       [](fake::Device& d) { return d.feed(std::vector<std::uint16_t>(640, 40000)); }, 7232},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(format_sample_format(c.config.format)));
    default_devices(c.config);
    // The control outlives the sessions of this loop, so the sent count is compared with its value
    // before the start, while packet numbers begin at 1 again in each session.
    auto before = control->packets_sent.load();
    SessionAudio audio = start_session_audio(control, sink, setup(sound(true, false)));
    ASSERT_TRUE(mic->wait_playing());
    ASSERT_TRUE(c.feed(*mic));
    auto packet = next_packet();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->number, 1u);
    // 480 samples at two per byte take 240 bytes, and a 3-byte header comes on top.
    ASSERT_EQ(packet->packet.size(), 243u);
    Samples decoded = adpcm_decode(packet->packet);
    // The first decoded sample lies 9 above the block's starting value, so this pins that start
    // exactly, where the check on the tail allows a tolerance.
    EXPECT_EQ(decoded.front(), c.expect + 9) << "the block starts at the frame's first sample";
    // Averages the last 100 of the 480 samples, by which point rate conversion and codec have had
    // time to settle on the constant.
    double tail = 0;
    for (std::size_t i = 380; i < 480; ++i) tail += decoded[i];
    EXPECT_NEAR(tail / 100.0, c.expect, 64.0);
    EXPECT_EQ(control->mic_level, 100u);
    // Waited for rather than read at once: the packet may be in the queue before the sending
    // thread has raised the counter.
    EXPECT_TRUE(wait_until([&] { return control->packets_sent == before + 1; }));
    EXPECT_TRUE(log.wait_for_line(fmt::format("Mikrofon: Standard-Mikro @ {} Hz, {} Kanal(e)", c.config.sample_rate,
                                              c.config.channels)));
  }
}

TEST_F(SessionSound, MicSwitchedOffSendsNothingAndRestartsFraming) {
  default_devices(cfg(1, 24000, SampleFormat::I16));
  SessionAudio audio = start_session_audio(control, sink, setup(sound(true, false)));
  ASSERT_TRUE(mic->wait_playing());
  // 960 samples are two full frames of 480, hence packets 1 and 2 with nothing left over.
  ASSERT_TRUE(mic->feed(std::vector<std::int16_t>(960, 5000)));
  ASSERT_EQ(next_packet()->number, 1u);
  ASSERT_EQ(next_packet()->number, 2u);
  ASSERT_TRUE(mic->feed(std::vector<std::int16_t>(300, 5000)));  // a started frame
  // The level may still be 100 from the first feed, so it does not prove that the 300 samples were
  // taken; the pause below covers that.
  ASSERT_TRUE(wait_until([&] { return control->mic_level == 100; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the loop has taken the 300

  control->mic_on = false;
  // Samples fed while the switch is off are taken and thrown away. The level falls to 0, and
  // neither a packet nor a count follows.
  ASSERT_TRUE(mic->feed(std::vector<std::int16_t>(960, 5000)));
  EXPECT_TRUE(wait_until([&] { return control->mic_level == 0; }));
  EXPECT_FALSE(next_packet(std::chrono::milliseconds(80)));
  EXPECT_EQ(control->packets_sent, 2u);

  control->mic_on = true;
  // Exactly one frame, with the opposite sign to the 300 samples left over from before. Had those
  // been kept, the packet would start near +5000 instead of -5000.
  ASSERT_TRUE(mic->feed(std::vector<std::int16_t>(480, -5000)));
  auto packet = next_packet();
  ASSERT_TRUE(packet);
  // Switching off and on does not restart the numbering; only a new session does.
  EXPECT_EQ(packet->number, 3u);
  EXPECT_EQ(adpcm_decode(packet->packet).front(), -5000 + 9) << "the discarded started frame is not sent";
}

TEST_F(SessionSound, TestToneSendsWithoutAMicrophone) {
  default_devices();
  SoundEnv env;
  env.tone = true;
  SessionAudio audio = start_session_audio(control, sink, setup(sound(true, false), env));
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto packet = next_packet();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->number, n);
    EXPECT_EQ(packet->packet.size(), 243u);
  }
  EXPECT_EQ(control->mic_level, 100u);
  // With the tone on, the microphone is not even opened, so the test tone works on a host whose
  // microphone is unusable.
  EXPECT_EQ(mic->streams_built(), 0);
  EXPECT_EQ(control->last_error.get(), "");
}

TEST_F(SessionSound, TestToneIsSilentWhileMicIsOff) {
  default_devices();
  // A marker value: with the tone on and the microphone off, the level is left alone, unlike the
  // real microphone path, which sets it to 0.
  control->mic_level = 33;
  SoundEnv env;
  env.tone = true;
  SessionAudio audio = start_session_audio(control, sink, setup(sound(false, false), env));
  // At 50 packets a second, 100 ms would be room for about five.
  EXPECT_FALSE(next_packet(std::chrono::milliseconds(100)));
  EXPECT_EQ(control->mic_level, 33u);
  EXPECT_EQ(control->packets_sent, 0u);
}

// ---- failures of one side ----

TEST_F(SessionSound, AFailingSideReportsAndTheOtherGoesOn) {
  struct Case {
    const char* what;
    // Runs after default_devices() and before the start, since the sound threads open the devices
    // as soon as the session begins. It may break a device in place or replace the pair through
    // default_devices().
    std::function<void(SessionSound&)> arrange;
    bool mic_fails;
    std::string error;
  };
  // The text before the colon names the side that failed. Missing devices, unsupported formats,
  // zero rates or channels, and errors from the device itself all reach last_error this way.
  const Case cases[] = {
      {"no microphone", [](SessionSound& t) { t.host->default_input = nullptr; }, true, "Mikrofon: kein Aufnahmegeraet"},
      {"no speaker", [](SessionSound& t) { t.host->default_output = nullptr; }, false,
       "Lautsprecher: kein Wiedergabegeraet"},
      {"I32 microphone", [](SessionSound& t) { t.default_devices(cfg(1, 48000, SampleFormat::I32)); }, true,
       "Mikrofon: Aufnahmeformat I32 nicht unterstuetzt"},
      {"F64 speaker",
       [](SessionSound& t) { t.default_devices(cfg(1, 48000, SampleFormat::F32), cfg(2, 48000, SampleFormat::F64)); },
       false, "Lautsprecher: Wiedergabeformat F64 nicht unterstuetzt"},
      {"microphone at 0 Hz", [](SessionSound& t) { t.default_devices(cfg(2, 0, SampleFormat::F32)); }, true,
       "Mikrofon: Aufnahmegeraet meldet 0 Hz, 2 Kanal(e) - nicht nutzbar"},
      {"speaker without channels",
       [](SessionSound& t) { t.default_devices(cfg(1, 48000, SampleFormat::F32), cfg(0, 48000, SampleFormat::I16)); },
       false, "Lautsprecher: Wiedergabegeraet meldet 48000 Hz, 0 Kanal(e) - nicht nutzbar"},
      {"configuration unreadable", [](SessionSound& t) { t.mic->config_error = "Konfig weg"; }, true,
       "Mikrofon: Konfig weg"},
      {"stream not built", [](SessionSound& t) { t.spk->build_error = "Stream kaputt"; }, false,
       "Lautsprecher: Stream kaputt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new control starts with an empty last_error, so a message from the previous case cannot
    // satisfy this one.
    control = std::make_shared<AudioControl>();
    default_devices();
    c.arrange(*this);
    SessionAudio audio = start_session_audio(control, sink, setup(sound(true, true)));
    EXPECT_TRUE(wait_until([&] { return control->last_error.get() == c.error; })) << control->last_error.get();
    // The working side runs on.
    auto working = c.mic_fails ? spk : mic;
    EXPECT_TRUE(working->wait_playing());
  }
}

TEST_F(SessionSound, StreamErrorsAreLoggedAndTheStreamGoesOn) {
  default_devices(cfg(1, 24000, SampleFormat::I16));
  SessionAudio audio = start_session_audio(control, sink, setup(sound(true, true)));
  ASSERT_TRUE(mic->wait_playing());
  ASSERT_TRUE(spk->wait_playing());
  // An error on a running stream goes to the log only; last_error stays empty, as it is kept here
  // for failures to open a side.
  mic->glitch("Ueberlauf");
  spk->glitch("Unterlauf");
  EXPECT_TRUE(log.wait_for_line("Mikrofon-Fehler: Ueberlauf"));
  EXPECT_TRUE(log.wait_for_line("Lautsprecher-Fehler: Unterlauf"));
  // The stream still accepts samples after its error, and they still become a packet.
  ASSERT_TRUE(mic->feed(std::vector<std::int16_t>(480, 100)));
  EXPECT_TRUE(next_packet());
  EXPECT_EQ(control->last_error.get(), "");
}

// ---- device choice by name ----

TEST_F(SessionSound, DeviceChosenByNameOrTheDefaultWithALogLine) {
  struct Case {
    std::optional<std::string> mic_name, spk_name;
    bool lists_fail;
    const char* mic_used;  // "default", "A" or "B"
    const char* spk_used;
    std::vector<std::string> lines;
  };
  // No name and an empty name both mean the default and log nothing. A name that is not in the
  // list, or a list that cannot be read, also falls back to the default but writes one line for
  // that side.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "default", "default", {}},
      {"Mikro B", "Boxen A", false, "B", "A", {}},
      {"Mikro C", "Boxen C", false, "default", "default",
       {"Mikrofon 'Mikro C' nicht da - nehme den Standard", "Lautsprecher 'Boxen C' nicht da - nehme den Standard"}},
      {"Mikro A", std::nullopt, true, "default", "default", {"Mikrofon 'Mikro A' nicht da - nehme den Standard"}},
      {std::string(), std::string(), false, "default", "default", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mic_name.value_or("(none)"));
    default_devices(cfg(1, 24000, SampleFormat::I16), cfg(1, 24000, SampleFormat::I16));
    auto unnamed = std::make_shared<fake::Device>("Mikro B", cfg(1, 24000, SampleFormat::I16));
    unnamed->name_fails = true;  // skipped, even though its name would match
    std::map<std::string, std::shared_ptr<fake::Device>> mics{
        {"A", std::make_shared<fake::Device>("Mikro A", cfg(1, 24000, SampleFormat::I16))},
        {"B", std::make_shared<fake::Device>("Mikro B", cfg(1, 24000, SampleFormat::I16))},
        {"default", mic}};
    std::map<std::string, std::shared_ptr<fake::Device>> spks{
        {"A", std::make_shared<fake::Device>("Boxen A", cfg(1, 24000, SampleFormat::I16))}, {"default", spk}};
    // The device with the unreadable name stands before the real "Mikro B", so a search that
    // ignored the name failure would pick it first.
    host->inputs = {mics["A"], unnamed, mics["B"]};
    host->outputs = {spks["A"]};
    host->lists_fail = c.lists_fail;
    SoundSettings s = sound(true, true);
    s.selected_microphone = c.mic_name;
    s.selected_speaker = c.spk_name;
    {
      // This case's own log, declared before the session so that it outlives the threads writing
      // to it.
      fake::LogLines lines;
      SessionAudio audio = start_session_audio(control, sink, SoundSetup{host, s, {}, lines.sink()});
      EXPECT_TRUE(mics[c.mic_used]->wait_playing());
      EXPECT_TRUE(spks[c.spk_used]->wait_playing());
      EXPECT_EQ(unnamed->streams_built(), 0);
      // Releasing the session joins both threads, so the lines read next are complete.
      audio = SessionAudio();
      std::vector<std::string> choice_lines;
      // Keeps only the lines about a missing device; the others, such as the one naming the opened
      // device, are not compared.
      for (const auto& l : lines.lines())
        if (l.find("nicht da") != std::string::npos) choice_lines.push_back(l);
      // The two sides log from their own threads in no fixed order, so both lists are sorted
      // before comparing.
      std::sort(choice_lines.begin(), choice_lines.end());
      auto expected = c.lines;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(choice_lines, expected);
    }
  }
}

TEST_F(SessionSound, ANamedDeviceThatVanishesIsLoggedAndTheSessionGoesOn) {
  default_devices(cfg(1, 24000, SampleFormat::I16), cfg(1, 24000, SampleFormat::I16));
  auto named_mic = std::make_shared<fake::Device>("USB-Mikro", cfg(1, 24000, SampleFormat::I16));
  auto named_spk = std::make_shared<fake::Device>("USB-Boxen", cfg(1, 24000, SampleFormat::I16));
  host->inputs = {named_mic};
  host->outputs = {named_spk};
  SoundSettings s = sound(true, true);
  s.selected_microphone = "USB-Mikro";
  s.selected_speaker = "USB-Boxen";
  SessionAudio audio = start_session_audio(control, sink, setup(s));
  ASSERT_TRUE(named_mic->wait_playing());
  ASSERT_TRUE(named_spk->wait_playing());

  // Losing a device after the start is handled differently from not finding it at the start: the
  // side is logged and stops, and the default device is not opened in its place.
  named_mic->vanish();
  EXPECT_TRUE(log.wait_for_line("Mikrofon-Fehler: the device associated with the stream is no longer available"));
  EXPECT_FALSE(named_mic->feed(std::vector<std::int16_t>(480, 1)));  // paused, nothing re-opened
  EXPECT_TRUE(named_spk->pull<std::int16_t>(480)) << "the speaker plays on";

  named_spk->vanish();
  EXPECT_TRUE(log.wait_for_line("Lautsprecher-Fehler: the device associated with the stream is no longer available"));
  EXPECT_EQ(control->last_error.get(), "");
  EXPECT_EQ(named_mic->streams_built(), 1);
  EXPECT_EQ(mic->streams_built(), 0) << "no fallback to the default after a loss";
}

// ---- speaker ----

TEST_F(SessionSound, ReceivedPacketsPlayOnceEnoughIsQueued) {
  // The speaker runs at 24 kHz like the packets, so no rate conversion gets in the way and the
  // output can be compared sample by sample.
  default_devices(cfg(1, 24000, SampleFormat::I16), cfg(2, 24000, SampleFormat::I16));
  SessionAudio audio = start_session_audio(control, sink, setup(sound(false, true)));
  ASSERT_TRUE(spk->wait_playing());
  Samples ramp(480);
  // The ramp ends at 479 * 20 = 9580, well inside 16 bits, and its rising values show where in the
  // block playback starts.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 20);
  Bytes block = adpcm_encode(ramp);
  // The codec is lossy, so the output is compared with the decoded block and not with the ramp.
  Samples decoded = adpcm_decode(block);

  adpcm_decode_play(audio, 1, block);
  // One packet is too little to start, and the silent pull must not use any of it up: had it taken
  // 240 samples, the next pull would begin at decoded[240] instead of decoded[0].
  EXPECT_EQ(spk->pull<std::int16_t>(2 * 240, 7), std::vector<std::int16_t>(480, 0)) << "480 queued: silence";
  adpcm_decode_play(audio, 2, block);
  auto out = spk->pull<std::int16_t>(2 * 240, 7);
  ASSERT_TRUE(out);
  for (std::size_t i = 0; i < 240; ++i) {
    ASSERT_EQ((*out)[2 * i], decoded[i]) << i;
    ASSERT_EQ((*out)[2 * i + 1], decoded[i]) << "both channels";
  }
}

TEST_F(SessionSound, SilentU16SpeakerSitsAtMidScale) {
  default_devices(cfg(1, 24000, SampleFormat::I16), cfg(1, 44100, SampleFormat::U16));
  SessionAudio audio = start_session_audio(control, sink, setup(sound(false, true)));
  ASSERT_TRUE(spk->wait_playing());
  // Silence for unsigned samples is the middle of the range, 32768; zeros would be a full negative
  // swing. 441 samples are 10 ms at 44100 Hz.
  EXPECT_EQ(spk->pull<std::uint16_t>(441, 1), std::vector<std::uint16_t>(441, 32768));
}

// ---- adpcm_decode_play ----

TEST_F(SessionSound, DecodePlayCountsLevelsAndQueues) {
  // The host has no devices here, so no speaker drains the queue and its size can be checked
  // exactly.
  SessionAudio audio = start_session_audio(control, sink, setup(sound(false, true)));
  auto queued = [&] { return audio.playback()->lock()->size(); };
  Bytes loud = adpcm_encode(Samples(480, 20000));

  // A marker value that shows whether a packet touched the level.
  control->speaker_level = 55;
  // Two bytes are shorter than the header: the packet counts as received, but neither the level
  // nor the queue changes.
  adpcm_decode_play(audio, 1, Bytes{0x01, 0x02});
  EXPECT_EQ(control->packets_received, 1u);
  EXPECT_EQ(control->speaker_level, 55u);
  EXPECT_EQ(queued(), 0u);

  // A header with no sample bytes after it: counted, with nothing to queue.
  adpcm_decode_play(audio, 2, Bytes{0x00, 0x00, 0x18});
  EXPECT_EQ(control->packets_received, 2u);
  EXPECT_EQ(queued(), 0u);

  control->sound_on = false;
  // With sound off the level is still measured; only the queueing is skipped.
  adpcm_decode_play(audio, 3, loud);
  EXPECT_EQ(control->speaker_level, 100u);
  EXPECT_EQ(queued(), 0u) << "sound off: nothing queued";

  control->sound_on = true;
  {
    // The lock sits in its own block because adpcm_decode_play needs the queue below; still
    // holding it there could block the test.
    auto q = audio.playback()->lock();
    for (int i = 0; i < 11800; ++i) q->push_back(static_cast<std::int16_t>(i % 1000));
  }
  adpcm_decode_play(audio, 4, loud);
  auto q = audio.playback()->lock();
  // 11800 + 480 = 12280 samples exceed the limit of 12000, half a second at 24 kHz, so 280 go from
  // the front. The filler counts upwards, so the new front has the value 280.
  ASSERT_EQ(q->size(), 12000u);
  EXPECT_EQ(q->front(), 280) << "the oldest 280 are dropped";
  EXPECT_EQ(Samples(q->end() - 480, q->end()), adpcm_decode(loud));
}

TEST_F(SessionSound, DecodePlayOnAnEmptyHandleDoesNothing) {
  SessionAudio empty;
  adpcm_decode_play(empty, 1, adpcm_encode(Samples(480, 1)));
  EXPECT_FALSE(empty.control());
}

TEST_F(SessionSound, LongestBlockDecodesInFull) {
  SessionAudio audio = start_session_audio(control, sink, setup(sound(false, true)));
  Bytes block(4096, 0x11);
  block[2] = 0;
  adpcm_decode_play(audio, 1, block);
  // 4096 bytes less the 3-byte header leave 4093 bytes of two samples each, 8186 in all, still
  // below the queue's limit of 12000.
  EXPECT_EQ(audio.playback()->lock()->size(), 8186u);
}

// ---- lifetime ----

TEST_F(SessionSound, ReleaseStopsBothThreadsAndCountersRunOn) {
  default_devices(cfg(1, 24000, SampleFormat::I16));
  // Both sessions use the same control and devices: packet numbers start again at 1, while the
  // totals reach 1 and then 2.
  for (int session = 1; session <= 2; ++session) {
    SessionAudio audio = start_session_audio(control, sink, setup(sound(true, true)));
    ASSERT_TRUE(mic->wait_playing());
    ASSERT_TRUE(spk->wait_playing());
    ASSERT_TRUE(mic->feed(std::vector<std::int16_t>(480, 1000)));
    auto packet = next_packet();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->number, 1u) << "every session numbers from 1";
    adpcm_decode_play(audio, packet->number, packet->packet);
    audio = SessionAudio();
    // Released means joined: both streams are closed by the time the release returns.
    EXPECT_FALSE(mic->has_stream());
    EXPECT_FALSE(spk->has_stream());
    EXPECT_EQ(control->packets_sent, static_cast<std::uint64_t>(session));
    EXPECT_EQ(control->packets_received, static_cast<std::uint64_t>(session));
  }
}

// On a runtime thread the release must not wait for a sound thread that is busy (here:
// still opening its device); the join happens elsewhere once the thread is done.
TEST_F(SessionSound, ReleaseOnARuntimeThreadDoesNotWait) {
  start_runtime(2);
  default_devices(cfg(1, 24000, SampleFormat::I16));
  std::promise<void> opened, go;
  // A shared_future can be copied, so the hook can hold its own copy; a plain future would make
  // the lambda move-only.
  std::shared_future<void> go_signal = go.get_future().share();
  // Holds the microphone thread inside the opening of its device until go is set, and tells the
  // test that it has got there. A promise takes a value once, so this hook may run only once.
  mic->on_build = [&opened, go_signal] {
    opened.set_value();
    go_signal.wait();
  };
  // The posted handler takes over the only reference, so its reset() destroys the session on the
  // runtime thread.
  auto audio = std::make_shared<SessionAudio>(start_session_audio(control, sink, setup(sound(true, true))));
  // Without this wait the release could come before the microphone thread is stuck, and the test
  // would prove nothing.
  opened.get_future().wait();
  ASSERT_TRUE(spk->wait_playing());

  std::promise<void> released;
  boost::asio::post(runtime(), [&released, audio = std::move(audio)]() mutable {
    audio.reset();
    released.set_value();
  });
  auto done = released.get_future();
  EXPECT_EQ(done.wait_for(WAIT), std::future_status::ready) << "the release waited for the held thread";
  EXPECT_TRUE(spk->wait_closed()) << "the speaker thread has been stopped";

  go.set_value();
  // The handler refers to the local promise released, so the test must not return before it has
  // run, even when the timed wait above failed.
  done.wait();
  EXPECT_TRUE(wait_until([&] { return mic->streams_built() == 1; }));
  EXPECT_TRUE(mic->wait_closed()) << "the held thread ends and closes its stream once it may go on";
}

// ---- device names ----

TEST(ListMicrophones, SortedUniqueAndReadableOnly) {
  fake::Host host;
  auto named = [](const char* n) { return std::make_shared<fake::Device>(n, StreamConfig{1, 48000, SampleFormat::F32}); };
  auto broken = named("Zzz");
  broken->name_fails = true;
  host.inputs = {named("b-Mikro"), named("USB"), broken, named("b-Mikro"), named("Anschluss")};
  // Names sort by byte value, so upper case comes before lower case: "USB" before "b-Mikro". The
  // duplicate is merged and the unreadable device left out.
  EXPECT_EQ(list_microphones(host), (std::vector<std::string>{"Anschluss", "USB", "b-Mikro"}));
  host.lists_fail = true;
  EXPECT_TRUE(list_microphones(host).empty());
}

// ---- loop test ----

TEST_F(SessionSound, LoopTestKeepsItsMicrophoneOnAndReportsTheSpeakersFailure) {
  default_devices(cfg(1, 24000, SampleFormat::I16));
  host->default_output = nullptr;
  std::atomic<bool> done{false};
  // Feeds 240 samples every 10 ms, about real time at 24 kHz, for as long as the test runs. The
  // result of feed() is ignored because the microphone may not be open yet or may already be
  // closed.
  std::thread feeder([&] {
    Samples tone(240);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.3));
    while (!done) {
      mic->feed(tone);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The settings switch both sides off, yet packets are expected: the loop test turns the
  // microphone on itself.
  std::string report = audio_loop_test(1, setup(sound(false, false)));
  // The feeder is stopped and joined before the first ASSERT, because returning early with a
  // joinable std::thread would end the whole process.
  done = true;
  feeder.join();
  std::smatch m;
  // Groups: 1 packets sent, 2 packets per second, 3 packets played back, 4 bit rate, 5 level out,
  // 6 level in. The missing speaker has to show up as the last line.
  ASSERT_TRUE(std::regex_match(report, m,
                               std::regex(R"(Pakete gesendet (\d+) \((\d+\.\d)/s, erwartet 50\.0/s\), zurueckgespielt )"
                                          R"((\d+), Bitrate (\d+) kbit/s, Pegel raus (\d+) / rein (\d+)\n)"
                                          R"(PROBLEM: Lautsprecher: kein Wiedergabegeraet)")))
      << report;
  EXPECT_GT(std::stoul(m[1]), 0u) << "the microphone stays on for the test";
  EXPECT_GT(std::stoul(m[3]), 0u);
  // Each packet played back was sent first, so this count can lag behind but not lead.
  EXPECT_LE(std::stoul(m[3]), std::stoul(m[1]));
  EXPECT_GT(std::stoul(m[5]), 0u);
  EXPECT_GT(std::stoul(m[6]), 0u);
}

}  // namespace
}  // namespace qx
