// The local server's relay port: the relay WebSocket ("/qx/ws") and plain HTTP routes
// (exact paths) under the same port, optionally behind TLS (wss:// and https://), on the
// listener core (server/listener/http_serve.h). The I/O runs on
// a thread per core (each connection on a strand of its own); releasing the server stops
// and joins them, then writes the state file a last time.
//
// What one client can take is bounded: connections per address, registrations per address
// and second, 10 s to register or connect, 64 KiB per text message, one memory budget for
// all queued frames (the receiver furthest behind is dropped when it is exceeded).
#ifndef QX_SERVER_RELAY_SERVER_H
#define QX_SERVER_RELAY_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "server/listener/http_types.h"
#include "server/listener/options.h"

namespace qx::server {

// The path of the relay WebSocket.
inline constexpr const char* kRelayPath = "/qx/ws";

class RelayServer {
 public:
  // Opens the state file, binds the relay address and starts serving.
  static Result<std::unique_ptr<RelayServer>> start(const ServerOptions& options, std::vector<HttpRoute> routes = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The port actually bound (useful with port 0).
  std::uint16_t port() const;
  // "ws://HOST:PORT/qx/ws" (wss:// with TLS) with the listening host as given.
  std::string url() const;
  // The URLs a client can use: url(), or for a wildcard address (0.0.0.0, ::) one per
  // address of this machine's interfaces.
  std::vector<std::string> client_urls() const;
  // Whether a host of that number is registered right now. Any thread.
  bool is_online(const std::string& number) const;

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::server

#endif
