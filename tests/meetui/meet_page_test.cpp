// The Meet page drawn without a display: a click anywhere along a running meeting's row fills
// the join card; a meeting this program did not create asks for its password there.
#include <gtest/gtest.h>

#include "meetui/meet_window.h"
#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {
namespace {

TEST(MeetPage, AClickAlongARunningMeetingsRowFillsTheCardAndAsksForThePassword) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  env.set("QX_MEET", "http://127.0.0.1:9");  // nothing listens: the page's own fetches fail at once
  ui_language.store(0);
  install_meet_window();
  auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
  app->page = Page::Meet;
  MeetWindowState& s = meet_state(*app);
  s.meetings_requested = true;  // the fixture list stays as it is
  s.list.refresh_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  s.meetings->meetings_slot.set({MeetingInfo{"482-913-770", "Wochenbesprechung", "vom-server", ""}});
  // The pointer goes down the right column, right of the card's fields and left of the row's
  // join button, pressing at each step, until a click fills the card.
  std::vector<std::vector<InputEvent>> input;
  for (float y = 60; y < 700; y += 6) {
    input.push_back({InputEvent{InputEvent::Kind::Move, 860, y}});
    input.push_back({InputEvent{InputEvent::Kind::Button, 860, y, 0, true}});
    input.push_back({InputEvent{InputEvent::Kind::Button, 860, y, 0, false}});
  }
  std::string text;
  headless_frames(
      1100, 720,
      [&](FrameContext& f) {
        if (!app->meet_room_input.empty()) return;
        app_update(*app, f);
      },
      input, static_cast<int>(input.size()));
  EXPECT_EQ(app->meet_room_input, "482-913-770");
  EXPECT_TRUE(app->meet_password_input.empty()) << "the list's password is never taken";
  EXPECT_FALSE(app->meet_window_open) << "no kept password: no join";
  EXPECT_EQ(s.list.ask_password_for, "482-913-770");
  text = headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }).text;
  EXPECT_NE(text.find(std::string(ui_text("meet.ask_pw"))), std::string::npos) << text;
}

// The Meet page in both languages, at the main window's default and smallest size and three
// text sizes, with a created meeting, a running list, an error and the password request:
// the clipping check finds nothing.
TEST(MeetPage, NothingIsCutInAnyLanguageSizeOrScale) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  env.set("QX_MEET", "http://127.0.0.1:9");
  const std::uint8_t language = ui_language.load();
  install_meet_window();
  std::vector<std::string> found;
  for (float scale : {0.85f, 1.0f, 1.35f}) {
    for (std::uint8_t lang : {std::uint8_t{0}, std::uint8_t{1}}) {
      ui_language.store(lang);
      for (auto [w, h] : {std::pair{1100.0f, 720.0f}, std::pair{700.0f, 470.0f}}) {
        auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
        app->appearance.scale = scale;
        apply_theme_preset(app->appearance);
        app->page = Page::Meet;
        app->status_line = std::string(ui_text("meet.created"));
        MeetWindowState& s = meet_state(*app);
        s.meetings_requested = true;
        s.list.refresh_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
        s.created_meeting = MeetingInfo{"482-913-770", "Wochenbesprechung", "k7m2x9", ""};
        s.meetings->meetings_slot.set({MeetingInfo{"482-913-770", "Wochenbesprechung", "", ""},
                                       MeetingInfo{"101-202-303", "", "", ""}});
        s.meetings->meetings_error.set("Verbindung abgelehnt");
        app->meet_room_input = "101-202-303";
        s.list.ask_password_for = "101-202-303";
        const HeadlessCapture cap = headless_frames(w, h, [&](FrameContext& f) { app_update(*app, f); }, 3);
        for (const std::string& line : cap.clipped)
          found.push_back((lang ? "en " : "de ") + std::to_string(static_cast<int>(w)) + " " + std::to_string(scale) + ": " + line);
        EXPECT_NE(cap.text.find(std::string(ui_text("meet.note")).substr(0, 20)), std::string::npos);
      }
    }
  }
  ui_language.store(language);
  apply_theme_preset(default_appearance());
  std::string all;
  for (const auto& f : found) all += f + "\n";
  EXPECT_TRUE(found.empty()) << found.size() << " cuts:\n" << all;
}

}  // namespace
}  // namespace qx::meetui
