/*
 * Runs coroutines on the shared runtime, each on its own strand, and lets plain threads cancel or
 * wait for them. The handle, the completion handler and a posted cancel share one TaskState, so it
 * outlives whichever of them goes first. The cancellation side of that state belongs to the strand
 * and takes no lock, while `done` is guarded by the mutex, because join() and done() read it from
 * other threads.
 */
#include "core/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include "core/runtime.h"

namespace qx {

namespace detail {

struct TaskState {
  explicit TaskState(boost::asio::strand<boost::asio::io_context::executor_type> s) : strand(std::move(s)) {}

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  // Touched only on the strand: the task's cancellation signal and whether it already ended.
  boost::asio::cancellation_signal signal;
  bool ended_on_strand = false;
  bool cancel_requested = false;

  std::mutex mutex;  // guards done
  std::condition_variable finished;
  bool done = false;
};

}  // namespace detail

namespace {

// Rethrowing is the only way to look inside an exception_ptr. A null pointer means a normal end,
// and operation_aborted is the expected result of cancel(), so both stay silent.
void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == boost::asio::error::operation_aborted) return;  // the task was cancelled
    std::fprintf(stderr, "Aufgabe mit Fehler beendet: %s\n", err.what());
  } catch (const std::exception& err) {
    std::fprintf(stderr, "Aufgabe mit Fehler beendet: %s\n", err.what());
  } catch (...) {
    std::fprintf(stderr, "Aufgabe mit unbekanntem Fehler beendet\n");
  }
}

}  // namespace

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    // The task held so far is cancelled but not waited for, so it may still be cleaning up while
    // the new one runs.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { cancel(); }

void TaskHandle::cancel() {
  if (!state_) return;
  // The lambda keeps its own reference because the destructor calls this too, and the handle may
  // be gone before the strand gets to it. Posting is needed since a cancellation_signal must not
  // be emitted while the coroutine's strand is using it.
  auto state = state_;
  boost::asio::post(state->strand, [state] {
    if (state->ended_on_strand || state->cancel_requested) return;
    state->cancel_requested = true;
    state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void TaskHandle::join() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->finished.wait(lock, [&] { return state_->done; });
}

bool TaskHandle::join_for(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->finished.wait_for(lock, timeout, [&] { return state_->done; });
}

TaskHandle spawn_task(boost::asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>(boost::asio::make_strand(runtime()));
  auto on_end = [state](std::exception_ptr e) {
    // Runs on the strand, so a cancel posted later sees the flag and emits nothing.
    state->ended_on_strand = true;
    report_exception(e);
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->finished.notify_all();
  };
  // Binding the slot connects `signal` to the coroutine; without it cancel() would have no effect.
  boost::asio::co_spawn(
      state->strand, std::move(task),
      boost::asio::bind_cancellation_slot(state->signal.slot(), boost::asio::bind_executor(state->strand, std::move(on_end))));
  return TaskHandle(std::move(state));
}

}  // namespace qx
