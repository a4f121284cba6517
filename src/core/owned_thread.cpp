#include "core/owned_thread.h"

#include <condition_variable>
#include <mutex>

#include "core/queue.h"
#include "core/runtime.h"

namespace qx {

namespace {

// The helper that joins for runtime threads: started on first use, never destroyed (its
// sender lives for the process, so its queue never closes).
Sender<std::jthread>& joiner() {
  static Sender<std::jthread>* sender = [] {
    auto [tx, rx] = make_queue<std::jthread>();
    std::thread([rx = std::move(rx)]() mutable {
      while (auto thread = rx.recv()) thread->join();
    }).detach();
    return new Sender<std::jthread>(std::move(tx));
  }();
  return *sender;
}

}  // namespace

void OwnedThread::release() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (on_runtime_thread()) {
    joiner().send(std::move(thread_));
  } else {
    thread_.join();
  }
  thread_ = std::jthread();
}

bool sleep_or_stop(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, period, [] { return false; });
  return stop.stop_requested();
}

}  // namespace qx
