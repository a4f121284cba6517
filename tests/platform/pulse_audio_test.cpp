// The audio device layer against a real sound server (scripts/testenv: null sinks "spk"
// and "spk2", default source "spk.monitor"). Devices are added and removed with pactl.
#include "platform/pulse_audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "support/pactl.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using qx::testing::pactl;

// A module loaded for one test and unloaded at its end (unless the test did it).
class Module {
 public:
  // pactl prints the new module's index on its first line, and the text before the newline is kept
  // for the later unload. With "23\n" index_ becomes "23". When pactl fails, index_ stays empty
  // and loaded() is false, so tests assert loaded() before they rely on the device.
  explicit Module(std::vector<std::string> args) {
    args.insert(args.begin(), "load-module");
    if (auto out = pactl(args)) index_ = out->substr(0, out->find('\n'));
  }
  ~Module() { unload(); }
  bool loaded() const { return !index_.empty(); }
  // Clearing index_ makes a second call do nothing, so a test can remove its device midway and the
  // destructor does not send the same index to the server again.
  void unload() {
    if (!index_.empty()) pactl({"unload-module", index_});
    index_.clear();
  }

 private:
  std::string index_;
};

// A failed list gives the same empty vector as a list without devices, and a device whose name
// cannot be read shows up as "?" instead of being dropped.
std::vector<std::string> names(const Result<AudioDeviceList>& list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& d : *list) out.push_back(d->name().value_or("?"));
  return out;
}

// Returns null both for a failed list and for a missing name, so callers assert the pointer first.
// The name compared is the description given in the module arguments ("QxWeg"), not the sink_name.
std::shared_ptr<AudioDevice> by_name(const Result<AudioDeviceList>& list, const std::string& name) {
  if (!list) return nullptr;
  for (const auto& d : *list)
    if (d->name().value_or("") == name) return d;
  return nullptr;
}

// Counts callbacks and keeps the stream errors.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> errors;
  // Incremented inside stream callbacks and polled by the test thread without the mutex, hence
  // atomic.
  std::atomic<std::uint64_t> callbacks{0};

  // The returned callback holds a pointer to this Watch, so the Watch has to outlive the stream.
  // The tests declare it before the stream, which makes it the later one to be destroyed.
  StreamErrorCallback on_error() {
    return [this](const std::string& e) {
      {
        std::lock_guard lock(mutex);
        errors.push_back(e);
      }
      // Notified after the lock is released, so the woken waiter can take the mutex at once.
      changed.notify_all();
    };
  }
  // The predicate looks at the stored errors, so an error that arrived before this call counts too
  // and returns true immediately. False means the timeout passed without one.
  bool wait_error(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return !errors.empty(); });
  }
  // Waits for that many callbacks beyond the count at the time of the call: with 7 counted and
  // more = 10 the target is 17. This shows that a stream is still running, not merely that it once
  // ran. Gives up after five seconds.
  bool wait_callbacks(std::uint64_t more) {
    auto target = callbacks.load() + more;
    auto deadline = Clock::now() + 5s;
    while (callbacks.load() < target) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// The host is created with the fixture object, before SetUp decides whether to skip. A skip in
// SetUp keeps the test body from running.
class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server (PULSE_SERVER unset): run under scripts/testenv";
  }
  std::shared_ptr<AudioHost> host = pulse_audio_host();
};

