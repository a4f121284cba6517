// The rollout tab against the local server: a created link is copied and listed, a claim on
// a second "computer" is announced once and starts a sync; the account tab signs in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "core/config.h"
#include "server/listener/http_faults.h"
#include "server/relay/relay_server.h"
#include "server/services/account_api.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/dialogs/setup_dialog.h"
#include "ui/seams.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Plays rollout end to end in one process: a relay server with the account API's routes listens on
// loopback, and Apps talk to it while headless frames drive them. Network work runs in the
// background and its results enter an App only when app_update runs, so the tests wait by drawing
// frames. The first test signs in, creates a link, lets a second App claim it and expects one
// announcement; the second claims a code the server does not know. SetUp points HOME and QX_CONFIG
// into a temporary directory before any App exists, and the fault board doubles as the request
// counter.
class RolloutService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-rollout-test.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
    // array and not a pointer to a literal.
    dir = mkdtemp(tmpl);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("QX_CONFIG", (dir / "cfg").c_str(), 1);
    saved_language = ui_language.load();
    // The texts asserted below are the German ones, which language 0 selects.
    ui_language = 0;
    faults = std::make_shared<server::FaultBoard>();
    api = std::make_shared<server::AccountApi>(std::map<std::string, std::string>{{"anna", "pw-anna"}}, faults);
    server::ServerOptions options;
    // Port 0 lets the system pick a free port, so the real address is known only after the start
    // and is read from relay->url().
    options.relay = server::ListenAddress{"127.0.0.1", 0};
    options.state_file = dir / "relay-state.json";
    auto r = server::RelayServer::start(options, api->routes());
    // A fatal failure here skips the test body, but TearDown still runs; resetting the empty
    // pointers does nothing.
    ASSERT_TRUE(r) << r.error();
    relay = std::move(*r);
    auto shared = std::make_shared<SharedState>();
    shared->relay_url = relay->url();
    app = app_new(shared, false, std::nullopt);
  }
  void TearDown() override {
    // The app goes before the server it talks to, and the directory last because the relay's state
    // file lies in it.
    app.reset();
    relay.reset();
    ui_language.store(saved_language);
    std::filesystem::remove_all(dir);
  }
  std::string frame() { return headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }).text; }
  // Draws frames until the condition holds (at most about 10 s).
  template <class F>
  bool frames_until(F done) {
    // The condition is asked after the frame, so a change that app_update makes is seen in the
    // same round.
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
  // Both are awaited because the create step below uses the same busy flag: the sign-in must be
  // through with it first.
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
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows the
  // prefix is the code.
  ASSERT_EQ(app->setup_link.rfind("quorvantel://setup/", 0), 0u) << app->setup_link;
  const std::string code = app->setup_link.substr(std::string("quorvantel://setup/").size());
  const std::string listed = frame();
  EXPECT_NE(listed.find("Kasse (" + code + ") - wartet auf das andere Gerät"), std::string::npos) << listed;

  // The second computer redeems the link through its setup dialog. Before the relay has
  // given it a number, confirming is refused.
  auto shared2 = std::make_shared<SharedState>();
  // Own SharedState, same relay: that makes it another device to the server, while HOME and
  // QX_CONFIG are still common to both Apps.
  shared2->relay_url = relay->url();
  auto second = app_new(shared2, false, std::nullopt);
  auto frame2 = [&] { return headless_frames(1100, 720, [&](FrameContext& f) { app_update(*second, f); }).text; };
  seam::open_setup_dialog(*second, code, false);
  EXPECT_NE(frame2().find("Wie soll dieses Gerät heißen?"), std::string::npos);
  second->setup_dialog->name = "Kasse 1!";
  EXPECT_FALSE(submit_setup_claim(*second));
  EXPECT_EQ(second->setup_dialog->status, SETUP_NO_OWN_ID);
  shared2->own_id.set("555666777");
  // The refusal above left the dialog open, so the same dialog can be submitted again once the
  // number is there.
  ASSERT_TRUE(submit_setup_claim(*second));
  // Closing the dialog does not lose the claim's result.
  second->setup_dialog.reset();
  // frames_until draws only the first App, so the second needs its own loop to take up the claim's
  // result.
  for (int i = 0; i < 400 && !second->setup_done; ++i) {
    frame2();
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(second->setup_done);
  // The name was entered as "Kasse 1!"; the exclamation mark does not survive.
  EXPECT_EQ(shared2->device_name.get(), "Kasse 1");
  EXPECT_EQ(shared2->session_password.get(), "kassen-pw");
  EXPECT_TRUE(second->keep_password);
  EXPECT_EQ(load_kept_password(), std::optional<std::string>("kassen-pw"));
  // Makes the inbox refresh due at once instead of at its regular time.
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
  // To show that nothing is announced, a reply must really have come: a request beyond the counted
  // ones and an idle slot prove it, and the extra frame afterwards lets the App take it up.
  ASSERT_TRUE(frames_until([&] { return faults->requests().size() > asked && !app->account.slot->busy.load(); }));
  frame();
  EXPECT_TRUE(app->status_line.empty());
}

TEST_F(RolloutService, SetupDialogStates) {
  app->shared->own_id.set("555666777");
  seam::open_setup_dialog(*app, "NICHTDA123", false);
  app->setup_dialog->name = "   ";
  // The empty-name check runs on the button; the same rule through the claim: nothing sent.
  ASSERT_TRUE(app->setup_dialog);
  EXPECT_NE(frame().find("Dieses Gerät einrichten"), std::string::npos);
  ASSERT_TRUE(submit_setup_claim(*app));
  // No frames are needed for the working flag to drop; the frame after the loop is what carries
  // the failure into the dialog's status.
  for (int i = 0; i < 400 && app->setup_claim->working.load(); ++i) std::this_thread::sleep_for(10ms);
  const std::string failed = frame();
  EXPECT_EQ(app->setup_dialog->status, "Code unbekannt oder abgelaufen");
  EXPECT_NE(failed.find("Code unbekannt oder abgelaufen"), std::string::npos) << failed;
  EXPECT_FALSE(app->setup_done);

  // An automatic dialog claims by itself once and keeps a failure without trying again.
  seam::open_setup_dialog(*app, "NICHTDA123", true, "  ");
  // A suggested name of blanks counts as none, so the default device name is filled in.
  EXPECT_EQ(app->setup_dialog->name, default_device_name());
  // Counted before the first frame, since that frame starts the automatic claim. The five later
  // frames give a second attempt its chance, and the total may still grow by one only.
  const auto before = faults->requests().size();
  frame();
  for (int i = 0; i < 400 && app->setup_claim->working.load(); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(app->setup_dialog->status, "Code unbekannt oder abgelaufen");
  EXPECT_EQ(faults->requests().size(), before + 1);
}

}  // namespace
}  // namespace qx
