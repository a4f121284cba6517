// Awaiting the next item of a queue (core/queue.h) from a task.
//
//   while (auto item = co_await async_recv(rx)) { ... }
//
// Items may be pushed from plain threads or other tasks. The wait reacts to cancellation
// of the awaiting task: a cancelled wait gives nothing, like a closed queue (and, as with
// every Asio wait, the cancelled task's next co_await throws operation_aborted, which
// TaskHandle's tasks end on quietly). Cancellation must be emitted on the task's own
// executor (TaskHandle does so).
#ifndef QX_CORE_ASYNC_QUEUE_H
#define QX_CORE_ASYNC_QUEUE_H

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/queue.h"

namespace qx {

// A one-waiter wake-up flag between a queue's waker (any thread) and a task.
class QueueWaiter : public std::enable_shared_from_this<QueueWaiter> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Wakes the waiting task, or makes its next wait complete at once. Any thread.
  void notify();

  // Completes when notify() ran since the last completed wait, or with
  // operation_aborted when the awaiting task is cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        // The caller keeps the waiter alive while it waits. The initiation captures nothing
        // that owns: g++ 12 may destroy an initiation object twice on this path.
        [this](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          start(Handler(std::move(handler)), std::move(ex));
        },
        token);
  }

 private:
  void start(Handler handler, boost::asio::any_io_executor ex);
  void cancel();

  std::mutex mutex_;  // guards state_
  struct State {
    Handler handler;  // the pending wait, if any
    boost::asio::any_io_executor executor;  // where the pending wait completes
    bool notified = false;
  } state_;
};

// The next item of `rx`; nothing when the queue is closed and drained, or when the
// awaiting task was cancelled during the wait. One awaiter per receiver at a time.
template <class T>
boost::asio::awaitable<std::optional<T>> async_recv(Receiver<T>& rx) {
  if (auto item = rx.try_recv()) co_return item;
  if (rx.finished()) co_return std::nullopt;
  auto waiter = std::make_shared<QueueWaiter>();
  rx.set_waker([waiter] { waiter->notify(); });
  struct ClearWaker {
    Receiver<T>& rx;
    ~ClearWaker() { rx.set_waker(nullptr); }
  } clear{rx};
  for (;;) {
    if (auto item = rx.try_recv()) co_return item;
    if (rx.finished()) co_return std::nullopt;
    boost::system::error_code ec;
    co_await waiter->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;  // cancelled
  }
}

}  // namespace qx

#endif