// A plain TEST with a suite name of its own: it needs no sound server, so the fixture's skip must
// not apply to it.
TEST(PulseAudioNoServer, ReportsNoDevices) {
  const char* old = std::getenv("PULSE_SERVER");
  // Copied because the pointer from getenv may no longer be valid after setenv changes the
  // variable.
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/qx-pulse/native", 1);
  auto host = pulse_audio_host();
  auto inputs = host->input_devices();
  auto outputs = host->output_devices();
  // An unreachable server counts as a machine without devices: the lists succeed and are empty,
  // while the defaults are null.
  EXPECT_TRUE(inputs && inputs->empty());
  EXPECT_TRUE(outputs && outputs->empty());
  EXPECT_FALSE(host->default_input_device());
  EXPECT_FALSE(host->default_output_device());
  // The environment belongs to the whole process, and the fixture's tests read this variable too.
  // Unset and empty are different states, so a variable that was missing is removed again.
  if (old) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

TEST_F(PulseAudio, ListsDevicesWithoutMonitorsAndTheDefaults) {
  // A remapped source is not itself a monitor although it reads from one, so it gives the server a
  // microphone that the input list has to show.
  Module mic({"module-remap-source", "master=spk2.monitor", "source_name=qxmic",
              "source_properties=device.description=QxMikro"});
  ASSERT_TRUE(mic.loaded());
  auto outputs = names(host->output_devices());
  // Both null sinks carry the same description, so the name alone does not tell them apart and the
  // test counts two.
  EXPECT_EQ(std::count(outputs.begin(), outputs.end(), "Null Output"), 2) << ::testing::PrintToString(outputs);
  auto inputs = names(host->input_devices());
  EXPECT_EQ(inputs, std::vector<std::string>{"QxMikro"}) << "monitors are no microphones";

  auto in = host->default_input_device();
  auto out = host->default_output_device();
  ASSERT_TRUE(in);
  ASSERT_TRUE(out);
  // The default source is a monitor. It is left out of the input list above but must still be
  // reachable as the default input.
  EXPECT_EQ(in->name().value_or(""), "Monitor of Null Output");
  EXPECT_EQ(out->name().value_or(""), "Null Output");
  for (const auto& config : {in->default_input_config(), out->default_output_config()}) {
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->format, SampleFormat::F32);
    // The null sink runs at the server's default rate or at its alternate one, whichever the
    // last stream on the shared sound server chose.
    EXPECT_TRUE(config->sample_rate == 44100u || config->sample_rate == 48000u) << config->sample_rate;
    EXPECT_EQ(config->channels, 2u);
  }
  // Asking a device for the config of the other direction gives a fixed error text, not a config.
  EXPECT_EQ(out->default_input_config().error(), AUDIO_STREAM_TYPE_UNSUPPORTED);
  EXPECT_EQ(in->default_output_config().error(), AUDIO_STREAM_TYPE_UNSUPPORTED);
}

TEST_F(PulseAudio, ConfigOfADeviceThatHasGone) {
  Module sink({"module-null-sink", "sink_name=qxgone", "sink_properties=device.description=QxWeg"});
  ASSERT_TRUE(sink.loaded());
  auto device = by_name(host->output_devices(), "QxWeg");
  ASSERT_TRUE(device);
  // The device object outlives its sink. The config is asked for only afterwards, so the answer
  // has to reflect the server's present state and not what was known when the list was read.
  sink.unload();
  auto config = device->default_output_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), AUDIO_DEVICE_GONE);
}

// Streams on devices taken by name are bound to them: removing the device is reported
// with the layer's text, for both directions.
TEST_F(PulseAudio, NamedStreamsReportTheirLostDevice) {
  for (bool input : {false, true}) {
    SCOPED_TRACE(input ? "input" : "output");
    // The sink is loaded first because the source names its monitor as master. Destruction runs in
    // reverse order, so the source is released before the sink.
    Module sink({"module-null-sink", "sink_name=qxbound", "sink_properties=device.description=QxBoxen"});
    Module source({"module-remap-source", "master=qxbound.monitor", "source_name=qxboundmic",
                   "source_properties=device.description=QxMikro"});
    ASSERT_TRUE(sink.loaded() && source.loaded());
    auto device = input ? by_name(host->input_devices(), "QxMikro") : by_name(host->output_devices(), "QxBoxen");
    ASSERT_TRUE(device);
    auto config = input ? device->default_input_config() : device->default_output_config();
    ASSERT_TRUE(config);
    Watch watch;
    auto stream = input ? device->build_input_stream(
                              *config, [&](const InputBuffer&) { ++watch.callbacks; }, watch.on_error())
                        : device->build_output_stream(
                              *config,
                              [&](const OutputBuffer& out) {
                                std::fill(out.as<float>().begin(), out.as<float>().end(), 0.0f);
                                ++watch.callbacks;
                              },
                              watch.on_error());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    // Waiting for three callbacks makes sure the stream is really running before its device is
    // taken away, so the error is that of a lost device and not of a failed start.
    ASSERT_TRUE(watch.wait_callbacks(3));
    // The input stream hangs on the remapped source, so that goes first. For output, removing the
    // sink is enough.
    if (input) source.unload();
    sink.unload();
    ASSERT_TRUE(watch.wait_error(5000ms));
    // The error callback may run at the same time, so the vector is read under its mutex.
    // Comparing the whole vector also demands a single report, even in the input case where two
    // modules are removed.
    std::lock_guard lock(watch.mutex);
    EXPECT_EQ(watch.errors, std::vector<std::string>{std::string(AUDIO_STREAM_DEVICE_LOST)});
  }
}

