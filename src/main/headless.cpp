/*
 * Starts and stops the host side of the process and runs the modes that work without a window. The
 * host's task and its leave record sit in one mutex-guarded place, from which stop_host_side takes
 * them exactly once, whether a signal or the end of the program calls it. The viewer modes start a
 * session and then poll the shared state until a watch object sets an exit status. The watches
 * remember what they have already reported, so one poll prints only what is new.
 */
#include "main/headless.h"
#include "main/stop_signals.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "directory/agent_state.h"
#include "platform/x11_input_repair.h"
#include "session/hostside.h"
#include "session/viewer.h"
#include "session/xfer.h"

namespace qx {

const char* const HOST_PERMISSION_NOTICE =
    "Damit dieser Mac freigegeben werden kann: Systemeinstellungen - Datenschutz & Sicherheit - "
    "Bildschirmaufnahme UND Bedienungshilfen fuer Quorvantel einschalten.";

namespace {

const char* const AUTOCONFIRM_WARNING =
    "WARNUNG: QX_AUTOCONFIRM ist gesetzt - Verbindungsanfragen werden ohne Rueckfrage angenommen";

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Tasks that live as long as the process: never released, never destroyed.
void keep_for_ever(TaskHandle task) { new TaskHandle(std::move(task)); }

std::string bool_text(bool b) { return b ? "true" : "false"; }

// 0 stands for no picture yet. The lock is held until the number has been read.
std::uint64_t picture_number(SharedState& shared) {
  auto frame = shared.remote_frame.lock();
  return *frame ? (*frame)->seq : 0;
}

// Matches only at the start of the text, so "Relay-Fehler" does not count.
bool starts_with_error(const std::string& status) { return status.rfind("Fehler", 0) == 0; }

// The viewer failed, or the time is up: one "FAIL: " line and status 1.
void fail_on_error_or_timeout(PollResult& out, const std::string& status, bool timed_out, std::string_view timeout_prefix) {
  // An error wins over the time limit, since its text says more. If neither applies, exit_status
  // stays empty and polling goes on.
  if (starts_with_error(status)) {
    out.lines.push_back(fmt::format("FAIL: {}", status));
    out.exit_status = 1;
  } else if (timed_out) {
    out.lines.push_back(fmt::format("FAIL: {}{}", timeout_prefix, status));
    out.exit_status = 1;
  }
}

// Sleeps before the first poll as well, so the earliest decision falls after about 200 ms. The
// lines of a poll are printed before its exit status is acted on, so the final verdict is not
// lost.
int poll_until_decided(const std::function<PollResult(float)>& poll) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // Whole seconds and the remainder are converted apart: 12,200,000,000 ns become 12 plus 0.2.
    float elapsed = static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
    PollResult result = poll(elapsed);
    for (const auto& line : result.lines) print_line(line);
    if (result.exit_status) return *result.exit_status;
  }
}

// The host relay session of the process, kept until stop_host_side takes it.
struct RunningHost {
  // Guards task and leave, which are set together and taken together.
  std::mutex mutex;
  TaskHandle task;
  // Null before a host is started and again once stop_host_side has taken it.
  std::shared_ptr<HostLeave> leave;
};

RunningHost& running_host() {
  static auto* host = new RunningHost;  // read by the signal watcher until the process ends
  return *host;
}

// A host killed earlier (or a power loss) may have left keys held and spare keys mapped.
void repair_display_input() {
  auto repaired = repair_x11_input();
  if (!repaired) return;  // no display here: nothing to repair
  // Nothing was held or mapped, so no line goes to the log.
  if (repaired->keys_released + repaired->buttons_released + repaired->spares_restored == 0) return;
  append_capture_log(fmt::format("Eingabe repariert: {} gehaltene Tasten und {} Maustasten losgelassen, "
                                 "{} Ersatztasten zurueckgesetzt",
                                 repaired->keys_released, repaired->buttons_released, repaired->spares_restored));
}

}  // namespace

