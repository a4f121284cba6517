// Ending a viewer session from the window. The session gets a short time to end in order (it
// posts its key releases, ends open transfers with FileEnd, closes its outgoing queue and
// says "bye"); a session that takes longer is aborted. Either way, files still being received
// are kept as incomplete, and the viewer status reads "Getrennt".
//
//   SessionEnding        the session being ended, until its task is gone
//   begin_session_end    the window's disconnect steps after the session time is recorded
//   poll_session_end     once per frame: finishes the end when the task is done or too slow
//   session_seconds      whole seconds of a session for the address book
//   is_own_id            a typed number is this device's own
#ifndef QX_UI_SESSION_SESSION_END_H
#define QX_UI_SESSION_SESSION_END_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared.h"
#include "core/task_handle.h"

namespace qx {

using EndClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds ORDERLY_END_TIME{500};
// A cancelled task that has still not ended after this long is let go (it touches nothing
// of a later session: a new one only starts once this record is empty).
inline constexpr std::chrono::seconds CANCELLED_END_TIME{3};
inline constexpr const char* DISCONNECTED_TEXT = "Getrennt";

struct SessionEnding {
  TaskHandle task;
  EndClock::time_point abort_at{};
  bool active = false;
  bool cancelled = false;
};

// Releases the grab (SpecialAction 6 once), posts the releases of Shift, Control and Alt,
// asks the session to end in order (`request_end`, normally request_viewer_end) and moves its
// task into `ending`; clears viewer_connected, viewer_running and the picture slot; sets the
// viewer status. A session still ending from before is aborted first.
void begin_session_end(SharedState& shared, std::atomic<bool>& grabbed, TaskHandle session_task, SessionEnding& ending,
                       EndClock::time_point now, const std::function<bool()>& request_end);

// Once per frame. When the task has ended or the orderly time is over: aborts the task if it
// still runs, ends open transfers (partial received files kept as incomplete), drops the
// outgoing queue and the picture slot, and sets "Getrennt". True while nothing is ending.
bool poll_session_end(SharedState& shared, SessionEnding& ending, EndClock::time_point now);

// Whole seconds from start to now; 0 when the clock reads earlier.
std::uint64_t session_seconds(EndClock::time_point start, EndClock::time_point now);

// True when the digits of `text` are not empty and equal the own number byte for byte
// (never while the own number is empty).
bool is_own_id(std::string_view own_id, std::string_view text);
bool is_own_id(SharedState& shared, std::string_view text);

}  // namespace qx

#endif