// A stream on the default device is moved by the server when its device goes; no report.
TEST_F(PulseAudio, DefaultStreamFollowsTheServerSilently) {
  Module sink({"module-null-sink", "sink_name=qxdefault", "sink_properties=device.description=QxStandard"});
  ASSERT_TRUE(sink.loaded());
  // The default has to be changed before the host is asked for its default device. The name check
  // below confirms that the stream will play on the sink that is about to go.
  ASSERT_TRUE(pactl({"set-default-sink", "qxdefault"}));
  auto device = host->default_output_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name().value_or(""), "QxStandard");
  auto config = device->default_output_config();
  ASSERT_TRUE(config);
  Watch watch;
  auto stream = device->build_output_stream(
      *config,
      [&](const OutputBuffer& out) {
        std::fill(out.as<float>().begin(), out.as<float>().end(), 0.0f);
        ++watch.callbacks;
      },
      watch.on_error());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(watch.wait_callbacks(3));
  sink.unload();
  // Puts the shared server's default back for the tests that follow, which expect "spk" and its
  // monitor to form a loop.
  pactl({"set-default-sink", "spk"});
  EXPECT_TRUE(watch.wait_callbacks(10)) << "the stream plays on elsewhere";
  // Here the timeout is the expected outcome, so a passing run spends the full 300 ms in this
  // wait.
  EXPECT_FALSE(watch.wait_error(300ms));
}

TEST_F(PulseAudio, StreamsOnAMissingNamedDeviceFailToBuild) {
  Module sink({"module-null-sink", "sink_name=qxshort", "sink_properties=device.description=QxKurz"});
  ASSERT_TRUE(sink.loaded());
  auto device = by_name(host->output_devices(), "QxKurz");
  ASSERT_TRUE(device);
  auto config = device->default_output_config();
  ASSERT_TRUE(config);
  // The config is read while the sink exists and the stream is built after it has gone, so the
  // failure comes from building the stream and not from the config query.
  sink.unload();
  auto stream = device->build_output_stream(*config, [](const OutputBuffer&) {}, nullptr);
  ASSERT_FALSE(stream);
  EXPECT_FALSE(stream.error().empty());
}

