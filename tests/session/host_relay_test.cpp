// The host relay session and a viewer session over the real local relay on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "server/relay/relay_server.h"
#include "session/session_pair.h"
#include "session/temp_config.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Waits until the condition holds; a bound against a hanging test, never a speed check.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

struct LocalRelay {
  test::TempConfig config;
  std::unique_ptr<server::RelayServer> server;
  LocalRelay() {
    start_runtime(4);
    server::ServerOptions options;
    options.relay = {"127.0.0.1", 0};
    options.state_file = config.dir() / "relay-state.json";
    auto s = server::RelayServer::start(options);
    EXPECT_TRUE(s) << s.error();
    if (s) server = std::move(*s);
  }
};

HostHooks quick_hooks() {
  HostHooks hooks;
  hooks.autoconfirm = [] { return false; };
  hooks.permanent_passwords = [] { return std::vector<PermanentPassword>{}; };
  hooks.tick = 20ms;
  hooks.reconnect_wait = 100ms;
  hooks.replaced_wait = 1200ms;
  return hooks;
}

TEST(HostRelay, RegistersRunsASessionAndStepsBackWhenReplaced) {
  LocalRelay relay;
  ASSERT_TRUE(relay.server);
  auto host = test::make_shared_state("geheim", "Host");
  host->relay_url = relay.server->url();
  // An identity written in capitals registers like its lower-case form.
  TaskHandle host_task = start_host_relay_session(std::string(64, 'A'), host, false, quick_hooks());
  ASSERT_TRUE(eventually([&] { return !host->own_id.get().empty(); }));
  std::string id = host->own_id.get();
  EXPECT_EQ(host->host_status.get(), "Bereit - warte auf Verbindungen");

  // A viewer with the right password gets in; when it goes, the host is free again.
  auto viewer = test::make_shared_state("", "Betrachter");
  viewer->relay_url = relay.server->url();
  TaskHandle viewer_task = start_viewer_session(viewer, id, "geheim");
  ASSERT_TRUE(eventually([&] { return viewer->viewer_connected.load(); })) << viewer->viewer_status.get();
  EXPECT_EQ(host->session_line.get(), "Verbunden - Bildschirm wird geteilt");
  EXPECT_EQ(host->session_code.get(), viewer->session_code.get());
  viewer_task = TaskHandle();  // aborted, as the window does: the relay tells the host
  EXPECT_TRUE(eventually([&] { return host->session_line.get() == "Keine aktive Sitzung"; }));

  // A second host with the same identity in lower case takes the number over.
  auto twin = test::make_shared_state("anders", "Zwilling");
  twin->relay_url = relay.server->url();
  TaskHandle twin_task = start_host_relay_session(std::string(64, 'a'), twin, true, quick_hooks());
  ASSERT_TRUE(eventually([&] { return twin->own_id.get() == id; }));
  EXPECT_TRUE(eventually([&] {
    return host->host_status.get() == "Relay-Fehler: an anderer Stelle neu registriert" && host->own_id.get().empty();
  }));
  // Outside agent mode the replaced host waits before it registers again, then takes the
  // number back; the twin (agent mode) is replaced in turn.
  EXPECT_TRUE(eventually([&] { return host->own_id.get() == id; }));
  EXPECT_TRUE(eventually([&] { return twin->host_status.get().find("neu registriert") != std::string::npos; }));
}

TEST(HostRelay, ViewerFailuresReachTheViewerStatus) {
  LocalRelay relay;
  ASSERT_TRUE(relay.server);
  auto host = test::make_shared_state("geheim", "Host");
  host->relay_url = relay.server->url();
  TaskHandle host_task = start_host_relay_session(std::string(64, 'c'), host, false, quick_hooks());
  ASSERT_TRUE(eventually([&] { return !host->own_id.get().empty(); }));

  struct Case {
    std::string device;
    std::optional<std::string> password;
    std::string status;
  } cases[] = {
      {host->own_id.get(), "falsch", "Fehler: Passwort falsch"},
      {"999999999", "geheim", "Fehler: ID ist nicht online"},
  };
  for (const auto& c : cases) {
    auto viewer = test::make_shared_state("", "Betrachter");
    viewer->relay_url = relay.server->url();
    TaskHandle task = start_viewer_session(viewer, c.device, c.password);
    EXPECT_TRUE(eventually([&] { return viewer->viewer_status.get() == c.status; })) << viewer->viewer_status.get();
    EXPECT_FALSE(viewer->viewer_running);
    EXPECT_FALSE(viewer->outgoing_queue.get().has_value());
  }
  // A relay that cannot be reached: the connect error, nothing else started.
  auto viewer = test::make_shared_state("", "Betrachter");
  viewer->relay_url = "ws://127.0.0.1:1/qx/ws";
  TaskHandle task = start_viewer_session(viewer, "1", "x");
  // The final status is written last, after viewer_running is cleared.
  EXPECT_TRUE(eventually([&] { return viewer->viewer_status.get().rfind("Fehler: ", 0) == 0; }));
  EXPECT_EQ(viewer->viewer_status.get().rfind("Fehler: IO error: ", 0), 0u) << viewer->viewer_status.get();
  EXPECT_FALSE(viewer->viewer_running);
}

}  // namespace
}  // namespace qx
