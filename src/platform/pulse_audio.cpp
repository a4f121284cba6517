/*
 * Finds PulseAudio sinks and sources and runs record and playback streams on them. Device lookups
 * open a connection for their own duration, while each stream keeps one for its life. The calling
 * thread takes the main loop's lock, issues a request and waits; callbacks on the loop's thread
 * store the result and signal the waiter. Streams are created corked and play uncorks them; the
 * user's audio callbacks then run on the loop's thread, so they must not call back into play or
 * destroy the stream.
 */
#include "platform/pulse_audio.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>
#include <utility>

namespace qx {

namespace {

constexpr pa_usec_t CONNECT_TIMEOUT = 3 * PA_USEC_PER_SEC;
// Without a requested period: capture delivers about every 10 ms, playback asks for 10 ms.
constexpr pa_usec_t DEFAULT_PERIOD = 10 * PA_USEC_PER_MSEC;
// Caps a requested period: 250 ms is treated as 100 ms, which gives playback a target of 20 + 2 *
// 100 = 220 ms.
constexpr pa_usec_t LONGEST_PERIOD = 100 * PA_USEC_PER_MSEC;
// Playback holds the device's part plus two requests: the server gives about half of what is
// left after two requests to the device (with the default period: 40 ms, of which 10 ms on the
// device). A target of less than two requests would leave the device nothing and make it run
// in tiny blocks.
constexpr pa_usec_t PLAYBACK_DEVICE_PART = 20 * PA_USEC_PER_MSEC;
constexpr const char* CLIENT_NAME = "Quorvantel";
constexpr std::string_view STREAM_CONFIG_UNSUPPORTED = "The requested stream configuration is not supported by the device.";

// The main loop's lock for one scope (not on the loop's own thread).
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Wakes the threads inside pa_threaded_mainloop_wait. The 0 means the loop's thread does not pause
// until a waiter has taken note, so a waiter has to look at its condition again after each
// wake-up.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// A threaded main loop with one context connected to the server.
class PulseConnection {
 public:
  static Result<std::unique_ptr<PulseConnection>> open() {
    std::unique_ptr<PulseConnection> c(new PulseConnection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return fail(audio_backend_error("pa_threaded_mainloop_new"));
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), CLIENT_NAME);
    if (!c->context_) return fail(audio_backend_error("pa_context_new"));
    // Set before connecting so that no state change goes by without a signal. It also ends later
    // waits: when the connection dies, the signal lets wait() see that its operation was
    // cancelled.
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, c->loop_);
    // NOAUTOSPAWN: with no server running the connection fails instead of launching one. The
    // loop's thread does not run yet, so the context can be used without the lock up to this
    // point.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(audio_backend_error(pa_strerror(pa_context_errno(c->context_))));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return fail(audio_backend_error("pa_threaded_mainloop_start"));
    c->started_ = true;

