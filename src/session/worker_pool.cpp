#include "session/worker_pool.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/queue.h"

namespace qx {

namespace {

struct Pool {
  Sender<std::function<void()>> jobs;
};

Pool& pool() {
  // Never destroyed: its threads may still run while the process ends.
  static Pool* instance = [] {
    auto [tx, rx] = make_queue<std::function<void()>>();
    auto* p = new Pool{std::move(tx)};
    auto shared_rx = std::make_shared<Receiver<std::function<void()>>>(std::move(rx));
    auto shared_lock = std::make_shared<std::mutex>();
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      std::thread([shared_rx, shared_lock] {
        for (;;) {
          std::optional<std::function<void()>> job;
          {
            // One waiter at a time on the receiver; the job itself runs unlocked.
            std::lock_guard lock(*shared_lock);
            job = shared_rx->recv();
          }
          if (!job) return;
          (*job)();
        }
      }).detach();
    }
    return p;
  }();
  return *instance;
}

}  // namespace

void post_cpu_job(std::function<void()> job) { pool().jobs.send(std::move(job)); }

}  // namespace qx
