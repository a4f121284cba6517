// qx-test-viewer: a command-line viewer for the end-to-end tests and the picture figures. It
// runs the product's viewer session against a host (device number and password, relay from
// QX_RELAY) and reports on the pictures it receives.
//
//   qx-test-viewer ID PASSWORD [options]
//     --frames N      end once N pictures were published (default 1 without --seconds)
//     --seconds S     end S seconds after the first picture
//     --timeout S     give up after S seconds (default 30, or S + 30 with --seconds)
//     --h264          allow H.264 (AllowH264 true after the session's first message)
//     --save FILE     save the newest picture at the end (and on SIGUSR1), .png or PPM
//     --log-kinds     one line per received session message: "msg KIND BYTES [details]"
//     --send SCRIPT   input messages once connected, e.g. "PointerAbs 5000 5000; Sleep 50"
//     --delay         read the drawer's stamp from each picture, print the delay distribution
// SIGTERM and SIGINT end the run with the summary. Exit status: 0 when at least one picture
// came (and the --frames target was met), 1 otherwise, 2 for a bad command line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/shared.h"
#include "main/startup.h"
#include "send_script.h"
#include "session/viewer.h"
#include "picture_file.h"
#include "stamp.h"

namespace {

using namespace qx;
using namespace qx::testtools;
using Clock = std::chrono::steady_clock;

// The signal handlers touch nothing but these flags. Printing, saving and ending the run happen in
// main's polling loop, because very little else is allowed inside a signal handler.
volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t save_signal = 0;
void on_stop(int) { stop_signal = 1; }
// Counts up instead of setting a flag, so that main can compare it with saves_done and needs no
// reset that could lose a signal. Several signals within one poll interval lead to one save.
void on_save(int) { save_signal = save_signal + 1; }

struct Options {
  std::string id;
  std::string password;
  std::optional<std::uint64_t> frames;
  std::optional<double> seconds;
  std::optional<double> timeout;
  bool h264 = false;
  std::string save;
  bool log_kinds = false;
  std::vector<ScriptStep> script;
  bool delay = false;
};

// Indexed with SessionMsg's index(), so the order must follow the alternatives of the variant. The
// assertion below compares only the number of entries; two swapped names would still compile and
// be logged for the wrong kind.
constexpr std::string_view KIND_NAMES[] = {
    "ScreenSize",    "JpegFrame",     "H264Frame",       "AllowH264",       "DeltaTiles",      "CursorPos",
    "PointerAbs",    "PointerRel",    "PointerButton",   "WheelScroll",     "KeyEvent",        "VirtualKeyEvent",
    "SpecialAction", "ClipboardText", "SetMode",         "MonitorList",     "SelectMonitor",   "ResolutionRequest",
    "ResolutionList", "FileOffer",    "FileChunk",       "FileEnd",         "FileAck",         "P2pCandidates",
    "Reserved61",    "AudioPacket",   "KeyFrameRequest", "Ping",            "Pong"};
static_assert(std::size(KIND_NAMES) == std::variant_size_v<SessionMsg>);

// The whole text must be a number above 0 and at most 86400: "5s" stops at the 's' and is refused.
// The form !(v > 0) also refuses NaN, which v <= 0 would let through.
std::optional<double> positive(const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || v > 86400) return std::nullopt;
  return v;
}

