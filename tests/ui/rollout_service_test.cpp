// The rollout tab against the local server: a created link is copied and listed, a claim on
// a second "computer" is announced once and starts a sync; the account tab signs in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "server/lib/account_api.h"
#include "server/lib/http_faults.h"
#include "server/lib/relay_server.h"
#include "ui/app.h"
#include "ui/texts.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

class RolloutService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-rollout-test.XXXXXX";
    dir = mkdtemp(tmpl);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("QX_CONFIG", (dir / "cfg").c_str(), 1);
    saved_language = ui_language.load();
    ui_language = 0;
    faults = std::make_shared<server::FaultBoard>();
    api = std::make_shared<server::AccountApi>(std::map<std::string, std::string>{{"anna", "pw-anna"}}, faults);
    server::ServerOptions options;
    options.relay = server::ListenAddress{"127.0.0.1", 0};
    options.state_file = dir / "relay-state.json";
    auto r = server::RelayServer::start(options, api->routes());
    ASSERT_TRUE(r) << r.error();
    relay = std::move(*r);
    auto shared = std::make_shared<SharedState>();
    shared->relay_url = relay->url();
    app = app_new(shared, false, std::nullopt);
  }
  void TearDown() override {
    app.reset();
    relay.reset();
    ui_language.store(saved_language);
    std::filesystem::remove_all(dir);
  }
  std::string frame() { return headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }).text; }
  // Draws frames until the condition holds (at most about 10 s).
  template <class F>
  bool frames_until(F done) {
    for (int i = 0; i < 400; ++i) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  std::filesystem::path dir;
  std::uint8_t saved_language = 0;
  std::shared_ptr<server::FaultBoard> faults;
  std::shared_ptr<server::AccountApi> api;
  std::unique_ptr<server::RelayServer> relay;
  std::unique_ptr<App> app;
};

TEST_F(RolloutService, CreateListClaimAnnounce) {
  app->page = Page::Settings;
  app->settings_tab = SettingsTab::Deploy;
  EXPECT_NE(frame().find("Dafür musst du mit deinem Konto angemeldet sein."), std::string::npos);

  app->settings_tab = SettingsTab::Account;
  ASSERT_TRUE(start_login(app->account, relay->url(), "anna", "pw-anna"));
  ASSERT_TRUE(frames_until([&] { return app->account.session.has_value() && !app->account.slot->busy.load(); }));
  const std::string signed_in = frame();
  EXPECT_NE(signed_in.find("Abmelden"), std::string::npos) << signed_in;
  EXPECT_NE(signed_in.find("0 Geräte in der Liste"), std::string::npos) << signed_in;

  app->settings_tab = SettingsTab::Deploy;
  // What the create button starts, with the tab's inputs.
  app->account.slot->busy = true;
  setup_create_thread(relay->url(), app->account.session->token, "kassen-pw", "Kasse", 1, *app->rollout_result,
                      app->account.slot->busy);
  ASSERT_TRUE(frames_until([&] { return !app->setup_pending.empty(); }));
  EXPECT_EQ(app->rollout_status, "Link in der Zwischenablage.");
  ASSERT_EQ(app->setup_link.rfind("quorvantel://setup/", 0), 0u) << app->setup_link;
  const std::string code = app->setup_link.substr(std::string("quorvantel://setup/").size());
  const std::string listed = frame();
  EXPECT_NE(listed.find("Kasse (" + code + ") - wartet auf das andere Gerät"), std::string::npos) << listed;

  // The second computer redeems the link.
  ClaimSlot claim;
  claim_setup_job(relay->url(), code, "555666777", "Kasse 1", claim);
  ASSERT_TRUE(claim.result.take().value());
  app->next_inbox_refresh = AppClock::now();
  ASSERT_TRUE(frames_until([&] { return !app->setup_claimed.empty(); }));
  EXPECT_EQ(app->status_line, "Kasse 1 ist eingerichtet und liegt im Adressbuch.");
  const std::string shown = frame();
  EXPECT_NE(shown.find("Kasse 1  555 666 777  -  eingerichtet - im Adressbuch"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("kassen-pw"), std::string::npos) << "the device's password is never shown";

  // A later reply with the same device announces nothing again.
  app->status_line.clear();
  app->next_inbox_refresh = AppClock::now();
  const auto asked = faults->requests().size();
  ASSERT_TRUE(frames_until([&] { return faults->requests().size() > asked && !app->account.slot->busy.load(); }));
  frame();
  EXPECT_TRUE(app->status_line.empty());
}

}  // namespace
}  // namespace qx
