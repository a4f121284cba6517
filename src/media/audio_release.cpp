// Joining the sound threads of a released session sound. A runtime thread must not wait:
// there the join goes to one helper thread that lives as long as the process.
#include <boost/asio/io_context.hpp>

#include <utility>

#include "core/queue.h"
#include "core/runtime.h"
#include "media/audio_session.h"

namespace qx {

namespace {

bool on_runtime_thread() { return runtime_started() && runtime().get_executor().running_in_this_thread(); }

struct ThreadPair {
  std::thread microphone;
  std::thread speaker;
};

void join_one(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // released from inside its own thread: it ends by itself right after
  } else {
    t.join();
  }
}

void join_pair(ThreadPair& pair) {
  join_one(pair.microphone);
  join_one(pair.speaker);
}

// The helper: started on first use, never destroyed (its sender lives for the process).
Sender<ThreadPair>& joiner() {
  static Sender<ThreadPair>* sender = [] {
    auto [tx, rx] = make_queue<ThreadPair>();
    std::thread([rx = std::move(rx)]() mutable {
      while (auto pair = rx.recv()) join_pair(*pair);
    }).detach();
    return new Sender<ThreadPair>(std::move(tx));
  }();
  return *sender;
}

}  // namespace

void join_sound_threads(std::thread microphone, std::thread speaker) {
  ThreadPair pair{std::move(microphone), std::move(speaker)};
  if (on_runtime_thread()) {
    joiner().send(std::move(pair));  // the helper's queue never closes
    return;
  }
  join_pair(pair);
}

}  // namespace qx
