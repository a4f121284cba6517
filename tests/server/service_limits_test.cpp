// The accounts and the feedback route against a stranger.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "server/releases/update_routes.h"
#include "server/services/account_api.h"
#include "support/env_guard.h"

namespace qx::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds AccountApi to its limits with a clock that stands still until a test moves it. login()
// stores its reply in last and token() reads the token out of it, so fetch a token before the next
// login replaces it; sync() posts a device list under such a token. The clock lambda keeps a
// pointer to this object and reads now, which is why now is declared ahead of api and why an
// Accounts must not be copied or moved. The last test leaves accounts aside: it calls the feedback
// route's handler directly and checks the log files.
struct Accounts {
  explicit Accounts(server::AccountLimits limits = {})
      : api({{"anna", "pw-anna"}, {"bert", "pw-bert"}}, std::make_shared<server::FaultBoard>(), limits,
            [this] { return now; }) {}
  unsigned login(const std::string& user, const std::string& pw, const std::string& peer = "10.0.0.1") {
    last = api.login({"POST", "/qx/account/login", json{{"username", user}, {"password", pw}}.dump(), peer});
    return last.status;
  }
  std::string token() { return json::parse(last.body)["token"]; }
  server::HttpReply sync(const std::string& token, const json& devices) {
    return api.data({"POST", "/qx/account/data?token=" + token, json{{"devices", devices}}.dump(), "10.0.0.1"});
  }
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  server::AccountApi api;
  server::HttpReply last;
};

TEST(AccountLimits, TokensExpireUnlessUsed) {
  server::AccountLimits limits;
  limits.token_lifetime = 24h;
  Accounts a(limits);
  ASSERT_EQ(a.login("anna", "pw-anna"), 200u);
  // Two tokens from separate logins live side by side; this one gets used, the other is left to
  // age.
  const auto used = a.token();
  ASSERT_EQ(a.login("anna", "pw-anna"), 200u);
  const auto idle = a.token();
  a.now += 20h;
  EXPECT_EQ(a.sync(used, json::array()).status, 200u);  // refreshed here
  a.now += 20h;
  // 40 h after login but only 20 h after the last use, so still within 24 h. The idle token has
  // gone the whole 40 h unused.
  EXPECT_EQ(a.sync(used, json::array()).status, 200u);
  EXPECT_EQ(a.sync(idle, json::array()).status, 401u);
  EXPECT_EQ(a.api.setup({"GET", "/qx/setup/inbox?token=" + idle, "", "10.0.0.1"}).status, 401u);
}

TEST(AccountLimits, FailuresCountPerAccountAndPerAddress) {
  Accounts a;
  // One address guessing across accounts is stopped although no account reached its limit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.login("anna", "x"), 401u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(a.login("bert", "x"), 401u);
  EXPECT_EQ(a.login("bert", "pw-bert"), 429u);
  EXPECT_EQ(a.login("nobody", "x"), 429u);
  // Another address signs in; the account counts its own failures from everywhere.
  EXPECT_EQ(a.login("anna", "pw-anna", "10.0.0.2"), 200u);
  // anna stood at 3 failures and the successful login did not clear them. These 2 make 5, so the
  // right password is refused even from an address without failures.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(a.login("anna", "x", "10.0.0.3"), 401u);
  EXPECT_EQ(a.login("anna", "pw-anna", "10.0.0.4"), 429u);
  // Just over a minute later both counts have run out, anna's and that of 10.0.0.1.
  a.now += 61s;
  EXPECT_EQ(a.login("anna", "pw-anna"), 200u);
}

TEST(AccountLimits, TheBookIsBoundedInBytes) {
  server::AccountLimits limits;
  limits.book_bytes = 64 * 1024;
  Accounts a(limits);
  ASSERT_EQ(a.login("anna", "pw-anna"), 200u);
  const auto token = a.token();
  json devices = json::array();
  // About 400 KB of names against a 64 KB book: the sync still succeeds, and its reply lists what
  // was kept.
  for (int i = 0; i < 100; ++i)
    devices.push_back({{"id", std::to_string(100000000 + i)}, {"name", std::string(4000, 'n')}, {"at", 1}});
  auto reply = a.sync(token, devices);
  ASSERT_EQ(reply.status, 200u);
  const auto kept = json::parse(reply.body)["devices"].size();
  EXPECT_GT(kept, 0u);
  // Each name alone takes 4000 bytes and 65536 / 4000 is about 16.4, so at most 16 entries fit.
  EXPECT_LT(kept, 17u);
  // A newer small entry still replaces its older self.
  auto update = json::array({{{"id", "100000000"}, {"name", "kurz"}, {"at", 2}}});
  auto after = json::parse(a.sync(token, update).body)["devices"];
  EXPECT_EQ(after[0]["name"], "kurz");
}

