// A task on the runtime, owned by its handle (the handle alone, without the coroutine
// machinery: headers that only keep a task include this one; core/task.h starts tasks).
//
// Releasing the handle (or cancel()) emits terminal cancellation into the task: its pending
// operation ends, its clean-up (destructors, code after a cancelled wait) still runs. The
// handle never waits in its destructor; join() waits from a plain thread.
#ifndef QX_CORE_TASK_HANDLE_H
#define QX_CORE_TASK_HANDLE_H

#include <chrono>
#include <memory>

namespace qx {

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state);
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  // Emits terminal cancellation into the task (once; later calls do nothing).
  void cancel();
  // True once the task has ended (normally, by cancellation or by an exception).
  bool done() const;
  // Waits until the task has ended. Never call it on a runtime thread.
  void join() const;
  // Waits at most `timeout`; true when the task has ended.
  bool join_for(std::chrono::milliseconds timeout) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

}  // namespace qx

#endif