    // Declared after `c`, so on a failed return the lock is released before the connection is
    // destroyed; its destructor stops the loop, which must not happen under the lock.
    LoopLock lock(c->loop_);
    auto on_timeout = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
      auto* conn = static_cast<PulseConnection*>(self);
      conn->timed_out_ = true;
      signal_loop(conn->loop_);
    };
    // pa_threaded_mainloop_wait has no time limit of its own. The timer sets a flag and signals,
    // so a server that accepts the connection but never answers ends the loop below after 3
    // seconds.
    pa_time_event* timer = pa_context_rttime_new(c->context_, pa_rtclock_now() + CONNECT_TIMEOUT, on_timeout, c.get());
    std::string error;
    for (;;) {
      // The state is looked at before the first wait, as the context may have become ready between
      // the start of the thread and taking the lock. Ready also wins over a timeout that fires at
      // the same moment.
      pa_context_state_t state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error = audio_backend_error(pa_strerror(pa_context_errno(c->context_)));
        break;
      }
      if (c->timed_out_) {
        error = audio_backend_error("Zeitueberschreitung beim Verbinden");
        break;
      }
      pa_threaded_mainloop_wait(c->loop_);
    }
    // Freed under the lock on success as well as on failure; left alive, the timer would still
    // fire on the loop's thread later.
    if (timer) pa_threaded_mainloop_get_api(c->loop_)->time_free(timer);
    if (!error.empty()) return fail(std::move(error));
    return c;
  }

  ~PulseConnection() {
    if (context_) {
      // The lock is needed only once the loop's thread runs. After a failure in open() before
      // that, this also cleans up a half-built connection, with whichever of the two pointers was
      // set.
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      // Outside the lock: stopping joins the loop's thread, which needs the lock to finish its
      // turn.
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }
  bool context_good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

  // With the loop locked: waits until the operation has run; false when there was none.
  bool wait(pa_operation* op) {
    // The PulseAudio calls return a null operation when they could not send the request; the
    // reason is then in the context's error code.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    // An operation also stops running when it is cancelled, for example by a lost connection. Only
    // DONE means that the reply came. The reference is given up here, so `op` must not be used
    // afterwards.
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

 private:
  PulseConnection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool timed_out_ = false;  // guarded by the loop's lock
};

enum class Kind { Sink, Source };

struct DeviceInfo {
  std::string name;  // the server's name, e.g. "spk"
  std::string description;
  bool monitor = false;
  pa_sample_spec spec{};
};

// Serves pa_sink_info and pa_source_info, which share these field names. The strings belong to the
// library and last only for the callback, so they are copied; `monitor` is left for collect, as
// only sources have that field.
template <class Info>
DeviceInfo to_device_info(const Info& i) {
  DeviceInfo d;
  d.name = i.name ? i.name : "";
  d.description = i.description ? i.description : "";
  d.spec = i.sample_spec;
  return d;
}

// Lives on the stack of the querying function while the loop's thread fills it. That function
// waits for the operation to end before it reads the result or returns, so the pointer handed to
// the callback stays valid.
struct ListQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<DeviceInfo> devices;
  bool failed = false;
};

// Runs once per device with eol 0, then once more with a nonzero eol and no device: positive at
// the end of the list, negative on an error. Only that last call signals, as the waiter has no use
// for a partial list.
template <class Info>
void collect(const Info* info, int eol, void* userdata) {
  auto* q = static_cast<ListQuery*>(userdata);
  if (eol != 0) {
    if (eol < 0) q->failed = true;
    signal_loop(q->loop);
    return;
  }
  if (!info) return;
  DeviceInfo d = to_device_info(*info);
  if constexpr (std::is_same_v<Info, pa_source_info>) d.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  q->devices.push_back(std::move(d));
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* q) { collect(i, eol, q); }
void on_source(pa_context*, const pa_source_info* i, int eol, void* q) { collect(i, eol, q); }

// All sinks or sources, in the server's order.
Result<std::vector<DeviceInfo>> list_devices(PulseConnection& conn, Kind kind) {
  ListQuery q;
  q.loop = conn.loop();
  LoopLock lock(conn.loop());
  pa_operation* op = kind == Kind::Sink ? pa_context_get_sink_info_list(conn.context(), on_sink, &q)
                                        : pa_context_get_source_info_list(conn.context(), on_source, &q);
  if (!conn.wait(op) || q.failed) return fail(audio_backend_error(conn.error_text()));
  return std::move(q.devices);
}

// One sink or source by its server name; none when it does not exist.
Result<std::optional<DeviceInfo>> find_device(PulseConnection& conn, Kind kind, const std::string& name) {
  ListQuery q;
  q.loop = conn.loop();
  LoopLock lock(conn.loop());
  pa_operation* op = kind == Kind::Sink ? pa_context_get_sink_info_by_name(conn.context(), name.c_str(), on_sink, &q)
                                        : pa_context_get_source_info_by_name(conn.context(), name.c_str(), on_source, &q);
  if (!conn.wait(op)) return fail(audio_backend_error(conn.error_text()));
  // An unknown name arrives as a negative eol, the same as other errors. The state of the
  // connection tells them apart: still good means that there is no such device, otherwise the
  // query itself failed.
  if (q.failed || q.devices.empty()) {
    if (!conn.context_good()) return fail(audio_backend_error(conn.error_text()));
    return std::optional<DeviceInfo>();
  }
  return std::optional<DeviceInfo>(std::move(q.devices.front()));
}

