// The one multi-threaded asynchronous runtime of the process (RUNTIME): an io_context run
// by a pool of threads, built once at start-up and never destroyed. Every remote-session
// task runs on it.
#ifndef QX_CORE_RUNTIME_H
#define QX_CORE_RUNTIME_H

namespace boost::asio {
class io_context;
}

namespace qx {

// Builds the runtime and starts its threads (0: one per core, at least 2). Once only;
// later calls do nothing.
void start_runtime(unsigned threads = 0);

// The runtime; stops the process with an error report when start_runtime has not run.
boost::asio::io_context& runtime();

// True once start_runtime has run.
bool runtime_started();

// True on one of the runtime's threads (which must never wait for a thread to end).
bool on_runtime_thread();

}  // namespace qx

#endif
