// The I/O threads of a server's io_context: each runs it until it is stopped; an exception
// that escapes a handler is reported with the server's name and the thread goes on.
// Included only by the server sources that already use Asio.
#ifndef QX_SERVER_IO_THREADS_H
#define QX_SERVER_IO_THREADS_H

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace qx::server {

inline void start_io_threads(boost::asio::io_context& ioc, unsigned count, const char* server,
                             std::vector<std::thread>& threads) {
  for (unsigned i = 0; i < count; ++i) {
    threads.emplace_back([&ioc, server] {
      auto guard = boost::asio::make_work_guard(ioc);
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s: unerwarteter Fehler: %s\n", server, e.what());
        }
      }
    });
  }
}

}  // namespace qx::server

#endif
