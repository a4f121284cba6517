// The feedback card against the local server: the report arrives in the server's log, the
// text field is emptied once, the contact is kept.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "directory/feedback.h"
#include "server/relay/relay_server.h"
#include "server/releases/update_routes.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/pages/settings_tabs.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

// Runs a report's whole way inside one process. The update server supplies the routes and writes
// the log, the relay server answers on them, and the App reaches both through relay_url. The
// servers therefore start before the App, and at the end the App goes before the relay. Frames
// drawn before and after the send show what the card makes of the result.
TEST(FeedbackCard, ReportReachesTheLocalServer) {
  char tmpl[] = "/tmp/qx-feedback-card.XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  ::setenv("QX_CONFIG", (dir / "cfg").c_str(), 1);
  ::unsetenv("QX_FEEDBACK_URL");
  server::UpdateServeOptions options;
  options.feedback_log = dir / "feedback.log";
  options.feedback_status = 200;
  auto updates = server::UpdateServer::start("127.0.0.1", options);
  ASSERT_TRUE(updates) << updates.error();
  server::ServerOptions relay_options;
  // Port 0 lets the system pick a free one, so the App has to be given the address from url().
  relay_options.relay = {"127.0.0.1", 0};
  relay_options.state_file = dir / "devices.json";
  // The relay takes over the update server's routes, so a single address serves both.
  auto relay = server::RelayServer::start(relay_options, (*updates)->routes());
  ASSERT_TRUE(relay) << relay.error();

  auto shared = std::make_shared<SharedState>();
  shared->relay_url = (*relay)->url();
  shared->own_id.set("123456789");
  auto app = app_new(shared, false, std::nullopt);
  app->page = Page::Settings;
  app->settings_tab = SettingsTab::Feedback;
  const std::uint8_t saved = ui_language.load();
  ui_language = 0;
  auto frame = [&] { return headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }).text; };
  EXPECT_NE(frame().find("Fehler melden"), std::string::npos);

  app->feedback_text = "Der Knopf klemmt";
  app->feedback_contact = "a@b.example";
  ASSERT_TRUE(send_feedback_report(*app));
  // The send runs on beside the test; joining it makes sure that the next frame sees its result.
  join_feedback();
  const std::string shown = frame();
  EXPECT_NE(shown.find("Danke - ist angekommen."), std::string::npos) << shown;
  EXPECT_TRUE(app->feedback_text.empty());
  EXPECT_EQ(app->feedback_contact, "a@b.example");
  // The success is still on record here, yet it must not empty a text written afterwards.
  app->feedback_text = "neu";
  frame();
  EXPECT_EQ(app->feedback_text, "neu") << "only the first frame after the send empties the field";

  std::ifstream in(dir / "feedback.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("Der Knopf klemmt"), std::string::npos) << log;
  // The App's own number reaches the log along with the text.
  EXPECT_NE(log.find("123456789"), std::string::npos);

  ui_language = saved;
  app.reset();
  relay->reset();
  ::unsetenv("QX_CONFIG");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx
