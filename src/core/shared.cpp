/*
 * Writes status texts and queued messages into the shared state, works out which areas changed
 * between two pictures, and keeps one process-wide handle for window code.
 */
#include "core/shared.h"

#include <mutex>

namespace qx {

SharedState::~SharedState() = default;

void set_host_status(SharedState& shared, std::string text) { shared.host_status.set(std::move(text)); }
void set_viewer_status(SharedState& shared, std::string text) { shared.viewer_status.set(std::move(text)); }
void set_update_status(SharedState& shared, std::string text) { shared.update_status.set(std::move(text)); }

std::optional<std::vector<PixelRect>> changes_since(const RemoteFrame& frame, std::uint64_t since) {
  if (since == frame.seq) return std::vector<PixelRect>{};
  if (since == 0 || since > frame.seq) return std::nullopt;
  std::vector<PixelRect> out;
  std::uint64_t want = frame.seq;  // the changes must be listed without a gap down to since + 1
  for (const PictureChange& change : frame.changes) {
    if (change.seq != want) return std::nullopt;
    out.insert(out.end(), change.rects.begin(), change.rects.end());
    // With seq 7 and since 5, the entries 7 and 6 are collected, want drops to 5 and the walk
    // ends; rectangles are appended as listed, not merged.
    if (--want == since) return out;
  }
  return std::nullopt;
}

void post_session_msg(SharedState& shared, SessionMsg message) {
  // The lock is held through send, so the queue cannot be cleared between the test and the use.
  auto queue = shared.outgoing_queue.lock();
  if (queue->has_value()) (*queue)->send(std::move(message));
}

namespace {
std::once_flag global_once;
// Never destroyed: window code may still read it while the process ends.
SharedHandle* global_handle = nullptr;
}  // namespace

void set_global_shared(SharedHandle shared) {
  std::call_once(global_once, [&] { global_handle = new SharedHandle(std::move(shared)); });
}

// Gives a null handle until set_global_shared has stored one, so callers have to test it.
SharedHandle global_shared() { return global_handle ? *global_handle : nullptr; }

}  // namespace qx
