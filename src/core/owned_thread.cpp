#include "core/owned_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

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

struct ThreadReaper::State {
  struct Work {
    std::deque<std::thread> queue;  // adopted, waiting for their join
    std::size_t unjoined = 0;       // the queue plus the one being joined
    bool closing = false;           // release: end once the queue is empty
  };
  mutable std::mutex lock;  // guards work
  std::condition_variable wake;
  Work work;
  std::thread reaper;

  void run() {
    pthread_setname_np(pthread_self(), "abraeumer");
    std::unique_lock g(lock);
    for (;;) {
      wake.wait(g, [&] { return !work.queue.empty() || work.closing; });
      if (work.queue.empty()) return;
      std::thread next = std::move(work.queue.front());
      work.queue.pop_front();
      g.unlock();
      next.join();
      g.lock();
      --work.unjoined;
    }
  }
};

ThreadReaper::ThreadReaper() = default;
ThreadReaper::ThreadReaper(ThreadReaper&& other) noexcept = default;
ThreadReaper& ThreadReaper::operator=(ThreadReaper&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
ThreadReaper::~ThreadReaper() { release(); }

void ThreadReaper::adopt(std::thread thread) {
  if (!thread.joinable()) return;
  if (!state_) {
    auto state = std::make_unique<State>();
    try {
      state->reaper = std::thread([s = state.get()] { s->run(); });
    } catch (const std::system_error&) {
      thread.join();  // no thread to hand it to: the caller waits this once
      return;
    }
    state_ = std::move(state);
  }
  {
    std::lock_guard g(state_->lock);
    state_->work.queue.push_back(std::move(thread));
    ++state_->work.unjoined;
  }
  state_->wake.notify_one();
}

void ThreadReaper::release() {
  if (!state_) return;
  {
    std::lock_guard g(state_->lock);
    state_->work.closing = true;
  }
  state_->wake.notify_one();
  state_->reaper.join();
  state_.reset();
}

std::size_t ThreadReaper::pending() const {
  if (!state_) return 0;
  std::lock_guard g(state_->lock);
  return state_->work.unjoined;
}

bool sleep_or_stop(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, period, [] { return false; });
  return stop.stop_requested();
}

}  // namespace qx