void start_host_side(const StartupContext& ctx, const Args& args) {
  bool agent = args.has_switch("--agent").has_value();
  // The agent publishes its number and password; every other host adopts a fresh record.
  // Both threads live as long as the process.
  static std::jthread state_thread;
  // Viewer modes stop here: no input repair, no stop signals and no host session. A viewer run as
  // agent still publishes its state, but without "--agent" nothing is adopted.
  if (is_client_mode(args)) {
    if (agent) state_thread = start_state_publisher(ctx.shared);
    return;
  }
  // Done before the relay session starts, so the repair cannot release keys that a new session is
  // holding.
  repair_display_input();
  // A service manager's SIGTERM, Ctrl+C or a closed terminal: the host lets go of the
  // keyboard before the process goes.
  install_stop_signals([](int sig) {
    std::fprintf(stderr, "Signal %d: Quorvantel wird beendet\n", sig);
    stop_host_side();
  });
  HostHooks hooks;
  hooks.leave = std::make_shared<HostLeave>();
  {
    RunningHost& host = running_host();
    // Held across the start, so a stop arriving meanwhile waits until both members are stored.
    // Otherwise it could find leave null and report success while the session is just coming up.
    std::lock_guard lock(host.mutex);
    // Copied before the next line moves hooks away; both sides then share one HostLeave.
    host.leave = hooks.leave;
    host.task = start_host_relay_session(ctx.identity, ctx.shared, agent, std::move(hooks));
  }
  set_host_status(*ctx.shared, HOST_PERMISSION_NOTICE);
  state_thread = agent ? start_state_publisher(ctx.shared) : start_state_adopter(ctx.shared);
}

// Ends the host in stages: ask, cancel, then join the session's threads. With a limit of 2000 ms
// the task gets 1000 ms to leave by itself and 500 ms more after a cancel; the threads get what
// remains. True means that everything ended within its share or that there was nothing to stop.
bool stop_host_side(std::chrono::milliseconds limit) {
  TaskHandle task;
  std::shared_ptr<HostLeave> leave;
  {
    RunningHost& host = running_host();
    std::lock_guard lock(host.mutex);
    // Moved out under the lock and used after it, so the waiting below does not block others. A
    // second call finds leave null and returns at once.
    task = std::move(host.task);
    leave = std::move(host.leave);
  }
  if (!leave) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  leave->requested = true;
  // The task sees the request at its next tick; while it connects it has no session, and
  // cancelling it then loses nothing.
  bool in_time = task.join_for(limit / 2);
  if (!in_time) {
    task.cancel();
    in_time = task.join_for(limit / 4);
  }
  // The session's threads (input, encode) end within moments of their stop flag; joined on a
  // helper so that a stuck one cannot hold the process.
  std::vector<OwnedThread> threads = std::move(*leave->threads.lock());
  // Without session threads the task's result alone decides.
  if (threads.empty()) return in_time;
  // Clearing the vector destroys the thread owners, which is where the joining happens. The lambda
  // is mutable because it changes its own captured vector.
  std::packaged_task<void()> join_all([threads = std::move(threads)]() mutable { threads.clear(); });
  auto joined = join_all.get_future();
  std::thread joiner(std::move(join_all));
  // The threads get at least 500 ms, even if the task used up its share. A short limit can
  // therefore be exceeded: 1000 ms may become 500 + 250 + 500 = 1250 ms.
  const auto rest = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                   std::chrono::milliseconds(500));
  if (joined.wait_for(rest) == std::future_status::ready) {
    joiner.join();
    return in_time;
  }
  // Destroying a std::thread that is still joinable would terminate the program, so it is let go
  // first.
  joiner.detach();  // the process ends without it
  return false;
}

