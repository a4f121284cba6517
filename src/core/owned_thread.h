// A thread owned by a handle. Releasing the handle asks the thread to stop (its stop_token;
// owners whose thread watches a session stop flag raise that flag first) and joins it, so
// nothing the thread uses outlives the owner's release unnoticed. A runtime thread never
// waits: there the join goes to one helper thread that lives as long as the process. A
// handle released from inside its own thread leaves the thread to end by itself right after.
//
//   OwnedThread, sleep_or_stop; on_runtime_thread is in core/runtime.h
#ifndef QX_CORE_OWNED_THREAD_H
#define QX_CORE_OWNED_THREAD_H

#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>

namespace qx {

class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts `f(args...)`, or `f(stop_token, args...)` when f takes the token first.
  template <class F, class... Args>
  explicit OwnedThread(F&& f, Args&&... args) : thread_(std::forward<F>(f), std::forward<Args>(args)...) {}
  OwnedThread(OwnedThread&& other) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
      release();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread() { release(); }

  // Requests stop and joins (see above); afterwards the handle owns nothing.
  void release();
  bool owns_thread() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// Sleeps for `period` or until stop is requested; true when stop was requested.
bool sleep_or_stop(std::stop_token stop, std::chrono::milliseconds period);

}  // namespace qx

#endif
