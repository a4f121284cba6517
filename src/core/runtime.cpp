/*
 * Runs a single io_context on detached threads and publishes it through an atomic pointer that the
 * other functions read. start_runtime must have returned before runtime() is called, because a
 * null pointer there ends the process.
 */
#include "core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qx {

namespace {
std::once_flag runtime_once;
std::atomic<boost::asio::io_context*> runtime_ptr{nullptr};
}  // namespace

void start_runtime(unsigned threads) {
  std::call_once(runtime_once, [threads] {
    unsigned n = threads ? threads : std::max(2u, std::thread::hardware_concurrency());
    // Never destroyed: tasks still running at exit simply end with the process.
    auto* ctx = new boost::asio::io_context(static_cast<int>(n));
    // Keeps run() from returning while no task is queued; without it the threads would end right
    // after start-up.
    auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(ctx->get_executor());
    (void)guard;
    for (unsigned i = 0; i < n; ++i) {
      std::thread([ctx] {
        // After an exception run() may simply be called again, so one throwing task does not cost
        // the pool a thread.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "Laufzeit: unerwarteter Fehler in einer Aufgabe: %s\n", e.what());
          }
        }
      }).detach();
    }
    // Published last, so whoever sees the pointer also has running threads behind it.
    runtime_ptr.store(ctx);
  });
}

boost::asio::io_context& runtime() {
  auto* ctx = runtime_ptr.load();
  if (!ctx) {
    std::fprintf(stderr, "Laufzeit nicht gestartet\n");
    std::abort();
  }
  return *ctx;
}

bool runtime_started() { return runtime_ptr.load() != nullptr; }

bool on_runtime_thread() {
  auto* ctx = runtime_ptr.load();
  return ctx && ctx->get_executor().running_in_this_thread();
}

}  // namespace qx
