#include "ui/session/session_end.h"

#include <memory>

#include "core/text.h"
#include "session/xfer.h"
#include "ui/session/session_input.h"

namespace qx {

namespace {

// Ends the transfers the session left open and drops what it shared with the window.
void drop_session_leftovers(SharedState& shared) {
  std::shared_ptr<TransferState> transfers;
  {
    auto state = shared.transfer_state.lock();
    transfers = std::move(*state);
  }
  // Out of the shared field nobody else reaches it: its files are closed outside the lock.
  if (transfers) abort_open_transfers(*transfers);
  transfers.reset();  // its sender threads see the stop flag and end
  shared.outgoing_queue.set(std::nullopt);
  shared.remote_frame.set(nullptr);
}

}  // namespace

void begin_session_end(SharedState& shared, std::atomic<bool>& grabbed, TaskHandle session_task, SessionEnding& ending,
                       EndClock::time_point now, const std::function<bool()>& request_end) {
  if (ending.active) {
    ending.task.cancel();
    drop_session_leftovers(shared);
  }
  auto post = [&shared](SessionMsg m) { post_session_msg(shared, std::move(m)); };
  release_grab(grabbed, post);
  for (std::uint32_t code : {SPECIAL_SHIFT, SPECIAL_CONTROL, SPECIAL_ALT}) post(msg::KeyEvent{code, true, false});
  const bool orderly = request_end && request_end();
  ending.task = std::move(session_task);
  ending.active = true;
  ending.cancelled = false;
  ending.abort_at = orderly ? now + ORDERLY_END_TIME : now;
  shared.viewer_connected = false;
  shared.viewer_running = false;
  shared.remote_frame.set(nullptr);
  set_viewer_status(shared, DISCONNECTED_TEXT);
}

bool poll_session_end(SharedState& shared, SessionEnding& ending, EndClock::time_point now) {
  if (!ending.active) return true;
  const bool done = ending.task.done();
  if (!done && now < ending.abort_at) return false;
  if (!ending.cancelled) {
    if (!done) ending.task.cancel();
    ending.cancelled = true;
    drop_session_leftovers(shared);
    shared.viewer_connected = false;
    shared.viewer_running = false;
    set_viewer_status(shared, DISCONNECTED_TEXT);
  }
  if (!ending.task.done() && now < ending.abort_at + CANCELLED_END_TIME) return false;
  // The session's own last words ("Sitzung beendet") do not replace the window's.
  set_viewer_status(shared, DISCONNECTED_TEXT);
  ending = SessionEnding{};
  return true;
}

std::uint64_t session_seconds(EndClock::time_point start, EndClock::time_point now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

bool is_own_id(std::string_view own_id, std::string_view text) {
  if (own_id.empty()) return false;
  const std::string digits = digits_only_of(text);
  return !digits.empty() && digits == own_id;
}

bool is_own_id(SharedState& shared, std::string_view text) { return is_own_id(shared.own_id.get(), text); }

}  // namespace qx
