// The update thread: a release check at once and then every 30 minutes, the pending release
// kept in the shared state, and an automatic installation in the minutes after a check while
// no remote session runs.
//
//   UpdateHooks          what a cycle does outside the shared state (checks, installs, waits)
//   update_blocked       a remote session runs
//   run_update_cycle     one check and the 30 minutes after it
//   UpdateChecker        the owned thread; releasing it stops and joins it
//   start_update_checker cleanup_update_leftovers, then the thread
#ifndef QX_DIRECTORY_UPDATE_THREAD_H
#define QX_DIRECTORY_UPDATE_THREAD_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/shared.h"

namespace qx {

inline constexpr int UPDATE_CYCLE_MINUTES = 30;

struct UpdateHooks {
  std::function<Result<ReleaseInfo>()> check;
  // Returns only on failure, with the text (a successful installation restarts the process).
  std::function<std::string(const ReleaseInfo&)> install;
  // Waits one minute; false when the thread is to stop.
  std::function<bool()> wait_minute;
};

bool update_blocked(SharedState& shared);

// Step 1 to 3 of one cycle; false when a wait said stop.
bool run_update_cycle(SharedState& shared, const UpdateHooks& hooks);

class UpdateChecker {
 public:
  UpdateChecker(SharedHandle shared, UpdateHooks hooks);
  // With the real program's hooks.
  explicit UpdateChecker(SharedHandle shared);
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

 private:
  bool wait_minute();

  SharedHandle shared_;
  std::atomic<bool> stopping_{false};  // raised first on release: ends a running transfer
  UpdateHooks hooks_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mutex_
  std::thread thread_;
};

// The hooks of the real program: release_check and install_update, their transfers ended by
// `cancel`; wait_minute is left to the checker (a minute of wall time it can cut short).
UpdateHooks default_update_hooks(const std::atomic<bool>* cancel);

std::unique_ptr<UpdateChecker> start_update_checker(SharedHandle shared);

}  // namespace qx

#endif
