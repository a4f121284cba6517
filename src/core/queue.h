// An unbounded multi-producer queue between threads and tasks.
//
// Senders are copyable; the queue closes when the last sender is released (or when
// close() is called). The receiver gets every item pushed before the close, then nothing.
// A waker, if set, runs after each push and at the close, outside the lock: async
// adapters use it to resume a waiting task. Never blocks a sender.
#ifndef QX_CORE_QUEUE_H
#define QX_CORE_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qx {

namespace detail {
template <class T>
struct QueueCore {
  std::mutex mutex;  // guards items, closed, waker
  std::condition_variable ready;
  std::deque<T> items;
  bool closed = false;
  std::function<void()> waker;
  std::size_t senders = 0;  // guarded by mutex

  void close() {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      w = waker;
    }
    ready.notify_all();
    if (w) w();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // Pushes one item; false when the receiver is gone or the queue was closed.
  bool send(T item) const {
    if (!core_) return false;
    std::function<void()> w;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return false;
      core_->items.push_back(std::move(item));
      w = core_->waker;
    }
    core_->ready.notify_one();
    if (w) w();
    return true;
  }
  void close() const {
    if (core_) core_->close();
  }
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->close();
    core_.reset();
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Next item, or nothing at once when the queue is empty.
  std::optional<T> try_recv() {
    std::lock_guard lock(core_->mutex);
    return pop_locked();
  }
  // Waits for the next item; nothing once the queue is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->closed; });
    return pop_locked();
  }
  // Waits at most `timeout`; nothing on time-out or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->closed; });
    return pop_locked();
  }
  // True when closed and every item has been taken.
  bool finished() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed && core_->items.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }
  // The waker runs after each push and at the close (outside the queue's lock).
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(core_->mutex);
    core_->waker = std::move(waker);
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::optional<T> pop_locked() {
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }
  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;  // senders learn that nobody listens any more
      core_->items.clear();
      core_->waker = nullptr;
    }
    core_.reset();
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace qx

#endif
