// The account part of the service API on the relay's listener:
//
//   POST /qx/account/login          {"username","password"} -> 200 {"username","token"}, 401, 429
//   POST /qx/account/data?token=T   {"devices":[...]} -> the account's merged list with "rev"
//   POST /qx/setup/create?token=T   a one-time setup code; GET /qx/setup/inbox?token=T;
//   POST /qx/setup/revoke?token=T   POST /qx/setup/claim (no token; 404 unknown, 410 used up)
//
// Users come from --account NAME:PASSWORD or --accounts FILE. Everything lives in memory.
// The request log never holds a password: login and create bodies are logged redacted.
#ifndef QX_SERVER_ACCOUNT_API_H
#define QX_SERVER_ACCOUNT_API_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "server/listener/http_faults.h"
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
  static constexpr int kLoginFailuresPerMinute = 5;

  AccountApi(std::map<std::string, std::string> users,
             std::shared_ptr<FaultBoard> faults = std::make_shared<FaultBoard>());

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
  struct Account {
    std::string password;
    std::vector<Device> devices;
    std::uint64_t rev = 0;
    std::vector<std::uint64_t> failures;  // times of failed sign-ins within the last minute
    std::vector<Claim> claims;
  };
  // The account a token belongs to, or nothing; called under the lock.
  Account* account_of_token(const std::string& target, std::string* name);

  std::shared_ptr<FaultBoard> faults_;
  std::mutex mutex_;  // guards the accounts, tokens and setup codes together
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> tokens_;  // token -> account name
  std::map<std::string, SetupCode> codes_;
};

}  // namespace qx::server

#endif
