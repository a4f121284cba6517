// The Start page and the session dialogs drawn without a display: captured text.
#include <gtest/gtest.h>

#include "directory/partner_ops.h"
#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/session/session_screens.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

// Draws whole frames of the app through the headless toolkit and checks the text they captured. A
// test takes an app from app_with_home, changes its fields or its shared state, and calls draw,
// which runs app_update and returns the text. State on the app carries over from one draw to the
// next, and the status line test depends on that order. The config path held by Home is shared by
// all tests of the process, while each app starts with an empty book.
struct Home {
  testing::EnvGuard env;
  testing::TempDir dir;
  Home() { env.set("QX_CONFIG", (dir / "cfg").string()); }
};

std::unique_ptr<App> app_with_home() {
  // Static, so the directory and QX_CONFIG outlive the returned app; they are set up once, on the
  // first call.
  static Home home;
  auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
  // Replaces whatever book app_new set up, so no partner from elsewhere can add a row.
  app->book = Book{};
  return app;
}

std::string draw(App& app) {
  // Language 0 is German, and the literals compared below are German.
  ui_language.store(0);
  return headless_frames(1100, 720, [&](FrameContext& f) { app_update(app, f); }).text;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StartPageHeadless, PlaceholderBeforeANumberAndRecentCardWithFourOfFive) {
  auto app = app_with_home();
  std::string text = draw(*app);
  EXPECT_NE(text.find("\u2013 \u2013 \u2013"), std::string::npos) << text;
  EXPECT_EQ(text.find("Letzte Verbindungen"), std::string::npos);

  app->shared->own_id.set("555666777");
  for (int i = 1; i <= 5; ++i) upsert_partner(app->book, "10000000" + std::to_string(i)).name = "Gerät " + std::to_string(i);
  text = draw(*app);
  EXPECT_EQ(text.find("Letzte Verbindungen"), std::string::npos) << "added, never connected: " << text;
  for (auto& p : app->book.entries) {
    p.last = 1'000'000;
    p.count = 1;
  }
  text = draw(*app);
  EXPECT_NE(text.find("555 666 777"), std::string::npos);
  EXPECT_NE(text.find("Letzte Verbindungen"), std::string::npos) << text;
  std::size_t rows = 0;
  // Adds at most 1 per partner, however often the name was captured. Five partners qualify, four
  // may show.
  for (int i = 1; i <= 5; ++i) rows += count(text, "Gerät " + std::to_string(i)) > 0 ? 1 : 0;
  EXPECT_EQ(rows, 4u) << text;
}

// A status line shows on the page it was set on and goes once that page is left.
TEST(StartPageHeadless, AStatusLineStaysWithItsPageAndTab) {
  auto app = app_with_home();
  app->page = Page::Meet;
  // The page is drawn once before the line is set, so the switch to Meet is already taken in and
  // the line belongs to Meet.
  draw(*app);
  app->status_line = std::string(ui_text("meet.created"));
  EXPECT_NE(draw(*app).find(app->status_line), std::string::npos) << "shown where it was set";
  app->page = Page::Start;
  EXPECT_EQ(draw(*app).find("Meeting steht"), std::string::npos);
  EXPECT_TRUE(app->status_line.empty());
  // Going back tells a cleared line from one that was merely hidden on the other page.
  app->page = Page::Meet;
  EXPECT_EQ(draw(*app).find("Meeting steht"), std::string::npos) << "gone for good";

  app->page = Page::Settings;
  app->settings_tab = SettingsTab::General;
  draw(*app);
  app->status_line = "nur unter Windows";
  EXPECT_NE(draw(*app).find("nur unter Windows"), std::string::npos);
  app->settings_tab = SettingsTab::Look;
  EXPECT_EQ(draw(*app).find("nur unter Windows"), std::string::npos) << "another tab";

  app->page = Page::Devices;
  draw(*app);
  app->status_line = std::string(ui_text("start.self"));
  EXPECT_NE(draw(*app).find(app->status_line), std::string::npos) << "the Devices page shows its own line";
}

TEST(StartPageHeadless, AWrongNumberIsShownAndStartsNothing) {
  auto app = app_with_home();
  // Eight digits without the dashes, one fewer than the other numbers used here.
  app->target_id_input = "12-345-678";
  connect_by_id(*app);
  EXPECT_EQ(app->shared->viewer_status.get(), std::string(ui_text("start.bad_id")));
  EXPECT_FALSE(app->session_ui.session_task);
  EXPECT_NE(draw(*app).find(std::string(ui_text("start.bad_id"))), std::string::npos);
}

TEST(StartPageHeadless, AccessRequestDialogShowsNameCodeAndCountdown) {
  auto app = app_with_home();
  draw(*app);  // the first frame builds the fonts: the countdown starts after it
  app->shared->pending_request.set(PendingRequest{"Anna", "4711", std::chrono::steady_clock::now()});
  const std::string text = draw(*app);
  EXPECT_NE(text.find("Verbindungsanfrage"), std::string::npos) << text;
  EXPECT_NE(text.find("\u201eAnna\u201c möchte sich verbinden"), std::string::npos);
  EXPECT_NE(text.find("4711"), std::string::npos);
  EXPECT_NE(text.find("noch 60 s"), std::string::npos);
}

TEST(StartPageHeadless, PasswordPromptTitleUsesTheGroupedNumberForABlankName) {
  auto app = app_with_home();
  // Three spaces are not an empty string, so the title has to test for a blank name before it
  // falls back to the number.
  upsert_partner(app->book, "123456789").name = "   ";
  app->password_prompt_id = "123456789";
  const std::string text = draw(*app);
  EXPECT_NE(text.find("Mit 123 456 789 verbinden"), std::string::npos) << text;
  EXPECT_TRUE(app->password_prompt_id.has_value());
}

}  // namespace
}  // namespace qx