// Makes the address fit for output by dropping the user part, the query and the fragment, which
// may carry credentials. For example, "a:b@host/p@q?t" becomes "host/p@q". Text without "://" is
// handled the same way with an empty scheme.
std::string printable_relay_url(std::string_view url) {
  std::string_view rest = url;
  std::string scheme;
  if (auto colon = rest.find("://"); colon != std::string_view::npos) {
    scheme = std::string(rest.substr(0, colon + 3));
    rest.remove_prefix(colon + 3);
  }
  // Cut first, so that a '/' or '@' inside the query cannot mislead the search for the user part.
  if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  // user:password@ before the host (an '@' in the path is no user part)
  const auto slash = rest.find('/');
  // Only the part before the first slash is searched; without a slash that is the whole rest. The
  // last '@' counts, so a password containing '@' is removed completely.
  const auto at = rest.substr(0, slash).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return scheme + std::string(rest);
}

// Gives a line only for the statuses that mean a failed or ended connection, and nothing for
// others, such as while connecting. It only words the waiting time; the waiting itself happens in
// the relay session, so both must be changed together.
std::optional<std::string> headless_relay_trouble(std::string_view relay_url, std::string_view host_status) {
  const bool failed = host_status.starts_with("Relay-Fehler") || host_status == "Relay-Verbindung beendet";
  if (!failed) return std::nullopt;
  // The host relay session waits 3 s before the next attempt, a minute after a replacement.
  const bool replaced = host_status.find("neu registriert") != std::string_view::npos;
  return fmt::format("Keine Verbindung zum Relay {} ({}) - neuer Versuch in {}", printable_relay_url(relay_url),
                     host_status, replaced ? "einer Minute" : "3 s");
}

// Only reports; the host already runs from start_host_side. The loop has no exit, so the mode
// lasts until the process is ended.
void run_headless(const StartupContext& ctx) {
  SharedState& shared = *ctx.shared;
  print_line(fmt::format("{} headless host, relay = {}", PRODUCT_NAME, printable_relay_url(shared.relay_url)));
  print_line(fmt::format("password = {}", shared.session_password.get()));
  if (autoconfirm_from_env()) print_line(AUTOCONFIRM_WARNING);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string id = shared.own_id.get();
    if (id.empty()) {
      // Without an ID a line appears only for a known failure, and it is repeated every 2 seconds
      // for as long as that status stands.
      if (auto trouble = headless_relay_trouble(shared.relay_url, shared.host_status.get())) print_line(*trouble);
      continue;
    }
    print_line(fmt::format("ID {} | {} | {}", id, shared.host_status.get(), shared.session_line.get()));
  }
}

// The span is tested before dividing, so a tiny or zero span cannot produce an absurd rate. 30
// pictures in 1.5 s read as 20 fps, provided 1.5 s reaches kShortestRateSpan. If not, the kbit/s
// figure is withheld as well.
std::string closing_figures_text(const ClosingFigures& f) {
  std::string rates = f.pictures > 0 && f.picture_span >= kShortestRateSpan
                          ? fmt::format("{:.0f} fps, {:.0f} kbit/s", static_cast<double>(f.pictures) / f.picture_span, f.kbps)
                          : std::string("fps und kbit/s: zu kurz zum Messen");
  std::string rtt = f.rtt_answered ? fmt::format("{:.0f} ms rtt", f.rtt_ms) : std::string("rtt: noch keine Antwort");
  return rates + ", " + rtt;
}

// The count is capped at the target, so the line cannot read "12 von 10". An empty status leaves
// out the bracket.
std::string connect_timeout_text(float limit_seconds, std::uint64_t pictures, std::uint64_t target,
                                 std::string_view status) {
  std::string line = fmt::format("FAIL: Zeitueberschreitung nach {:.0f} s - {} von {} Bildern empfangen", limit_seconds,
                                 std::min(pictures, target), target);
  if (!status.empty()) line += fmt::format(" (Stand: {})", status);
  return line;
}

ConnectWatch ConnectWatch::from(const Args& args) {
  ConnectWatch w;
  w.device = args.switch_value("--connect", 1).value_or("");
  w.password = args.switch_value("--connect", 2).value_or("");
  // A word that is no number falls back to 10, so in "--connect DEVICE PASSWORD --game" the switch
  // in third place does no harm.
  w.frame_target = parse_number_arg(args.switch_value("--connect", 3), 10, 64);
  w.game = args.has_switch("--game").has_value();
  // The number must fit 8 bits: 255 is taken, while 256 or a word leaves monitor empty, and no
  // switch is requested.
  if (auto m = args.switch_value("--monitor"))
    if (auto n = parse_number(*m, 8)) w.monitor = static_cast<std::uint8_t>(*n);
  w.file = args.switch_value("--sendfile");
  return w;
}

