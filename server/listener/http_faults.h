// Test switches of the local server's plain HTTP routes: faults a route's replies take on,
// and a log of the requests it received.
//
// A fault belongs to a route by name ("online", "meetings", "meeting", "teilnehmer"). The
// log never holds a secret or a body: the values of "pass" and "token" in a query are
// replaced, a body is kept as its size, and only the newest entries are kept.
#ifndef QX_SERVER_HTTP_FAULTS_H
#define QX_SERVER_HTTP_FAULTS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "server/listener/http_types.h"

namespace qx::server {

struct RouteFault {
  std::optional<unsigned> status;      // this status, the route's own body kept
  std::optional<std::string> body;     // this body instead of the route's
  bool gzip = false;                   // body packed with gzip ("content-encoding: gzip")
  std::string redirect;                // 302 to this location, nothing else
  std::uint64_t oversize = 0;          // a JSON string body of exactly this many bytes
  bool bad_utf8 = false;               // a body holding bytes that are not UTF-8
  std::chrono::milliseconds delay{0};  // the reply this much later
};

// "ROUTE:KIND[=VALUE]" of the --fault switch: status=N, body=TEXT, gzip, redirect=URL,
// oversize=N, bad-utf8, delay=MS. Several switches on one route add up.
Status parse_fault(std::string_view text, std::map<std::string, RouteFault>& faults);

// One request as the log keeps it.
struct LoggedRequest {
  std::string route;
  std::string method;
  std::string target;      // secrets of the query replaced, cut to kMaxTarget bytes
  std::uint64_t size = 0;  // of the body
};

// The target with the values of "pass" and "token" replaced by "***".
std::string redact_target(std::string_view target);

// gzip member of the bytes (for the gzip switch).
std::string gzip_pack(std::string_view bytes);

// Faults and the request log of a set of routes; safe from any thread.
class FaultBoard {
 public:
  // The log keeps this many of the newest requests.
  static constexpr std::size_t kMaxLogged = 10000;
  static constexpr std::size_t kMaxTarget = 2048;

  FaultBoard() = default;
  explicit FaultBoard(std::map<std::string, RouteFault> faults) : faults_(std::move(faults)) {}
  ~FaultBoard();
  FaultBoard(const FaultBoard&) = delete;
  FaultBoard& operator=(const FaultBoard&) = delete;

  void set(const std::string& route, RouteFault fault);
  void clear();
  // Appends every logged request as one line to this file as well.
  Status log_to(const std::filesystem::path& file);

  // Logs the request, then gives the route's reply with the route's fault applied.
  HttpReply answer(const std::string& route, const HttpRequest& request, HttpReply own);

  std::vector<LoggedRequest> requests() const;

 private:
  mutable std::mutex faults_mutex_;
  std::map<std::string, RouteFault> faults_;
  mutable std::mutex log_mutex_;
  std::deque<LoggedRequest> log_;
  std::FILE* log_file_ = nullptr;
};

// The reply of a bad request (400) and of an unknown path (404), as plain text.
HttpReply bad_request(std::string_view why);
HttpReply not_found();
HttpReply json_reply(unsigned status, std::string body);

// Percent-decoded value of a query parameter of the target ('+' is a blank); none when
// missing or not decodable.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

}  // namespace qx::server

#endif
