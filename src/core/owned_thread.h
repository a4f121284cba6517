// A thread owned by a handle. Releasing the handle asks the thread to stop (its stop_token;
// owners whose thread watches a session stop flag raise that flag first) and joins it, so
// nothing the thread uses outlives the owner's release unnoticed. A runtime thread never
// waits: there the join goes to one helper thread that lives as long as the process. A
// handle released from inside its own thread leaves the thread to end by itself right after.
//
// A ThreadReaper takes threads that were asked to stop but may take a while to end (a device
// still opening) and joins them in the background; its own release waits for all of them.
// Whoever must never wait hands its threads to a reaper it owns instead of letting them go.
//
//   OwnedThread, ThreadReaper, sleep_or_stop; on_runtime_thread is in core/runtime.h
#ifndef QX_CORE_OWNED_THREAD_H
#define QX_CORE_OWNED_THREAD_H

#include <chrono>
#include <cstddef>
#include <memory>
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

class ThreadReaper {
 public:
  ThreadReaper();
  ThreadReaper(ThreadReaper&& other) noexcept;
  ThreadReaper& operator=(ThreadReaper&& other) noexcept;
  ThreadReaper(const ThreadReaper&) = delete;
  ThreadReaper& operator=(const ThreadReaper&) = delete;
  ~ThreadReaper();

  // Joins `thread` later, on the reaper's own thread (started on first use); returns at
  // once. The caller has already asked the thread to stop. When no reaper thread can be
  // started the join happens here.
  void adopt(std::thread thread);
  // Waits for every adopted thread and for the reaper's own; afterwards none of them runs.
  // The reaper can be used again.
  void release();
  // Adopted threads not yet joined.
  std::size_t pending() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sleeps for `period` or until stop is requested; true when stop was requested.
bool sleep_or_stop(std::stop_token stop, std::chrono::milliseconds period);

}  // namespace qx

#endif
