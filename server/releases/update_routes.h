// Releases and feedback on the local server: the release document at "/qx/version" and
// "/qx-feedback" on the relay listener, and the package itself on a listener of its own
// (the listener core: the file is streamed in pieces, a stalled reader is dropped).
//
//   Command line: take_update_switches
//     --update-package FILE     serve FILE as the newest release
//     --update-version TEXT     its version
//     --update-fault NAME       no-url, wrong-size, wrong-digest, mz, short-digest, oversized,
//                               404, stall
//     --update-stall-ms N       how long a stalled body waits before the connection closes
//     --feedback-log FILE       one line per feedback body received
//     --feedback-status N       the status "/qx-feedback" answers with (default 200)
//     --feedback-max-bytes N    a larger feedback body gets 413 (default 65536)
//     --feedback-per-minute N   feedback bodies one address may send a minute (default 10)
//     --feedback-log-max-kib N  the log moves to FILE.1 when it would pass this (default 10240)
#ifndef QX_SERVER_UPDATE_ROUTES_H
#define QX_SERVER_UPDATE_ROUTES_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "server/listener/listener_limits.h"
#include "server/relay/relay_server.h"

namespace qx::server {

enum class UpdateFault { None, NoUrl, WrongSize, WrongDigest, Mz, ShortDigest, Oversized, NotFound, Stall };

struct UpdateServeOptions {
  std::filesystem::path package;
  std::string version;
  UpdateFault fault = UpdateFault::None;
  unsigned stall_ms = 3000;
  std::filesystem::path feedback_log;
  unsigned feedback_status = 200;
  std::uint64_t feedback_max_bytes = 64 * 1024;
  std::uint64_t feedback_per_minute = 10;
  std::uint64_t feedback_log_max_bytes = 10ull * 1024 * 1024;
};

struct UpdateSwitches {
  UpdateServeOptions options;
  std::vector<std::string_view> rest;  // everything that is not ours, in order
};

Result<UpdateSwitches> take_update_switches(const std::vector<std::string_view>& args);

// The package listener and the routes. Routes hold a share of the state, so the relay may
// outlive this object; the package listener stops when it is released.
class UpdateServer {
 public:
  // Binds the package listener on `host` (any free port) when a package is given; it runs
  // on the listener core with these limits.
  static Result<std::unique_ptr<UpdateServer>> start(const std::string& host, UpdateServeOptions options,
                                                     const ListenerLimits& limits = {});
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::vector<HttpRoute> routes() const;
  // "http://HOST:PORT/pkg/quorvantel-VERSION"; empty without a package.
  std::string package_url() const;

  struct State;

 private:
  explicit UpdateServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// "ws://H:P/qx/ws" -> "http://H:P/qx/version".
std::string release_document_address(const std::string& relay_url);

}  // namespace qx::server

#endif