// One step of the "--connect" mode, called again and again with the seconds since the start. Flags
// keep the monitor list, the connection steps and the game switch to one run each. An empty
// exit_status means to call again.
PollResult ConnectWatch::poll(SharedState& shared, float elapsed) {
  PollResult out;
  // A. The host's monitors, once.
  if (!monitors_listed) {
    auto monitors = shared.remote_monitors.get();
    // An empty list means that none has arrived yet, so the flag stays down and the next poll
    // looks again.
    if (!monitors.empty()) {
      for (std::size_t i = 0; i < monitors.size(); ++i)
        out.lines.push_back(
            fmt::format("monitor {}: {} {}x{}", i, monitors[i].name, monitors[i].width, monitors[i].height));
      monitors_listed = true;
    }
  }
  // B. Once connected: the monitor switch and the file.
  if (!connected_done && shared.viewer_connected) {
    if (monitor) {
      out.lines.push_back(fmt::format("switching to monitor {}", *monitor));
      post_session_msg(shared, msg::SelectMonitor{*monitor});
    }
    if (file) {
      // The lock is kept through send_file, so the transfer module cannot be replaced while it is
      // in use.
      auto state = shared.transfer_state.lock();
      if (!*state) {
        out.lines.push_back("FAIL: kein Transfer-Modul");
      } else {
        out.lines.push_back(fmt::format("sending file {}", *file));
        send_file(**state, *file);
      }
    }
    connected_done = true;
  }
  // C. The monitor the host now shows.
  if (monitor && !monitor_confirmed && shared.viewer_connected && shared.monitor_index == *monitor) {
    auto [w, h] = shared.remote_screen.get();
    out.lines.push_back(fmt::format("monitor active {} -> {}x{}", *monitor, w, h));
    monitor_confirmed = true;
  }
  // Every path in this branch returns, so with "--sendfile" neither "--game" nor the picture
  // target plays a part.
  if (file) {
    // D. File mode.
    for (const auto& row : shared.transfer_list.get()) {
      // Only finished outgoing transfers count, and the first one found decides. An empty status
      // on such a row means success.
      if (row.incoming || !row.done) continue;
      if (row.status.empty()) {
        out.lines.push_back(fmt::format("FILE OK: {} ({} Bytes)", row.name, row.progress));
        out.exit_status = 0;
      } else {
        out.lines.push_back(fmt::format("FILE FAIL: {} - {}", row.name, row.status));
        out.exit_status = 1;
      }
      return out;
    }
    // Measured from the start of polling, so the time spent connecting counts too.
    if (elapsed > 120.0f) {
      out.lines.push_back("FILE FAIL: Zeitueberschreitung");
      out.exit_status = 1;
    }
    return out;
  }
  // E. Picture mode.
  if (game && !game_sent && shared.viewer_connected) {
    post_session_msg(shared, msg::SetMode{static_cast<std::uint8_t>(SessionMode::Game)});
    shared.game_mode = true;
    out.lines.push_back("mode -> game");
    game_sent = true;
  }
  std::uint64_t seq = 0;
  std::uint32_t width = 0, height = 0;
  {
    // Number and size are copied under one lock, so they belong to the same picture.
    auto frame = shared.remote_frame.lock();
    if (*frame) {
      seq = (*frame)->seq;
      width = (*frame)->width;
      height = (*frame)->height;
    }
  }
  // Only the newest picture is seen at each poll. Numbers that passed in between are not printed,
  // but they count towards the target because seq itself is compared.
  if (seq != last_picture) {
    out.lines.push_back(fmt::format("frame {} {}x{}", seq, width, height));
    last_picture = seq;
    // Remembers the number and time at which the rate measurement begins, so the time spent
    // connecting does not lower the rate.
    if (!first_picture && seq != 0) first_picture = std::make_pair(seq, elapsed);
  }
  // Tested before the error status, so a target already reached wins over a later failure. A
  // target of 0 is met on the first poll, even without a picture.
  if (last_picture >= frame_target) {
    SessionStats stats = shared.session_stats.get();
    CursorState cursor = shared.remote_cursor.get();
    ClosingFigures figures;
    // The first picture marks the beginning and is not counted: number 3 at 1.0 s and number 13 at
    // 3.0 s give 10 pictures in 2.0 s. The comparison also keeps the unsigned subtraction from
    // wrapping if the numbering has started again lower.
    if (first_picture && last_picture > first_picture->first) {
      figures.pictures = last_picture - first_picture->first;
      figures.picture_span = elapsed - first_picture->second;
    }
    figures.kbps = stats.kbps;
    figures.rtt_ms = stats.rtt_ms;
    // Without an answer rtt_ms is no measurement, so the closing line says so instead of printing
    // it.
    figures.rtt_answered = stats.answers > 0;
    out.lines.push_back(fmt::format("OK: {} Frames in {:.1f}s, {}, Cursor ({}, {}, {})", last_picture, elapsed,
                                    closing_figures_text(figures), cursor.x, cursor.y, bool_text(cursor.shown)));
    out.lines.push_back(fmt::format("Transport: {} ({} Bilder direkt per UDP, Rest ueber den Relay)",
                                    shared.direct_path ? "direkt (P2P)" : "Relay", shared.udp_frames.load()));
    out.exit_status = 0;
    return out;
  }
  const std::string status = shared.viewer_status.get();
  if (starts_with_error(status)) {
    // The time limit is passed as false because this mode words its own timeout below, with the
    // picture count.
    fail_on_error_or_timeout(out, status, false, "");
  } else if (elapsed > kConnectTimeout) {
    out.lines.push_back(connect_timeout_text(kConnectTimeout, last_picture, frame_target, status));
    out.exit_status = 1;
  }
  return out;
}

