#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "directory/release.h"
#include "directory/update_thread.h"
#include "support/env_guard.h"

namespace qx {
namespace {

ReleaseInfo newer() { return ReleaseInfo{"0.27.0", "http://127.0.0.1:1/p", std::string(64, 'a'), 10, ""}; }
ReleaseInfo current() { return ReleaseInfo{PROGRAM_VERSION, "", "", 0, ""}; }

// Drives cycles in virtual minutes: `at_minute` runs before each minute's look.
struct Script {
  SharedState shared;
  std::deque<Result<ReleaseInfo>> checks;
  std::vector<std::pair<int, std::string>> installs;  // (minute, version)
  std::vector<std::string> statuses;
  std::string install_failure = "Pruefsumme falsch";
  int minute = 0;
  int stop_after = 1 << 30;
  std::function<void(int)> at_minute = [](int) {};

  UpdateHooks hooks() {
    UpdateHooks h;
    h.check = [this] {
      auto r = checks.front();
      checks.pop_front();
      return r;
    };
    h.install = [this](const ReleaseInfo& info) {
      installs.emplace_back(minute, info.version);
      statuses.push_back(shared.update_status.get());
      return install_failure;
    };
    h.wait_minute = [this] {
      if (minute >= stop_after) return false;
      ++minute;
      at_minute(minute);
      return true;
    };
    return h;
  }
};

TEST(UpdateCycle, FirstCheckAtOnceThenEveryThirtyMinutes) {
  Script s;
  s.checks = {Result<ReleaseInfo>(current()), Result<ReleaseInfo>(fail("keine Verbindung")), Result<ReleaseInfo>(current())};
  auto hooks = s.hooks();
  EXPECT_TRUE(run_update_cycle(s.shared, hooks));
  EXPECT_EQ(s.minute, 30);
  EXPECT_EQ(s.shared.update_status.get(), "Aktuell (v0.26.10)");
  EXPECT_TRUE(run_update_cycle(s.shared, hooks));
  EXPECT_EQ(s.minute, 60);
  EXPECT_EQ(s.shared.update_status.get(), "Update-Pruefung: keine Verbindung");
  s.stop_after = 65;
  EXPECT_FALSE(run_update_cycle(s.shared, hooks));
  EXPECT_TRUE(s.checks.empty());
}

TEST(UpdateCycle, ARunningSessionHoldsTheInstallationBack) {
  Script s;
  s.checks = {Result<ReleaseInfo>(newer())};
  s.shared.viewer_running.store(true);
  s.shared.transfer_state.set(std::shared_ptr<TransferState>());
  s.at_minute = [&](int m) {
    if (m == 4) s.shared.viewer_running.store(false);
  };
  s.install_failure = "Pruefsumme falsch";
  ASSERT_TRUE(run_update_cycle(s.shared, s.hooks()));
  // Found at once, installed in the first minute after the session ended, then no retry.
  ASSERT_EQ(s.installs.size(), 1u);
  EXPECT_EQ(s.installs[0], (std::pair<int, std::string>{4, "0.27.0"}));
  EXPECT_EQ(s.statuses[0], "Installiere Update 0.27.0 ...");
  EXPECT_EQ(s.shared.update_status.get(), "Update fehlgeschlagen: Pruefsumme falsch");
  EXPECT_EQ(s.shared.release_info.get(), newer());
}

TEST(UpdateCycle, EachSessionFlagBlocks) {
  for (int flag = 0; flag < 3; ++flag) {
    Script s;
    s.checks = {Result<ReleaseInfo>(newer())};
    if (flag == 0) s.shared.viewer_connected.store(true);
    if (flag == 1) s.shared.viewer_running.store(true);
    if (flag == 2) s.shared.host_transfer_state.set(std::shared_ptr<TransferState>(reinterpret_cast<TransferState*>(8), [](TransferState*) {}));
    EXPECT_TRUE(update_blocked(s.shared)) << flag;
    ASSERT_TRUE(run_update_cycle(s.shared, s.hooks()));
    EXPECT_TRUE(s.installs.empty()) << flag;
    EXPECT_EQ(s.shared.update_status.get(), "Update 0.27.0 verfuegbar (dieser Stand: 0.26.10)");
  }
}

TEST(UpdateCycle, AFailureStopsRetriesUntilTheNextCheck) {
  Script s;
  s.checks = {Result<ReleaseInfo>(newer()), Result<ReleaseInfo>(fail("weg"))};
  auto hooks = s.hooks();
  ASSERT_TRUE(run_update_cycle(s.shared, hooks));
  ASSERT_EQ(s.installs.size(), 1u);
  EXPECT_EQ(s.installs[0].first, 0);
  // The release stays pending through a failed check and is tried again in its first minute.
  ASSERT_TRUE(run_update_cycle(s.shared, hooks));
  ASSERT_EQ(s.installs.size(), 2u);
  EXPECT_EQ(s.installs[1].first, 31);
  EXPECT_EQ(s.shared.update_status.get(), "Update fehlgeschlagen: Pruefsumme falsch");
}

TEST(UpdateCycle, AutoUpdateOffKeepsTheReleasePendingUntilSwitchedOn) {
  Script s;
  s.checks = {Result<ReleaseInfo>(newer()), Result<ReleaseInfo>(current())};
  s.shared.auto_update.store(false);
  s.at_minute = [&](int m) {
    if (m == 7) s.shared.auto_update.store(true);
  };
  auto hooks = s.hooks();
  ASSERT_TRUE(run_update_cycle(s.shared, hooks));
  ASSERT_EQ(s.installs.size(), 1u);
  EXPECT_EQ(s.installs[0].first, 7);
  // A later check that finds nothing newer empties the pending release.
  ASSERT_TRUE(run_update_cycle(s.shared, hooks));
  EXPECT_FALSE(s.shared.release_info.get().has_value());
  EXPECT_EQ(s.shared.update_status.get(), "Aktuell (v0.26.10)");
  EXPECT_EQ(s.installs.size(), 1u);
}

TEST(UpdateChecker, ReleasingTheHandleStopsTheThread) {
  auto shared = std::make_shared<SharedState>();
  std::atomic<int> checks{0};
  UpdateHooks hooks;
  hooks.check = [&] {
    ++checks;
    return Result<ReleaseInfo>(current());
  };
  hooks.install = [](const ReleaseInfo&) { return std::string("x"); };
  {
    UpdateChecker checker(shared, hooks);
    for (int i = 0; i < 500 && checks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }  // joins although the thread waits for its minute
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(shared->update_status.get(), "Aktuell (v0.26.10)");
}

TEST(UpdateChecker, ReleasingTheHandleEndsACheckThatGetsNoAnswer) {
  // A listener that takes connections and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  testing::EnvGuard env;
  env.set("QX_UPDATE_URL", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/qx/version");

  auto shared = std::make_shared<SharedState>();
  {
    UpdateChecker checker(shared);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }  // returns although the server never answers
  EXPECT_EQ(shared->update_status.get().rfind("Update-Pruefung: ", 0), 0u) << shared->update_status.get();
  ::close(listener);
}

}  // namespace
}  // namespace qx
