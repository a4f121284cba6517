// A viewer that pairs with the real host over the real relay and then stalls is rejected
// after one handshake step; the host is then free for a real viewer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <thread>

#include "core/net.h"
#include "server/relay/relay_server.h"
#include "session/session_pair.h"
#include "session/temp_config.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(runtime(), std::move(aw), boost::asio::use_future);
  if (fut.wait_for(10s) != std::future_status::ready) std::abort();  // a hang, not a speed check
  return fut.get();
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

std::string text_of(const RelayIncoming& m) {
  auto* t = std::get_if<RelayText>(&m);
  return t ? t->text : std::string("(keine Textnachricht)");
}

TEST(HostGuardRelay, StallingViewerIsDroppedAndARealViewerGetsIn) {
  start_runtime(4);
  test::TempConfig config;
  server::ServerOptions options;
  options.relay = {"127.0.0.1", 0};
  options.state_file = config.dir() / "relay-state.json";
  auto relay = server::RelayServer::start(options);
  ASSERT_TRUE(relay) << relay.error();

  auto host = test::make_shared_state("geheim", "Host");
  host->relay_url = (*relay)->url();
  HostHooks hooks;
  hooks.autoconfirm = [] { return false; };
  hooks.permanent_passwords = [] { return std::vector<PermanentPassword>{}; };
  hooks.tick = 20ms;
  hooks.handshake_step = 400ms;
  TaskHandle host_task = start_host_relay_session(std::string(64, 'd'), host, false, hooks);
  ASSERT_TRUE(eventually([&] { return !host->own_id.get().empty(); }));
  const std::string id = host->own_id.get();

  // The staller knows the number, pairs, and sends nothing more.
  auto staller = run(relay_connect((*relay)->url()));
  ASSERT_TRUE(staller) << staller.error();
  ASSERT_TRUE(run(staller->write_text(R"({"t":"connect","id":")" + id + R"("})")));
  EXPECT_NE(text_of(run(staller->read())).find("paired"), std::string::npos);

  auto early = test::make_shared_state("", "Betrachter");
  early->relay_url = (*relay)->url();
  {
    TaskHandle task = start_viewer_session(early, id, "geheim");
    EXPECT_TRUE(eventually([&] { return early->viewer_status.get() == "Fehler: Host hat bereits eine Sitzung"; }))
        << early->viewer_status.get();
  }

  // The host gives up on it and leaves the pair: the staller hears "peer_gone".
  for (;;) {
    auto m = run(staller->read());
    if (std::holds_alternative<RelayBinary>(m)) continue;  // "rejected"
    EXPECT_NE(text_of(m).find("peer_gone"), std::string::npos) << text_of(m);
    break;
  }
  EXPECT_EQ(host->session_line.get(), "Sitzung beendet: Zeitlimit der Anmeldung ueberschritten");

  auto viewer = test::make_shared_state("", "Betrachter");
  viewer->relay_url = (*relay)->url();
  TaskHandle viewer_task = start_viewer_session(viewer, id, "geheim");
  EXPECT_TRUE(eventually([&] { return viewer->viewer_connected.load(); })) << viewer->viewer_status.get();
}

}  // namespace
}  // namespace qx
