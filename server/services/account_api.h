// The account part of the service API on the relay's listener:
//
//   POST /qx/account/login          {"username","password"} -> 200 {"username","token"}, 401, 429
//   POST /qx/account/data?token=T   {"devices":[...]} -> the account's merged list with "rev"
//   POST /qx/setup/create?token=T   a one-time setup code; GET /qx/setup/inbox?token=T;
//   POST /qx/setup/revoke?token=T   POST /qx/setup/claim (no token; 404 unknown, 410 used up)
//
// Users come from --account NAME:PASSWORD or --accounts FILE. Everything lives in memory.
// The request log keeps no body at all (method, route and size only).
//
// Against strangers: a token lasts `token_lifetime` after its last use; failed sign-ins are
// counted per account and per sender address (429 beyond `failures_per_minute`); an address
// book is bounded in bytes and merged under its own lock, never under the one every sign-in
// takes; a setup code collects at most `claims_per_code` claims.
#ifndef QX_SERVER_ACCOUNT_API_H
#define QX_SERVER_ACCOUNT_API_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "server/listener/http_faults.h"
#include "server/listener/options.h"
#include "server/relay/relay_server.h"

namespace qx::server {

// "NAME:PASSWORD" lines (blank lines and lines starting with '#' skipped).
Result<std::map<std::string, std::string>> parse_account_lines(std::string_view text);

// "--account NAME:PASSWORD" (repeatable) and "--accounts FILE" taken from the command line.
struct AccountSwitches {
  std::map<std::string, std::string> users;
  std::vector<std::string_view> rest;
};
Result<AccountSwitches> take_account_switches(const std::vector<std::string_view>& args);

class AccountApi {
 public:
  static constexpr std::size_t kMaxDevices = 5000;
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  AccountApi(std::map<std::string, std::string> users,
             std::shared_ptr<FaultBoard> faults = std::make_shared<FaultBoard>(), AccountLimits limits = {},
             Now now = Clock::now);

  std::vector<HttpRoute> routes();
  FaultBoard& faults() { return *faults_; }

  HttpReply login(const HttpRequest& request);
  HttpReply data(const HttpRequest& request);
  HttpReply setup(const HttpRequest& request);

  struct Device {
    std::string id, name, group, note;
    bool favorite = false;
    std::uint64_t last = 0;
    std::uint64_t count = 0;
    std::uint64_t seconds = 0;
    std::uint64_t at = 0;
    bool deleted = false;
  };
  struct SetupCode {
    std::string owner, password, name_hint;
    std::uint64_t max_uses = 1, uses = 0, at = 0;
    bool revoked = false;
  };
  struct Claim {
    std::string code, id, name, password;
    std::uint64_t at = 0;
  };

 private:
  struct Book {
    std::vector<Device> devices;
    std::map<std::string, std::size_t> index;  // id -> position in devices
    std::uint64_t rev = 0;
    std::uint64_t bytes = 0;                   // of the devices' texts
  };
  struct Session {
    std::string user;
    Clock::time_point expires;
  };
  // The account a token belongs to (refreshing it), or nothing.
  std::optional<std::string> user_of_token(const std::string& target);
  // Counts a failure of this key ("u:NAME" or "a:ADDRESS"); true while it is under the limit.
  bool failures_below_limit(const std::string& key, Clock::time_point now);
  void count_failure(const std::string& key, Clock::time_point now);

  std::shared_ptr<FaultBoard> faults_;
  AccountLimits limits_;
  Now now_;
  const std::map<std::string, std::string> passwords_;  // never changes: read without a lock
  std::mutex tokens_mutex_;                              // guards tokens_ (every sign-in)
  std::map<std::string, Session> tokens_;
  std::mutex failures_mutex_;                            // guards failures_
  std::map<std::string, std::deque<Clock::time_point>> failures_;
  std::mutex books_mutex_;                               // guards books_ (the sync's merge)
  std::map<std::string, Book> books_;
  std::mutex codes_mutex_;                               // guards setup_ (codes and their claims)
  struct Setup {
    std::map<std::string, SetupCode> codes;
    std::map<std::string, std::vector<Claim>> claims;    // by owner
  } setup_;
};

}  // namespace qx::server

#endif
