// The meeting server's listener: the JSON API under "/api/" on a port of its own. The
// signalling WebSocket ("/ws") joins it on the same listener. Runs on threads of its own;
// releasing the server stops and joins them.
#ifndef QX_SERVER_MEET_SERVER_H
#define QX_SERVER_MEET_SERVER_H

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "meet_api.h"
#include "options.h"

namespace qx::server {

// The path of the signalling WebSocket.
inline constexpr const char* kSignalPath = "/ws";

class MeetServer {
 public:
  // Binds the address (port 0: any free port) and serves `api` on `threads` threads.
  static Result<std::unique_ptr<MeetServer>> start(const ListenAddress& address, std::shared_ptr<MeetApi> api,
                                                   unsigned threads = 2);
  ~MeetServer();
  MeetServer(const MeetServer&) = delete;
  MeetServer& operator=(const MeetServer&) = delete;

  std::uint16_t port() const;
  // "http://HOST:PORT", the value QX_MEET takes.
  std::string url() const;
  MeetApi& api();

  struct Impl;

 private:
  explicit MeetServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::server

#endif