AskWatch AskWatch::from(const Args& args) {
  AskWatch w;
  w.device = args.switch_value("--ask", 1).value_or("");
  w.frame_target = parse_number_arg(args.switch_value("--ask", 2), 10, 64);
  return w;
}

// The shorter form of the picture mode above: no monitor, file or game steps. The target is tested
// first, then an error, then the limit of 45 seconds.
PollResult AskWatch::poll(SharedState& shared, float elapsed) {
  PollResult out;
  std::uint64_t seq = picture_number(shared);
  if (seq != last_picture) {
    out.lines.push_back(fmt::format("frame {}", seq));
    last_picture = seq;
  }
  if (last_picture >= frame_target) {
    out.lines.push_back(fmt::format("OK: {} Frames in {:.1f}s, Code {}", last_picture, elapsed, shared.session_code.get()));
    out.exit_status = 0;
    return out;
  }
  fail_on_error_or_timeout(out, shared.viewer_status.get(), elapsed > 45.0f, "Zeitueberschreitung - ");
  return out;
}

int run_connect(const StartupContext& ctx, const Args& args) {
  ConnectWatch watch = ConnectWatch::from(args);
  // The handle is kept for good because the session must outlive this function. The watch can stay
  // local, since polling ends before the function returns.
  keep_for_ever(start_viewer_session(ctx.shared, watch.device, watch.password));
  return poll_until_decided([&](float elapsed) { return watch.poll(*ctx.shared, elapsed); });
}

int run_ask(const StartupContext& ctx, const Args& args) {
  AskWatch watch = AskWatch::from(args);
  // Passes no password at all, whereas run_connect hands over an empty text when none was given.
  keep_for_ever(start_viewer_session(ctx.shared, watch.device, std::nullopt));
  return poll_until_decided([&](float elapsed) { return watch.poll(*ctx.shared, elapsed); });
}

}  // namespace qx