// Samples written in each format the session uses come back unchanged on the monitor,
// read in the same format (stereo at the server's rate: no resampling on the way).
TEST_F(PulseAudio, FormatsTheSessionUsesSurviveTheLoop) {
  auto out = host->default_output_device();
  auto in = host->default_input_device();
  ASSERT_TRUE(out && in);
  struct Case {
    SampleFormat format;
    double value;  // written into every sample
  };
  // The values lie away from silence, which is 0 for F32 and I16 and 32768 for U16, so an idle
  // monitor cannot match. 40000 also does not fit into I16, nor -8000 into U16.
  const Case cases[] = {{SampleFormat::F32, 0.25}, {SampleFormat::I16, -8000}, {SampleFormat::U16, 40000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(format_sample_format(c.format)));
    const StreamConfig config{2, 44100, c.format};
    std::atomic<bool> seen{false};
    std::atomic<bool> right_shape{true};
    auto capture = in->build_input_stream(
        config,
        [&](const InputBuffer& buf) {
          // samples counts the values of both channels together, so a stereo buffer made of whole
          // frames has an even number.
          if (buf.format != c.format || buf.samples % 2 != 0) right_shape = false;
          // The tolerance is far below one integer step, so I16 and U16 must match exactly.
          // Calling it for all three types relies on as<T>() giving an empty span when T is not
          // the buffer's format; the playback callback's three loops rely on the same.
          auto match = [&](auto span) {
            for (auto v : span)
              if (std::fabs(static_cast<double>(v) - c.value) < 1e-4) seen = true;
          };
          match(buf.as<float>());
          match(buf.as<std::int16_t>());
          match(buf.as<std::uint16_t>());
        },
        nullptr);
    ASSERT_TRUE(capture) << capture.error();
    auto playback = out->build_output_stream(
        config,
        [&](const OutputBuffer& buf) {
          for (auto& v : buf.as<float>()) v = static_cast<float>(c.value);
          for (auto& v : buf.as<std::int16_t>()) v = static_cast<std::int16_t>(c.value);
          for (auto& v : buf.as<std::uint16_t>()) v = static_cast<std::uint16_t>(c.value);
        },
        nullptr);
    ASSERT_TRUE(playback) << playback.error();
    // Capture starts first, so it is already listening when the playback's samples reach the
    // monitor.
    ASSERT_TRUE((*capture)->play());
    ASSERT_TRUE((*playback)->play());
    auto deadline = Clock::now() + 5s;
    while (!seen && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(right_shape);
  }
  // A format outside the three above is refused when the stream is built, not later at play().
  auto refused = out->build_output_stream(StreamConfig{2, 48000, SampleFormat::F64}, [](const OutputBuffer&) {}, nullptr);
  EXPECT_FALSE(refused);
}

// The period a stream asks for is what its callbacks carry: a capture callback delivers that
// much, a playback callback is asked for that much (the server's answers, counted after the
// first callbacks that fill the buffer). Without one, the layer's 10 ms.
TEST_F(PulseAudio, TheRequestedPeriodIsWhatTheCallbacksCarry) {
  auto out = host->default_output_device();
  auto in = host->default_input_device();
  ASSERT_TRUE(out && in);
  struct Case {
    std::uint32_t period_ms;
    std::size_t samples;  // per callback at 48 kHz mono
  };
  // At 48 kHz mono a millisecond is 48 samples, so 20 ms gives 960 and 10 ms gives 480. A period
  // of 0 means none was asked for.
  const Case cases[] = {{0, 480}, {20, 960}, {10, 480}};
  // The most common size among the callbacks after the first few.
  auto usual = [](const std::vector<std::size_t>& sizes) {
    std::map<std::size_t, int> counts;
    // The first four sizes are skipped. With four or fewer entries nothing is counted and the
    // result is 0, which matches no case.
    for (std::size_t i = 4; i < sizes.size(); ++i) ++counts[sizes[i]];
    std::size_t best = 0;
    int most = 0;
    // The map runs from small to large and only a higher count replaces the best, so the smaller
    // size wins a tie: 18 times 480 and 18 times 960 gives 480.
    for (auto [size, n] : counts)
      if (n > most) std::tie(best, most) = std::tie(size, n);
    return best;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period_ms);
    const StreamConfig config{1, 48000, SampleFormat::F32, c.period_ms};
    std::mutex mutex;
    std::vector<std::size_t> captured, requested;  // guarded by mutex
    // Capture and playback run one after the other, and the pointer tells which direction this
    // round measures.
    for (auto* sizes : {&captured, &requested}) {
      auto collect = [&mutex, sizes](std::size_t n) {
        std::lock_guard lock(mutex);
        // Stops at 40 entries so that the vector does not grow while the stream runs on. After the
        // four skipped ones, 36 are left to count.
        if (sizes->size() < 40) sizes->push_back(n);
      };
      std::unique_ptr<AudioStream> stream;
      if (sizes == &captured) {
        auto built = in->build_input_stream(config, [collect](const InputBuffer& b) { collect(b.samples); }, nullptr);
        ASSERT_TRUE(built) << built.error();
        // Moved out of the result so that the stream outlives this block.
        stream = std::move(*built);
      } else {
        auto built = out->build_output_stream(
            config,
            [collect](const OutputBuffer& b) {
              std::fill(b.as<float>().begin(), b.as<float>().end(), 0.0f);
              collect(b.samples);
            },
            nullptr);
        ASSERT_TRUE(built) << built.error();
        stream = std::move(*built);
      }
      ASSERT_TRUE(stream->play());
      const auto deadline = Clock::now() + 10s;
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (sizes->size() >= 40) break;
        }
        ASSERT_LT(Clock::now(), deadline) << "too few callbacks";
        std::this_thread::sleep_for(5ms);
      }
      // The stream is ended before the mutex is taken, so a callback waiting in collect can still
      // finish while the stream is torn down.
      stream.reset();
      std::lock_guard lock(mutex);
      EXPECT_EQ(usual(*sizes), c.samples) << (sizes == &captured ? "capture " : "playback ")
                                         << ::testing::PrintToString(*sizes);
    }
  }
}

