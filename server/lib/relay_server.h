// The local server's listener: one port for the relay WebSocket ("/qx/ws") and plain HTTP
// routes under the same port. Runs on a thread of its own; releasing the server stops it.
#ifndef QX_SERVER_RELAY_SERVER_H
#define QX_SERVER_RELAY_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "options.h"

namespace qx::server {

// The path of the relay WebSocket.
inline constexpr const char* kRelayPath = "/qx/ws";

// A plain HTTP request (not a WebSocket upgrade) as a route sees it.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields
  std::chrono::milliseconds delay{0};                         // test switch: answer this much later
};

// Requests whose path starts with `prefix` go to `handler` (first match wins; none: 404).
// Handlers run on the server's thread and must not block for long.
struct HttpRoute {
  std::string prefix;
  std::function<HttpReply(const HttpRequest&)> handler;
};

class RelayServer {
 public:
  // Opens the state file, binds the relay address and starts serving.
  static Result<std::unique_ptr<RelayServer>> start(const ServerOptions& options, std::vector<HttpRoute> routes = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The port actually bound (useful with port 0).
  std::uint16_t port() const;
  // "ws://HOST:PORT/qx/ws" with the listening host as given.
  std::string url() const;
  // Whether a host of that number is registered right now. Only from route handlers.
  bool is_online(const std::string& number) const;

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::server

#endif