// The server's default sink or source name; empty when none.
Result<std::string> default_device_name(PulseConnection& conn, Kind kind) {
  struct Query {
    pa_threaded_mainloop* loop;
    Kind kind;
    std::string name;
  } q{conn.loop(), kind, {}};
  LoopLock lock(conn.loop());
  auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    // A null info leaves the name empty, which callers treat like a server without a default
    // device.
    if (info) {
      const char* n = q->kind == Kind::Sink ? info->default_sink_name : info->default_source_name;
      q->name = n ? n : "";
    }
    signal_loop(q->loop);
  };
  if (!conn.wait(pa_context_get_server_info(conn.context(), on_info, &q)))
    return fail(audio_backend_error(conn.error_text()));
  return std::move(q.name);
}

// The NE formats are in the machine's own byte order, so samples pass to and from the callbacks
// without swapping. A format without a match here makes PulseStream::open refuse the
// configuration.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::U16: return PA_SAMPLE_S16NE;  // converted by flipping the sign bit
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// One record or playback stream with a connection of its own.
class PulseStream final : public AudioStream {
 public:
  // PulseDevice fills this by position, so a change in the order of the members has to be repeated
  // in build_input_stream and build_output_stream.
  struct Options {
    Kind kind;           // Source: record; Sink: playback
    std::string device;  // server name; empty: the server's default (followed)
    bool bound = false;  // DONT_MOVE; vanishing is reported as lost
    StreamConfig config;
    InputCallback input;
    OutputCallback output;
    StreamErrorCallback error;
  };

  static Result<std::unique_ptr<AudioStream>> open(Options options) {
    auto format = pulse_format(options.config.format);
    pa_sample_spec spec{};
    spec.rate = options.config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(options.config.channels);
    // Checks the count in the configuration, not the narrowed copy in `spec`: the cast to 8 bits
    // would turn 258 channels into a valid-looking 2.
    if (!format || options.config.channels > PA_CHANNELS_MAX || options.config.channels == 0)
      return fail(std::string(STREAM_CONFIG_UNSUPPORTED));
    spec.format = *format;
    if (!pa_sample_spec_valid(&spec)) return fail(std::string(STREAM_CONFIG_UNSUPPORTED));

    auto conn = PulseConnection::open();
    if (!conn) return fail(conn.error());
    std::unique_ptr<PulseStream> s(new PulseStream(std::move(options), std::move(*conn), spec));
    if (auto ok = s->connect(); !ok) return fail(ok.error());
    return std::unique_ptr<AudioStream>(std::move(s));
  }

  // Uncorks the stream and waits for the server's answer. It takes the loop's lock and waits on
  // the loop, so it must be called from a thread other than the loop's.
  Status play() override {
    LoopLock lock(conn_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(failure_text());
    auto on_done = [](pa_stream*, int, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); };
    if (!conn_->wait(pa_stream_cork(stream_, 0, on_done, conn_->loop()))) return fail(failure_text());
    return {};
  }