// A click played into the default sink comes back on its monitor (the default source).
// Prints the delay through the layer: playback buffer plus capture fragment.
TEST_F(PulseAudio, ClickThroughTheMonitorLoop) {
  auto out = host->default_output_device();
  auto in = host->default_input_device();
  ASSERT_TRUE(out && in);
  StreamConfig config{1, 48000, SampleFormat::F32};

  // Zero means "not yet" for both times. The two callbacks use them to pass the click along:
  // playback sets the first once, and capture starts listening only after that.
  std::atomic<std::int64_t> click_written_ns{0};
  std::atomic<std::int64_t> click_heard_ns{0};
  std::atomic<int> output_calls{0};
  std::atomic<std::uint64_t> captured{0};
  auto now_ns = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); };

  auto capture = in->build_input_stream(
      config,
      [&](const InputBuffer& buf) {
        captured += buf.samples;
        // Sound from before the click is ignored, and once the click has been heard its time is
        // not overwritten by later buffers.
        if (click_written_ns == 0 || click_heard_ns != 0) return;
        for (float s : buf.as<float>()) {
          // The threshold lies well under the click's 0.9 and above the silence played around it.
          if (std::fabs(s) > 0.25f) {
            click_heard_ns = now_ns();
            break;
          }
        }
      },
      nullptr);
  ASSERT_TRUE(capture) << capture.error();
  auto playback = out->build_output_stream(
      config,
      [&](const OutputBuffer& buf) {
        auto span = buf.as<float>();
        std::fill(span.begin(), span.end(), 0.0f);
        // After half a second of silence one callback carries a 5 ms click at its start.
        if (++output_calls > 0 && click_written_ns == 0 && captured > 24000) {
          // 240 samples are 5 ms at 48 kHz, cut to the buffer if that is shorter. The half second
          // is measured in captured samples (24000), so the click waits until capture is known to
          // deliver.
          std::fill_n(span.begin(), std::min<std::size_t>(span.size(), 240), 0.9f);
          click_written_ns = now_ns();
        }
      },
      nullptr);
  ASSERT_TRUE(playback) << playback.error();
  ASSERT_TRUE((*capture)->play());
  ASSERT_TRUE((*playback)->play());

  auto deadline = Clock::now() + 5s;
  while (click_heard_ns == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_NE(click_heard_ns.load(), 0) << "the click never came back";
  double delay_ms = static_cast<double>(click_heard_ns - click_written_ns) / 1e6;
  std::printf("[ figure ] click from the playback callback to the capture callback: %.1f ms\n", delay_ms);
  RecordProperty("loop_delay_ms", std::to_string(delay_ms));
  // Only the sign is checked. The delay depends on the machine and the server, so the figure is
  // printed and recorded instead of being held to a limit.
  EXPECT_GT(delay_ms, 0.0);
}

}  // namespace
}  // namespace qx
