// A small pool of plain threads for CPU-heavy work (Argon2id password keys) that must never
// run on a runtime thread. Process-wide, started on first use, never destroyed.
#ifndef QX_SESSION_WORKER_POOL_H
#define QX_SESSION_WORKER_POOL_H

#include <functional>

namespace qx {

// Runs the job on one of the pool's threads, in submission order per free thread.
void post_cpu_job(std::function<void()> job);

}  // namespace qx

#endif
