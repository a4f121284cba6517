// The Start page's recent connections against the local relay's presence service: after a
// restart the devices recorded before read "Online" as the service reports them, without the
// Devices page ever being drawn.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "directory/address_book.h"
#include "directory/partner_ops.h"
#include "server/relay/relay_server.h"
#include "server/services/service_api.h"
#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

class StartPagePresence : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (dir / "home").string());
    env.set("QX_CONFIG", (dir / "cfg").string());
    language = ui_language.load();
    ui_language.store(0);
    service = std::make_shared<server::ServiceApi>();
    server::ServerOptions options;
    options.relay = server::ListenAddress{"127.0.0.1", 0};
    options.state_file = dir / "relay-state.json";
    auto r = server::RelayServer::start(options, service->routes());
    ASSERT_TRUE(r) << r.error();
    relay = std::move(*r);
  }
  void TearDown() override {
    app.reset();
    relay.reset();
    ui_language.store(language);
  }

  // The program as it starts again: the book of an earlier run, a fresh window.
  void restart(const Book& book) {
    save_partners(book);
    auto shared = std::make_shared<SharedState>();
    shared->relay_url = relay->url();
    app = app_new(shared, false, std::nullopt);
  }
  std::string frame() { return headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }).text; }
  bool online(const std::string& id) {
    auto p = presence_of(*app->presence, id);
    return p && p->online;
  }
  // Waits on the presence record (the poll runs on its own thread), at most about 15 s.
  template <class F>
  bool until(F done, bool draw) {
    for (int i = 0; i < 600; ++i) {
      if (draw) frame();
      if (done()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  testing::EnvGuard env;
  testing::TempDir dir;
  std::uint8_t language = 0;
  std::shared_ptr<server::ServiceApi> service;
  std::unique_ptr<server::RelayServer> relay;
  std::unique_ptr<App> app;
};

Partner connected(const std::string& id, const std::string& name, std::uint64_t last) {
  Partner p;
  p.id = id;
  p.name = name;
  p.last = last;
  p.count = 1;
  return p;
}

TEST_F(StartPagePresence, RecentDevicesAreOnlineAfterARestartWithoutTheDevicesPage) {
  service->set_presence("555000111", server::DevicePresence{true, "Büro", 1});
  Book book;
  book.entries = {connected("555000111", "Büro", 2'000'000), connected("555000222", "Labor", 1'000'000)};
  restart(book);

  // Asked for from the start: no page has been drawn yet.
  ASSERT_TRUE(until([&] { return online("555000111"); }, false)) << "the recent device was never asked for";
  const std::string text = frame();
  ASSERT_NE(text.find("Büro"), std::string::npos) << text;
  EXPECT_NE(text.find("Online"), std::string::npos) << text;
  EXPECT_NE(text.find("Offline"), std::string::npos) << "the other device stays offline: " << text;

  // A device connected to in this run joins the recent rows and is asked for from then on,
  // still without the Devices page.
  service->set_presence("777000333", server::DevicePresence{true, "Neu", 2});
  Partner& fresh = upsert_partner(app->book, "777000333");
  fresh.name = "Neu";
  fresh.last = 3'000'000;
  fresh.count = 1;
  EXPECT_TRUE(until([&] { return online("777000333"); }, true)) << "the new recent row is not asked for";
}

}  // namespace
}  // namespace qx