Result<Options> parse_args(int argc, char** argv) {
  if (argc < 3) return fail("usage: qx-test-viewer ID PASSWORD [--frames N] [--seconds S] [--timeout S] [--h264] "
                            "[--save FILE] [--log-kinds] [--send SCRIPT] [--delay]");
  Options o;
  o.id = argv[1];
  o.password = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option that needs a value but stands last matches none of the value branches and ends in
    // the final else, hence "unknown or incomplete" there.
    bool has_value = i + 1 < argc;
    if (a == "--h264") {
      o.h264 = true;
    } else if (a == "--log-kinds") {
      o.log_kinds = true;
    } else if (a == "--delay") {
      o.delay = true;
    } else if (a == "--frames" && has_value) {
      auto v = positive(argv[++i]);
      if (!v) return fail(fmt::format("--frames: bad count '{}'", argv[i]));
      // Fractions pass the check and are cut here, so 2.7 asks for 2 pictures.
      o.frames = static_cast<std::uint64_t>(*v);
    } else if ((a == "--seconds" || a == "--timeout") && has_value) {
      auto v = positive(argv[++i]);
      if (!v) return fail(fmt::format("{}: bad number '{}'", a, argv[i]));
      (a == "--seconds" ? o.seconds : o.timeout) = v;
    } else if (a == "--save" && has_value) {
      o.save = argv[++i];
    } else if (a == "--send" && has_value) {
      // Parsed before anything is started, so a bad step ends the program with status 2 and no
      // session.
      auto steps = parse_send_script(argv[++i]);
      if (!steps) return fail(steps.error());
      o.script = std::move(*steps);
    } else {
      return fail(fmt::format("unknown or incomplete option '{}'", a));
    }
  }
  // Filled in after the loop because the defaults depend on which options came, in whatever order.
  // No options give 1 picture and 30 s; "--seconds 10" alone leaves the picture count unset and
  // gives a timeout of 40 s.
  if (!o.frames && !o.seconds) o.frames = 1;
  if (!o.timeout) o.timeout = o.seconds ? *o.seconds + 30 : 30;
  return o;
}

// What the message tap counts on the session task.
struct TapCounters {
  // Atomic because main polls and prints these while the session may still be adding to them.
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> picture_messages{0};
  std::atomic<std::uint64_t> picture_bytes{0};
};

// The result starts with a space so that it can follow the byte count directly, and is empty for
// kinds without details. A single tile also shows its position, as in " 1920x1080 tiles=1
// at=64,128".
std::string message_details(const SessionMsg& m) {
  if (auto* j = std::get_if<msg::JpegFrame>(&m)) return fmt::format(" {}x{}", j->width, j->height);
  if (auto* d = std::get_if<msg::DeltaTiles>(&m)) {
    std::string s = fmt::format(" {}x{} tiles={}", d->width, d->height, d->tiles.size());
    if (d->tiles.size() == 1) s += fmt::format(" at={},{}", d->tiles[0].x, d->tiles[0].y);
    return s;
  }
  if (auto* h = std::get_if<msg::H264Frame>(&m)) return fmt::format(" {}x{} key={}", h->width, h->height, h->key);
  if (auto* s = std::get_if<msg::ScreenSize>(&m)) return fmt::format(" {}x{}", s->width, s->height);
  return {};
}

void install_tap(TapCounters& counters, bool log_kinds) {
  // The tap keeps a reference to the counters, so they must live as long as messages can arrive.
  set_viewer_message_tap([&counters, log_kinds](const SessionMsg& m, std::size_t size) {
    counters.messages += 1;
    bool picture = std::holds_alternative<msg::JpegFrame>(m) || std::holds_alternative<msg::DeltaTiles>(m) ||
                   std::holds_alternative<msg::H264Frame>(m);
    if (picture) {
      counters.picture_messages += 1;
      counters.picture_bytes += size;
    }
    if (log_kinds) fmt::print("msg {} {}{}\n", KIND_NAMES[m.index()], size, message_details(m));
  });
}

void save_newest(SharedState& shared, const std::string& path) {
  // Holding the shared pointer keeps this picture alive while it is written, even if a newer one
  // is published meanwhile. A failed save is only printed and leaves the exit status alone.
  std::shared_ptr<const RemoteFrame> frame = shared.remote_frame.get();
  if (!frame) {
    fmt::print("save: no picture yet\n");
    return;
  }
  if (auto saved = save_picture(path, frame->rgba, frame->width, frame->height); !saved) {
    fmt::print("save: {}\n", saved.error());
    return;
  }
  fmt::print("saved {} {}x{} seq={}\n", path, frame->width, frame->height, frame->seq);
}

// Delay samples: one per new stamp counter, taken when the picture was first seen.
struct DelayProbe {
  // Empty until the first readable stamp, so that a drawer starting at counter 0 still gets its
  // first sample.
  std::optional<std::uint32_t> last_counter;
  std::vector<std::uint64_t> samples;
  // Filled together with samples: the same index belongs to the same picture.
  std::vector<std::uint64_t> seen_at;  // monotonic ms of each sample
  std::uint64_t unreadable = 0;

