// The meeting server's listener: the JSON API under "/api/" on a port of its own. The
// signalling WebSocket ("/ws") joins it on the same listener. Runs on the listener core
// (per-address cap, request limits, a pause when out of descriptors) on threads of its own;
// releasing the server stops and joins them. A participant for whom more than the send
// budget waits is disconnected.
#ifndef QX_SERVER_MEET_SERVER_H
#define QX_SERVER_MEET_SERVER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "core/result.h"
#include "meet_api.h"
#include "meet_signal.h"
#include "server/listener/options.h"

namespace qx::server {

class MeetMedia;

// The path of the signalling WebSocket.
inline constexpr const char* kSignalPath = "/ws";

class MeetServer {
 public:
  // Binds the address (port 0: any free port) and serves `api` on `threads` threads.
  // The signalling rules come from `hub` (a fresh one when none is given); rooms the meeting
  // API created are known to it as well.
  static Result<std::unique_ptr<MeetServer>> start(const ListenAddress& address, std::shared_ptr<MeetApi> api,
                                                   unsigned threads = 2, std::shared_ptr<SignalHub> hub = nullptr,
                                                   const ListenerLimits& limits = {},
                                                   std::uint64_t send_budget = 1024 * 1024);
  ~MeetServer();
  MeetServer(const MeetServer&) = delete;
  MeetServer& operator=(const MeetServer&) = delete;

  std::uint16_t port() const;
  // "http://HOST:PORT", the value QX_MEET takes.
  std::string url() const;
  MeetApi& api();
  SignalHub& signal();
  // The media relay on the listener's address (UDP), or nothing when it could not start.
  MeetMedia* media();
  // Hands frames to their connections (the media side's and the test hooks' messages).
  void deliver(std::vector<SignalOut> frames);
  // Test hooks: a "cursor" or "speaker" message to every participant of a room.
  void send_cursor(const std::string& room, std::uint64_t peer, double x, double y);
  void send_speaker(const std::string& room, std::optional<std::uint64_t> peer);

  struct Impl;

 private:
  explicit MeetServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::server

#endif
