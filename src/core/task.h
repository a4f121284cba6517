// A task on the runtime, owned by its handle.
//
// spawn_task starts a coroutine on its own strand of the runtime. Releasing the handle (or
// cancel()) emits terminal cancellation into the task: its pending operation ends, its
// clean-up (destructors, code after a cancelled wait) still runs. The handle never waits in
// its destructor; join() waits from a plain thread.
#ifndef QX_CORE_TASK_H
#define QX_CORE_TASK_H

#include <boost/asio/awaitable.hpp>

#include "core/task_handle.h"

namespace qx {

// Starts `task` on a new strand of the runtime (start_runtime must have run).
TaskHandle spawn_task(boost::asio::awaitable<void> task);

}  // namespace qx

#endif