  void look(SharedState& shared) {
    auto [sw, sh] = shared.remote_screen.get();
    // Taken before the lock and the decoding of the grid, so that the time these need is not added
    // to the delay.
    std::uint64_t now = monotonic_millis();
    std::optional<Stamp> stamp;
    {
      // The lock covers only the reading of the grid. The stamp is copied out, so the bookkeeping
      // below runs without it.
      auto frame = shared.remote_frame.lock();
      if (!*frame) return;
      stamp = read_stamp((*frame)->rgba.data(), (*frame)->width, (*frame)->height, sw, sh);
    }
    if (!stamp) {
      unreadable += 1;
      return;
    }
    // One drawn stamp can show up in several pictures. Only its first sighting is a delay; later
    // ones would also measure how long it stayed on the screen.
    if (last_counter == stamp->counter) return;
    last_counter = stamp->counter;
    // The stamp holds the low 40 bits of the time, so the difference is taken modulo 2^40. Drawn
    // at 2^40 - 5 and seen at 2^40 + 10, the masked clock is 10 and the result is still 15 ms.
    samples.push_back(((now & STAMP_MILLIS_MASK) - stamp->millis) & STAMP_MILLIS_MASK);
    seen_at.push_back(now);
  }

  // Takes a copy because it sorts, while report needs the samples in time order. The list must not
  // be empty.
  static std::string spread(std::vector<std::uint64_t> s) {
    std::sort(s.begin(), s.end());
    // The sample nearest to rank p * (n - 1), without interpolation. With 10 samples p50 is index
    // 5, p90 index 8 and p99 index 9.
    auto pct = [&](double p) { return s[std::min(s.size() - 1, static_cast<std::size_t>(p * (s.size() - 1) + 0.5))]; };
    return fmt::format("n={} min={} p50={} p90={} p99={} max={} ms", s.size(), s.front(), pct(0.5), pct(0.9),
                       pct(0.99), s.back());
  }

