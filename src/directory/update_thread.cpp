/*
 * Runs release checks and automatic installations on a thread of its own. Each cycle checks once,
 * records the outcome in the shared state and then waits minute by minute, trying a pending
 * release again while a session blocks it. A failed installation ends the attempts until the next
 * cycle. The destructor stops the thread through two signals, one for a transfer in progress and
 * one for the minute's wait.
 */
#include "directory/update_thread.h"

#include <chrono>

#include <fmt/format.h>

#include "directory/installer.h"
#include "directory/release.h"

namespace qx {

bool update_blocked(SharedState& shared) {
  if (shared.viewer_connected.load() || shared.viewer_running.load()) return true;
  if (shared.transfer_state.get()) return true;
  return static_cast<bool>(shared.host_transfer_state.get());
}

namespace {

// Installs when allowed; true when an installation failed (the cycle's failure mark).
bool try_install(SharedState& shared, const UpdateHooks& hooks, const ReleaseInfo& info) {
  // Being blocked counts as no failure, so the cycle asks again a minute later.
  if (!shared.auto_update.load() || update_blocked(shared)) return false;
  set_update_status(shared, fmt::format("Installiere Update {} ...", info.version));
  const std::string failure = hooks.install(info);
  set_update_status(shared, fmt::format("Update fehlgeschlagen: {}", failure));
  return true;
}

}  // namespace

bool run_update_cycle(SharedState& shared, const UpdateHooks& hooks) {
  bool failed = false;
  auto checked = hooks.check();
  if (!checked) {
    // A failed check leaves release_info alone, so a release found earlier can still be installed
    // in the minutes below.
    set_update_status(shared, fmt::format("Update-Pruefung: {}", checked.error()));
  } else if (!version_newer(checked->version)) {
    shared.release_info.set(std::nullopt);
    set_update_status(shared, fmt::format("Aktuell (v{})", PROGRAM_VERSION));
  } else {
    shared.release_info.set(*checked);
    set_update_status(shared, fmt::format("Update {} verfuegbar (dieser Stand: {})", checked->version, PROGRAM_VERSION));
    failed = try_install(shared, hooks, *checked);
  }
  for (int minute = 0; minute < UPDATE_CYCLE_MINUTES; ++minute) {
    if (!hooks.wait_minute()) return false;
    if (failed) continue;
    if (auto pending = shared.release_info.get()) failed = try_install(shared, hooks, *pending);
  }
  return true;
}

UpdateChecker::UpdateChecker(SharedHandle shared, UpdateHooks hooks) : shared_(std::move(shared)), hooks_(std::move(hooks)) {
  // The default wait captures this, which is why the class cannot be copied and the destructor
  // joins.
  if (!hooks_.wait_minute) hooks_.wait_minute = [this] { return wait_minute(); };
  thread_ = std::thread([this] {
    while (run_update_cycle(*shared_, hooks_)) {
    }
  });
}

// Only the address of stopping_ is taken here; the flag is initialised by the other constructor
// before its body starts the thread.
UpdateChecker::UpdateChecker(SharedHandle shared) : UpdateChecker(std::move(shared), default_update_hooks(&stopping_)) {}

UpdateChecker::~UpdateChecker() {
  stopping_.store(true);
  {
    // Set under the mutex, so the waiter cannot miss the notification between testing stop_ and
    // falling asleep.
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool UpdateChecker::wait_minute() {
  std::unique_lock lock(stop_mutex_);
  // wait_for returns stop_: a full minute gives false and so true here, a stop gives false at
  // once, even if it came before the wait.
  return !stop_cv_.wait_for(lock, std::chrono::minutes(1), [this] { return stop_; });
}

UpdateHooks default_update_hooks(const std::atomic<bool>* cancel) {
  UpdateHooks hooks;
  hooks.check = [cancel] { return release_check(cancel); };
  hooks.install = [cancel](const ReleaseInfo& info) { return install_update(info, cancel); };
  return hooks;
}

std::unique_ptr<UpdateChecker> start_update_checker(SharedHandle shared) {
  cleanup_update_leftovers();
  return std::make_unique<UpdateChecker>(std::move(shared));
}

}  // namespace qx