  ~PulseStream() override {
    if (stream_) {
      // With the lock held no callback is running, and once they are cleared none can start with a
      // pointer to this object. They go before the disconnect, which would otherwise report state
      // changes to a stream being destroyed.
      LoopLock lock(conn_->loop());
      pa_context_set_state_callback(conn_->context(), nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // Comes after the scope of the lock has ended, because the connection's destructor takes the
    // lock itself and then joins the loop's thread. The stream is released before it, since it
    // belongs to this connection's context.
    conn_.reset();
  }

 private:
  PulseStream(Options options, std::unique_ptr<PulseConnection> conn, pa_sample_spec spec)
      : options_(std::move(options)), conn_(std::move(conn)), spec_(spec) {}

  // Creates the stream and waits until the server has accepted it; on success it is ready but
  // still corked. On failure the destructor releases what was set up so far.
  Status connect() {
    LoopLock lock(conn_->loop());
    pa_channel_map map;
    // The extending variant also yields a map for channel counts that have no standard layout, by
    // labelling the surplus channels as auxiliary.
    pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(conn_->context(), CLIENT_NAME, &spec_, &map);
    if (!stream_) return fail(audio_backend_error(conn_->error_text()));
    // Replaces the callback that PulseConnection::open installed, so on_context_state has to
    // signal the loop as well; without that, a wait in connect or play would not notice a lost
    // connection.
    pa_context_set_state_callback(conn_->context(), on_context_state, this);
    pa_stream_set_state_callback(stream_, on_state, this);

    // ADJUST_LATENCY makes the server fit the device's own buffering to the sizes asked for below,
    // instead of adding the stream's buffer on top of it.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                (options_.bound ? PA_STREAM_DONT_MOVE : 0));
    const char* device = options_.device.empty() ? nullptr : options_.device.c_str();
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server's default. Each direction below sets just the
    // fields that apply to it.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    const pa_usec_t period = options_.config.period_ms == 0
                                 ? DEFAULT_PERIOD
                                 : std::min<pa_usec_t>(pa_usec_t{options_.config.period_ms} * PA_USEC_PER_MSEC, LONGEST_PERIOD);
    int rc = 0;
    if (options_.kind == Kind::Source) {
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(period, &spec_));
      attr.tlength = attr.minreq = static_cast<std::uint32_t>(-1);
      pa_stream_set_read_callback(stream_, on_read, this);
      rc = pa_stream_connect_record(stream_, device, &attr, flags);
    } else {
      // At 48000 Hz with two F32 channels a frame has 8 bytes. The default period of 10 ms is then
      // 480 frames or 3840 bytes per request, and the target of 20 + 2 * 10 = 40 ms is 15360
      // bytes.
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(PLAYBACK_DEVICE_PART + 2 * period, &spec_));
      attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(period, &spec_));
      attr.fragsize = static_cast<std::uint32_t>(-1);
      pa_stream_set_write_callback(stream_, on_write, this);
      rc = pa_stream_connect_playback(stream_, device, &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return fail(failure_text());
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return fail(failure_text());
      pa_threaded_mainloop_wait(conn_->loop());
    }
  }

  // The text for a stream that could not be set up or has failed.
  std::string failure_text() const {
    // NOENTITY is the server's answer for a device name it does not know. It counts as a missing
    // device only while the connection stands; otherwise the connection's own error is the one to
    // show.
    if (conn_->context_good() && pa_context_errno(conn_->context()) == PA_ERR_NOENTITY)
      return std::string(AUDIO_DEVICE_GONE);
    return audio_backend_error(conn_->error_text());
  }

  // Once per stream, on the loop's thread.
  void report(std::string text) {
    // A lost connection can reach both on_context_state and on_state; the flag lets the first of
    // them through and drops the rest.
    if (reported_) return;
    reported_ = true;
    if (options_.error) options_.error(text);
  }

