// The main window's frame drawn without a display: captured text in both languages.
#include <gtest/gtest.h>

#include <regex>

#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

// Draws whole frames of the main window from a fresh App and checks both the captured text and the
// state that a frame leaves in the App. Tests set the shared state or the App's fields, draw, and
// draw again to see what the second frame changes. The language is one value for the whole
// process, so this guard puts it back at the end of a test. Time limits are tested by moving
// stored instants, not by waiting.
struct LanguageGuard {
  std::uint8_t saved = ui_language.load();
  ~LanguageGuard() { ui_language.store(saved); }
};

// Leaves the language set after the call; the caller holds a LanguageGuard where that matters.
HeadlessCapture draw_main(App& app, std::uint8_t language) {
  ui_language.store(language);
  return headless_frames(1100, 720, [&](FrameContext& f) { app_update(app, f); });
}

// A configuration folder of its own: the App loads its settings at creation.
struct TempHome {
  testing::EnvGuard env;
  testing::TempDir dir;
  TempHome() { env.set("QX_CONFIG", (dir / "cfg").string()); }
};

std::unique_ptr<App> fresh_app() {
  // Created at the first call and kept until the process ends, so all Apps made here share one
  // configuration folder.
  static TempHome home;
  auto shared = std::make_shared<SharedState>();
  auto app = app_new(shared, false, std::nullopt);
  return app;
}

TEST(MainWindowHeadless, EveryPageDrawsItsTitleAndNoRawKey) {
  LanguageGuard lg;
  // Matches a text key such as "start.self" that was drawn in place of its text. The character
  // before the prefix must not belong to a word, so "restart.now" is no match.
  const std::regex raw_key(R"((^|[^A-Za-z0-9_.])(nav|hdr|st|start|dev|set|meet|sess|dep|acc|upd|setup|fb|pwask|pill|link|host)\.[a-z0-9_]+)");
  struct Case {
    Page page;
    std::uint8_t language;
    const char* title;
  } cases[] = {
      {Page::Start, 0, "Start"},          {Page::Devices, 0, "Geräte"},      {Page::Meet, 0, "Meet"},
      {Page::Settings, 0, "Einstellungen"}, {Page::Start, 1, "Home"},       {Page::Devices, 1, "Devices"},
      {Page::Meet, 1, "Meet"},            {Page::Settings, 1, "Settings"},
  };
  for (const auto& c : cases) {
    auto app = fresh_app();
    app->page = c.page;
    const HeadlessCapture cap = draw_main(*app, c.language);
    EXPECT_NE(cap.text.find(c.title), std::string::npos) << c.title << "\n[" << cap.text << "]";
    EXPECT_FALSE(std::regex_search(cap.text, raw_key)) << cap.text;
    // Text alone would not prove that the page drew its surfaces as well.
    EXPECT_GT(cap.shapes, 0u);
  }
}

TEST(MainWindowHeadless, HeaderShowsConnectingUntilTheRelayAssignsANumber) {
  LanguageGuard lg;
  auto app = fresh_app();
  auto before = draw_main(*app, 0);
  EXPECT_NE(before.text.find("Verbinde …"), std::string::npos) << before.text;
  EXPECT_EQ(before.text.find("Bereit"), std::string::npos);
  // The number's arrival is what turns the header from connecting to ready.
  app->shared->own_id.set("123456789");
  auto after = draw_main(*app, 0);
  EXPECT_NE(after.text.find("123 456 789"), std::string::npos) << after.text;
  EXPECT_NE(after.text.find("Bereit"), std::string::npos);
  // Digits are grouped from the right, so the tenth stands alone in front: "1 234 567 890".
  app->shared->own_id.set("1234567890");
  auto ten = draw_main(*app, 1);
  EXPECT_NE(ten.text.find("1 234 567 890"), std::string::npos) << ten.text;
  EXPECT_NE(ten.text.find("Ready"), std::string::npos);
}

TEST(MainWindowHeadless, ARemotePictureIsTakenOnlyWhenItsNumberChanges) {
  auto app = fresh_app();
  // A picture of 4 by 4 pixels with four bytes each, 64 bytes in all, carrying the number 7.
  auto picture = std::make_shared<const RemoteFrame>(RemoteFrame{std::vector<std::uint8_t>(4 * 4 * 4, 200), 7, 4, 4});
  app->shared->remote_frame.set(picture);
  draw_main(*app, 0);
  EXPECT_EQ(app->shown_frame_seq, 7u);
  ASSERT_TRUE(app->last_picture_at);
  const auto first = *app->last_picture_at;
  draw_main(*app, 0);
  // The instant is set when a picture is taken, so an unchanged one shows that the second frame
  // did not take it.
  EXPECT_EQ(*app->last_picture_at, first) << "same number: not taken again";
  EXPECT_EQ(app->shared->remote_frame.get(), picture) << "the picture stays in the slot";
}

TEST(MainWindowHeadless, FirstFrameClearsItsFlagAndTheSwitchFlagsResetAfterTwoSeconds) {
  auto app = fresh_app();
  app->autostart_state = true;
  app->service_state = true;
  app->flags_reset_at = AppClock::now();  // the two seconds count from here, not from building the app
  draw_main(*app, 0);
  EXPECT_FALSE(app->first_frame);
  EXPECT_TRUE(app->autostart_state) << "not yet 2 s";
  // Moving the start back by 2001 ms replaces the wait. It has to be more than 2000, because
  // exactly two seconds do not count as passed.
  app->flags_reset_at -= std::chrono::milliseconds(2001);
  draw_main(*app, 0);
  EXPECT_FALSE(app->autostart_state);
  EXPECT_FALSE(app->service_state);
}

TEST(MainWindowHeadless, ASessionEndReleasesTheInputGrab) {
  auto app = fresh_app();
  // The flag is shared by the whole process. This App has no session, so a single frame has to
  // release it.
  input_grabbed.store(true);
  draw_main(*app, 0);
  EXPECT_FALSE(input_grabbed.load());
}

TEST(FrameTimers, MoreThanPassedCountsExactlyNAsNotPassed) {
  const auto t0 = AppClock::now();
  using std::chrono::nanoseconds;
  // The limit itself is not yet passed: 2 s gives false, 2 s and 1 ns gives true.
  EXPECT_FALSE(more_than_passed(t0, t0 + std::chrono::seconds(2), std::chrono::seconds(2)));
  EXPECT_TRUE(more_than_passed(t0, t0 + std::chrono::seconds(2) + nanoseconds(1), std::chrono::seconds(2)));
  EXPECT_FALSE(more_than_passed(t0 + std::chrono::seconds(5), t0, std::chrono::seconds(2))) << "future instant";
}

}  // namespace
}  // namespace qx