TEST(AccountLimits, ClaimsPerCodeAreBounded) {
  server::AccountLimits limits;
  limits.claims_per_code = 3;
  Accounts a(limits);
  ASSERT_EQ(a.login("anna", "pw-anna"), 200u);
  const auto token = a.token();
  // max_uses 0 does not stop the three claims below, so the 410 after them is claims_per_code at
  // work.
  auto created = a.api.setup({"POST", "/qx/setup/create?token=" + token, R"({"max_uses":0,"password":"p"})", "10.0.0.1"});
  ASSERT_EQ(created.status, 200u);
  const std::string code = json::parse(created.body)["code"];
  // The same device claims each time: repeats count towards the limit and are listed one by one in
  // the inbox.
  const std::string claim = json{{"code", code}, {"id", "123456789"}, {"name", "PC"}}.dump();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.api.setup({"POST", "/qx/setup/claim", claim, "10.0.0.5"}).status, 200u);
  EXPECT_EQ(a.api.setup({"POST", "/qx/setup/claim", claim, "10.0.0.5"}).status, 410u);
  auto inbox = json::parse(a.api.setup({"GET", "/qx/setup/inbox?token=" + token, "", "10.0.0.1"}).body);
  EXPECT_EQ(inbox["claimed"].size(), 3u);
}

TEST(FeedbackLimits, SizeRateSingleLinesAndRotation) {
  TempDir dir;
  server::UpdateServeOptions options;
  options.feedback_log = dir / "feedback.log";
  options.feedback_max_bytes = 1000;
  options.feedback_per_minute = 3;
  options.feedback_log_max_bytes = 2000;
  auto started = server::UpdateServer::start("127.0.0.1", options);
  ASSERT_TRUE(started) << started.error();
  auto routes = (*started)->routes();
  auto feedback = routes.back().handler;
  // The handler was picked by position, so make sure the last route really is the feedback one.
  ASSERT_EQ(routes.back().path, "/qx-feedback");
  auto post = [&](const std::string& body, const std::string& peer) { return feedback({"POST", "/qx-feedback", body, peer}).status; };
  // One byte over the limit. The refusal uses up none of the three posts a minute, as the next
  // three still pass.
  EXPECT_EQ(post(std::string(1001, 'x'), "10.0.0.1"), 413u);
  // A raw line break would let a sender fake a second log entry, so it has to be stored as an
  // escape.
  EXPECT_EQ(post("{\"text\":\"a\"}\n{\"forged\":true}", "10.0.0.1"), 200u);
  EXPECT_EQ(post(std::string(900, 'y'), "10.0.0.1"), 200u);
  EXPECT_EQ(post(std::string(900, 'z'), "10.0.0.1"), 200u);
  EXPECT_EQ(post("{}", "10.0.0.1"), 429u) << "the fourth in a minute";
  // Another address has its own allowance. The log holds 34 + 901 + 901 = 1836 bytes by now; 901
  // more would pass 2000, so the old content moves to feedback.log.1 first.
  EXPECT_EQ(post(std::string(900, 'w'), "10.0.0.2"), 200u);

  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string current = read(dir / "feedback.log"), older = read(dir / "feedback.log.1");
  EXPECT_LE(current.size(), 2000u);
  EXPECT_NE(older.find("{\"text\":\"a\"}\\u000a{\"forged\":true}\n"), std::string::npos) << older;
  EXPECT_EQ(std::count(older.begin(), older.end(), '\n'), 3) << "one line per body";
  EXPECT_EQ(current, std::string(900, 'w') + "\n");
}

}  // namespace
}  // namespace qx::testing