  // Signals first, for a thread waiting in connect or play. Before the stream was ready, connect
  // returns the failure to its caller, so `ready_` keeps the error callback from reporting it a
  // second time.
  static void on_context_state(pa_context* c, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    signal_loop(s->conn_->loop());
    if (s->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
      s->report(audio_backend_error(pa_strerror(pa_context_errno(c))));
  }

  static void on_state(pa_stream* stream, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    signal_loop(s->conn_->loop());
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
      s->ready_ = true;
      return;
    }
    if (state != PA_STREAM_FAILED || !s->ready_) return;
    // The stream fails both when the connection breaks and when its device goes away. The
    // connection is checked first, so that a server that quit is not reported as a lost device.
    if (!s->conn_->context_good()) {
      s->report(audio_backend_error(s->conn_->error_text()));
    } else if (s->options_.bound) {
      s->report(std::string(AUDIO_STREAM_DEVICE_LOST));  // the device went away; the stream stays dead
    }
    // A stream on the default device is moved by the server; when it is killed all the
    // same (no device left at all), nothing is reported.
  }

  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    const std::size_t sample_bytes = sample_format_bytes(s->options_.config.format);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means that the buffer is empty, and then nothing may be dropped. Null data with
      // a nonzero size is a hole in the recording: it is not handed to the callback but still has
      // to be dropped below, or the loop would meet it again and again.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      if (data && s->options_.input) {
        InputBuffer in{s->options_.config.format, data, bytes / sample_bytes};
        // The stream carries signed samples, and flipping the top bit shifts them to unsigned:
        // -32768 becomes 0, 0 becomes 32768 and 32767 becomes 65535. The peeked memory is
        // read-only, so the result goes to `scratch_`.
        if (s->options_.config.format == SampleFormat::U16) {
          s->scratch_.resize(in.samples);
          const auto* src = static_cast<const std::int16_t*>(data);
          for (std::size_t i = 0; i < in.samples; ++i)
            s->scratch_[i] = static_cast<std::uint16_t>(static_cast<std::uint16_t>(src[i]) ^ 0x8000u);
          in.data = s->scratch_.data();
        }
        s->options_.input(in);
      }
      // Ends the life of the peeked data, so the input callback has to copy what it wants to keep.
      pa_stream_drop(stream);
    }
  }

  static void on_write(pa_stream* stream, std::size_t requested, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    const std::size_t frame_bytes = pa_frame_size(&s->spec_);
    const std::size_t sample_bytes = sample_format_bytes(s->options_.config.format);
    // The server may hand out a smaller block than requested, so blocks are filled until less than
    // one frame is left to write.
    while (requested >= frame_bytes) {
      void* data = nullptr;
      std::size_t bytes = requested;
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) break;
      // Only whole frames may be written: with frames of 8 bytes, a block of 3845 bytes is cut to
      // 3840. When nothing remains, the block is given back with cancel, since a begun write must
      // be either written or cancelled.
      bytes -= bytes % frame_bytes;
      if (bytes == 0) {
        pa_stream_cancel_write(stream);
        break;
      }
      OutputBuffer out{s->options_.config.format, data, bytes / sample_bytes};
      if (s->options_.output) {
        // The full block is sent whatever the callback did with it, so the callback has to fill
        // all of `out.samples`.
        s->options_.output(out);
      } else {
        std::memset(data, 0, bytes);
      }
      // The reverse of the step in on_read, done in place as this memory is writable: the unsigned
      // midpoint 32768 becomes the signed 0.
      if (s->options_.config.format == SampleFormat::U16) {
        auto* p = static_cast<std::uint16_t*>(data);
        for (std::size_t i = 0; i < out.samples; ++i) p[i] = static_cast<std::uint16_t>(p[i] ^ 0x8000u);
      }
      if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
      requested -= bytes;
    }
  }

  Options options_;
  std::unique_ptr<PulseConnection> conn_;
  pa_sample_spec spec_;
  pa_stream* stream_ = nullptr;
  // Touched only on the loop's thread or under its lock.
  bool ready_ = false;
  bool reported_ = false;
  std::vector<std::uint16_t> scratch_;
};