  void report() {
    if (samples.empty()) {
      fmt::print("delay: no readable stamp ({} pictures unreadable)\n", unreadable);
      return;
    }
    fmt::print("delay: {} (unreadable pictures {})\n", spread(samples), unreadable);
    // Over longer runs, the same per 10 s, to show whether the delay grows.
    if (seen_at.back() - seen_at.front() < 20000) return;
    std::size_t from = 0;
    for (std::uint64_t window = 0; from < samples.size(); ++window) {
      std::vector<std::uint64_t> part;
      // Windows are counted from the first sample, and the samples are already in time order, so
      // one pass is enough. A picture seen 12000 ms after the first lands in window 1, printed as
      // "10-20 s"; a window without samples prints nothing.
      while (from < samples.size() && seen_at[from] - seen_at.front() < (window + 1) * 10000) {
        part.push_back(samples[from++]);
      }
      if (!part.empty()) fmt::print("delay {}-{} s: {}\n", window * 10, window * 10 + 10, spread(part));
    }
  }
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// _Exit runs no destructors or exit handlers, which could pull state away from runtime threads
// that are still working. It need not flush the streams either, so that is done by hand first.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering also when stdout is a pipe, so that a test reading the output sees each line as
  // soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    return 2;
  }
  const Options opt = std::move(*parsed);
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  std::signal(SIGUSR1, on_save);
  // Writing to a closed connection or pipe then returns an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  static TapCounters counters;  // outlives the runtime threads, which are never joined
  // Installed before the session starts, since the loop below waits for the first counted message
  // before it sends anything.
  install_tap(counters, opt.log_kinds);
  StartupContext ctx = run_startup();
  SharedHandle shared = ctx.shared;

  const Clock::time_point start = Clock::now();
  TaskHandle session = start_viewer_session(shared, opt.id, opt.password);

  std::string last_status;
  bool connected = false, talked = false, target_met = false;
  int saves_done = 0;
  std::uint64_t last_seq = 0, first_seq = 0;
  std::optional<Clock::time_point> first_picture;
  std::jthread script_thread;
  DelayProbe probe;
  // A picture is timed when this loop notices it, so the poll interval goes straight into the
  // measured delay.
  const auto poll = std::chrono::milliseconds(opt.delay ? 1 : 5);
  // Stays 1 unless a branch below finds success, so each failure branch needs to set only its
  // text.
  int code = 1;
  std::string failure;

  for (;;) {
    std::this_thread::sleep_for(poll);
    const Clock::time_point now = Clock::now();

    std::string status = shared->viewer_status.get();
    if (status != last_status) {
      fmt::print("status {}\n", status);
      last_status = status;
    }
    if (!connected && shared->viewer_connected) {
      connected = true;
      fmt::print("connected after {:.0f} ms\n", seconds_between(start, now) * 1000);
    }
    // The first message from the host means the session has sent its own AllowH264 (false)
    // already; what is posted from here on comes after it.
    if (connected && !talked && counters.messages > 0) {
      talked = true;
      if (opt.h264) post_session_msg(*shared, msg::AllowH264{true});
      if (!opt.script.empty()) {
        // Runs on its own thread so that Sleep steps do not hold up the polling. It works on its
        // own copies of the shared handle and the steps.
        script_thread = std::jthread([shared, steps = opt.script](std::stop_token stop) {
          for (const auto& step : steps) {
            if (stop.stop_requested()) return;
            if (auto* pause = std::get_if<Pause>(&step)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(pause->millis));
            } else {
              post_session_msg(*shared, std::get<SessionMsg>(step));
            }
          }
          fmt::print("script sent ({} steps)\n", steps.size());
        });
      }
    }

    std::uint64_t seq = shared->frame_seq.load();
    // Several pictures may arrive between two polls. The sequence number counts them all, but the
    // probe looks only at the newest.
    if (seq != last_seq) {
      if (!first_picture) {
        first_picture = now;
        first_seq = seq;
        fmt::print("first picture after {:.0f} ms\n", seconds_between(start, now) * 1000);
      }
      last_seq = seq;
      if (opt.delay) probe.look(*shared);
    }
    if (save_signal != saves_done) {
      saves_done = save_signal;
      if (!opt.save.empty()) save_newest(*shared, opt.save);
    }

    if (stop_signal) {
      code = first_picture ? 0 : 1;
      if (!first_picture) failure = "stopped before the first picture";
      break;
    }
    if (opt.frames && seq >= *opt.frames) {
      target_met = true;
    }
    bool seconds_done = opt.seconds && first_picture && seconds_between(*first_picture, now) >= *opt.seconds;
    // With both limits given, both must be met; one that is absent counts as met. parse_args sets
    // at least one, so this cannot hold before a picture came. "--seconds 5" with the first
    // picture after 3 s ends at about 8 s.
    if ((!opt.frames || target_met) && (!opt.seconds || seconds_done)) {
      code = 0;
      break;
    }
    // Checked after the goal, so a run that reached it in the same pass still succeeds even if the
    // session has just failed.
    if (status.starts_with("Fehler")) {
      failure = status;
      break;
    }
    if (seconds_between(start, now) > *opt.timeout) {
      failure = fmt::format("timeout after {:.0f} s ({} pictures, status: {})", *opt.timeout, seq, status);
      break;
    }
  }

  const Clock::time_point end = Clock::now();
  if (script_thread.joinable()) {
    // The thread looks for the stop request between steps, so a Sleep already running is waited
    // out here.
    script_thread.request_stop();
    script_thread.join();
  }
  if (!opt.save.empty()) save_newest(*shared, opt.save);
  if (first_picture) {
    double span = seconds_between(*first_picture, end);
    // The first picture opens the time span and is therefore not counted in the rate: sequence 1
    // to 31 over 2 s gives 30 pictures and 15 fps.
    std::uint64_t pictures = last_seq - first_seq;
    SessionStats stats = shared->session_stats.get();
    fmt::print("summary: {} pictures, {:.1f} fps and {:.0f} kbit/s over {:.1f} s after the first; "
               "{} messages, {} picture messages; session stats {:.0f} fps {:.0f} kbit/s {:.0f} ms rtt\n",
               last_seq, span > 0 ? pictures / span : 0.0, span > 0 ? counters.picture_bytes * 8 / 1000.0 / span : 0.0,
               span, counters.messages.load(), counters.picture_messages.load(), stats.fps, stats.kbps,
               stats.rtt_ms);
  }
  fmt::print("Transport: {} ({} Bilder direkt per UDP)\n", shared->direct_path ? "direkt (P2P)" : "Relay",
             shared->udp_frames.load());
  if (opt.delay) probe.report();
  if (code != 0) fmt::print("FAIL: {}\n", failure.empty() ? "no picture" : failure);
  finish(code);
}
