// A plain HTTP port on the listener core: exact routes, the core's limits, replies held in
// memory or streamed from a file in pieces. Runs on threads of its own; no connection holds
// a thread. Releasing the listener stops and joins them.
#ifndef QX_SERVER_HTTP_LISTENER_H
#define QX_SERVER_HTTP_LISTENER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "server/listener/http_types.h"
#include "server/listener/listener_limits.h"
#include "server/listener/options.h"

namespace qx::server {

class HttpListener {
 public:
  // Binds `address` (port 0: any free port); `name` prefixes its error texts and log lines.
  static Result<std::unique_ptr<HttpListener>> start(const ListenAddress& address, const ListenerLimits& limits,
                                                     std::vector<HttpRoute> routes, unsigned threads,
                                                     std::string name);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::server

#endif