// Keeps a copy of the device's data from the time of the lookup and no connection; each format
// query and each stream opens its own. With `follow_default_` streams are opened without a name
// and may be moved by the server, otherwise they are bound to this device.
class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(Kind kind, DeviceInfo info, bool follow_default)
      : kind_(kind), info_(std::move(info)), follow_default_(follow_default) {}

  Result<std::string> name() const override { return info_.description.empty() ? info_.name : info_.description; }

  Result<StreamConfig> default_input_config() const override {
    if (kind_ != Kind::Source) return fail(std::string(AUDIO_STREAM_TYPE_UNSUPPORTED));
    return current_config();
  }
  Result<StreamConfig> default_output_config() const override {
    if (kind_ != Kind::Sink) return fail(std::string(AUDIO_STREAM_TYPE_UNSUPPORTED));
    return current_config();
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                          StreamErrorCallback error) override {
    if (kind_ != Kind::Source) return fail(std::string(AUDIO_STREAM_TYPE_UNSUPPORTED));
    return PulseStream::open({Kind::Source, follow_default_ ? std::string() : info_.name, !follow_default_, config,
                              std::move(data), nullptr, std::move(error)});
  }
  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                           StreamErrorCallback error) override {
    if (kind_ != Kind::Sink) return fail(std::string(AUDIO_STREAM_TYPE_UNSUPPORTED));
    return PulseStream::open({Kind::Sink, follow_default_ ? std::string() : info_.name, !follow_default_, config,
                              nullptr, std::move(data), std::move(error)});
  }

 private:
  // The device's present format, read afresh: channels and rate, samples as F32.
  Result<StreamConfig> current_config() const {
    auto conn = PulseConnection::open();
    if (!conn) return fail(conn.error());
    auto found = find_device(**conn, kind_, info_.name);
    if (!found) return fail(found.error());
    if (!*found) return fail(std::string(AUDIO_DEVICE_GONE));
    const pa_sample_spec& spec = (*found)->spec;
    if (!pa_sample_spec_valid(&spec)) return fail(audio_backend_error("ungueltiges Geraeteformat"));
    // F32 is offered whatever the device itself uses, as the server converts between the stream's
    // sample format and the device's.
    return StreamConfig{spec.channels, spec.rate, SampleFormat::F32};
  }

  Kind kind_;
  DeviceInfo info_;
  bool follow_default_;
};

class PulseHost final : public AudioHost {
 public:
  Result<AudioDeviceList> input_devices() override { return devices(Kind::Source); }
  Result<AudioDeviceList> output_devices() override { return devices(Kind::Sink); }
  std::shared_ptr<AudioDevice> default_input_device() override { return default_device(Kind::Source); }
  std::shared_ptr<AudioDevice> default_output_device() override { return default_device(Kind::Sink); }

 private:
  // No server: no devices. Monitors of sinks are no microphones.
  static Result<AudioDeviceList> devices(Kind kind) {
    AudioDeviceList out;
    auto conn = PulseConnection::open();
    // An unreachable server gives an empty list, but a query that fails on an open connection is
    // returned as an error.
    if (!conn) return out;
    auto list = list_devices(**conn, kind);
    if (!list) return fail(list.error());
    for (auto& info : *list) {
      if (info.monitor) continue;
      out.push_back(std::make_shared<PulseDevice>(kind, std::move(info), false));
    }
    return out;
  }

  // Resolves the default in two steps on one connection, first its name and then its data. A null
  // result covers no server, no default and a device that vanished between the two steps.
  static std::shared_ptr<AudioDevice> default_device(Kind kind) {
    auto conn = PulseConnection::open();
    if (!conn) return nullptr;
    auto name = default_device_name(**conn, kind);
    if (!name || name->empty()) return nullptr;
    auto found = find_device(**conn, kind, *name);
    if (!found || !*found) return nullptr;
    return std::make_shared<PulseDevice>(kind, std::move(**found), true);
  }
};

}  // namespace

std::shared_ptr<AudioHost> pulse_audio_host() { return std::make_shared<PulseHost>(); }

std::shared_ptr<AudioHost> default_audio_host() {
  // Created once, on the first call, even with several threads calling. As the pointer is never
  // freed, the host can still be used by code that runs during the destruction of static objects
  // at exit.
  static const auto* host = new std::shared_ptr<AudioHost>(pulse_audio_host());  // never destroyed
  return *host;
}

}  // namespace qx
