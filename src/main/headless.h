// The remote-session core without a window: the host start of the cascade, the headless host
// ("--headless") and the two command-line viewers ("--connect", "--ask").
//
//   start_host_side        the host relay session task (not in client mode), after the
//                          repair of what a host killed before left on the display
//   stop_host_side         ends the host relay session in order (the process is ending)
//   run_headless           prints the host's number and status every 2 s (relay trouble
//                          while it has none); never returns
//   ConnectWatch, AskWatch what the viewers print on each 200 ms poll (testable without time)
//   closing_figures_text   the rates of the viewer's success line, or why there are none
//   connect_timeout_text   the viewer's line when its time is up
//   run_connect, run_ask   the viewer modes; their exit status
#ifndef QX_MAIN_HEADLESS_H
#define QX_MAIN_HEADLESS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/cascade.h"
#include "main/startup.h"

namespace qx {

// The German notice on the system permissions that the host start shows in its status.
extern const char* const HOST_PERMISSION_NOTICE;

// Host start: not in client mode, the host relay session starts (kept for the life of the
// process) and the host status shows the permission notice.
// Before that, keys and buttons still held on the display and spare keys still carrying
// characters (a host that could not clean up) are repaired.
void start_host_side(const StartupContext& ctx, const Args& args);

// Ends the host relay session started by start_host_side as an orderly session end does: a
// running session's viewer is told and its threads are stopped, which lets go of every key
// and button it holds and empties the spare keys. Waits at most about `limit` (from a plain
// thread, never a runtime thread). True when everything ended in time or no host runs;
// later calls do nothing.
inline constexpr std::chrono::milliseconds HOST_STOP_LIMIT{4000};
bool stop_host_side(std::chrono::milliseconds limit = HOST_STOP_LIMIT);

// "--headless": never returns.
[[noreturn]] void run_headless(const StartupContext& ctx);

// A relay URL as it may be printed: without user name, password, query and fragment.
std::string printable_relay_url(std::string_view url);

// The headless host's line while it has no device number: relay trouble and the coming
// retry, once the first attempt has failed; nothing while it is still connecting.
std::optional<std::string> headless_relay_trouble(std::string_view relay_url, std::string_view host_status);

// Lines printed and, once decided, the exit status of a command-line viewer.
struct PollResult {
  std::vector<std::string> lines;
  std::optional<int> exit_status;
};

// "--connect DEVICE PASSWORD [FRAMES]" with "--game", "--monitor N", "--sendfile PATH".
struct ConnectWatch {
  std::string device;
  std::string password;
  std::uint64_t frame_target = 10;
  bool game = false;
  std::optional<std::uint8_t> monitor;
  std::optional<std::string> file;

  std::uint64_t last_picture = 0;
  // The first picture seen: its number and the seconds since the start when it was seen.
  std::optional<std::pair<std::uint64_t, float>> first_picture;
  bool monitors_listed = false;
  bool connected_done = false;
  bool monitor_confirmed = false;
  bool game_sent = false;

  static ConnectWatch from(const Args& args);
  // One poll, `elapsed` seconds after the start.
  PollResult poll(SharedState& shared, float elapsed);
};

// The figures of the success line: the picture rate over the pictures seen (from the first
// one to the last), the data rate of the session's last measured second and the round trip.
// A span of pictures shorter than a second is too short for a rate, and a round trip the host
// never answered is not measured: both say so instead of a 0.
struct ClosingFigures {
  std::uint64_t pictures = 0;   // pictures counted from the first one seen
  float picture_span = 0;       // seconds from the first picture seen to the last
  float kbps = 0;
  float rtt_ms = 0;
  bool rtt_answered = false;
};
inline constexpr float kShortestRateSpan = 1.0f;
std::string closing_figures_text(const ClosingFigures& figures);

// The time-out line of "--connect": how long it waited, how many pictures of the target came
// and the session's last state.
std::string connect_timeout_text(float limit_seconds, std::uint64_t pictures, std::uint64_t target,
                                 std::string_view status);
inline constexpr float kConnectTimeout = 30.0f;

// "--ask DEVICE [FRAMES]".
struct AskWatch {
  std::string device;
  std::uint64_t frame_target = 10;
  std::uint64_t last_picture = 0;

  static AskWatch from(const Args& args);
  PollResult poll(SharedState& shared, float elapsed);
};

int run_connect(const StartupContext& ctx, const Args& args);
int run_ask(const StartupContext& ctx, const Args& args);

}  // namespace qx

#endif
