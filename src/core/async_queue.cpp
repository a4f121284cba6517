#include "core/async_queue.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace qx {

namespace {

// Runs the handler on its own executor, never inline: notify() may come from any thread,
// and the slot may only be touched where the task runs.
void complete(QueueWaiter::Handler handler, const boost::asio::any_io_executor& ex, boost::system::error_code ec) {
  boost::asio::post(ex, [handler = std::move(handler), ec]() mutable {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

}  // namespace

void QueueWaiter::notify() {
  Handler handler;
  boost::asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex_);
    if (state_.handler) {
      handler.swap(state_.handler);  // Boost 1.81: move-assigning this handler type recurses
      ex = std::move(state_.executor);
    } else {
      state_.notified = true;
    }
  }
  if (handler) complete(std::move(handler), ex, {});
}

void QueueWaiter::start(Handler handler, boost::asio::any_io_executor ex) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  {
    std::lock_guard lock(mutex_);
    if (!state_.notified) {
      // Install the cancellation hook before the handler becomes visible to notify(), so
      // that a completion posted by notify() always finds the slot in its final state.
      if (slot.is_connected()) {
        slot.assign([weak = weak_from_this()](boost::asio::cancellation_type_t) {
          if (auto self = weak.lock()) self->cancel();
        });
      }
      state_.handler.swap(handler);  // see notify()
      state_.executor = std::move(ex);
      return;
    }
    state_.notified = false;
  }
  complete(std::move(handler), ex, {});
}

void QueueWaiter::cancel() {
  Handler handler;
  boost::asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex_);
    handler.swap(state_.handler);  // Boost 1.81: move-assigning this handler type recurses
    ex = std::move(state_.executor);
  }
  if (handler) complete(std::move(handler), ex, boost::asio::error::operation_aborted);
}

}  // namespace qx
