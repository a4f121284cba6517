// The session window without drawing: geometry, bar timing, host values bounded, toolbar
// texts, the session mode and the order of a frame's actions.
#include <gtest/gtest.h>

#include "ui/session_window_model.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(SessionWindowModel, PictureFitsCentredWithAspectKept) {
  auto r = fit_picture({0, 40, 1000, 500}, 1920, 1080);
  EXPECT_FLOAT_EQ(r.height, 500.0f);  // the height limits
  EXPECT_NEAR(r.width / r.height, 1920.0 / 1080.0, 1e-3);
  EXPECT_NEAR(r.left + r.width / 2, 500, 1e-3);
  EXPECT_NEAR(r.top + r.height / 2, 290, 1e-3);
  // A tiny area still shows the picture at 5 %.
  auto tiny = fit_picture({0, 0, 1, 1}, 1000, 1000);
  EXPECT_FLOAT_EQ(tiny.width, 50.0f);
  EXPECT_FALSE(fit_picture({0, 0, 100, 100}, 0, 10).usable());
}

TEST(SessionWindowModel, FloatingBarPositionAndDrag) {
  // At position 1 the bar's right edge touches the content's right edge.
  EXPECT_FLOAT_EQ(floating_bar_x(10, 1000, 300, 1.0f) + 300, 1010);
  EXPECT_FLOAT_EQ(floating_bar_x(10, 1000, 300, 0.0f), 10);
  // A narrow bar counts as 120 points; a bar wider than the window stays at the left.
  EXPECT_FLOAT_EQ(floating_bar_x(0, 1000, 50, 1.0f), 880);
  EXPECT_FLOAT_EQ(floating_bar_x(0, 200, 700, 0.5f), 0);
  // Dragging past either edge stops at 0 or 1.
  EXPECT_FLOAT_EQ(apply_bar_drag(0.5f, 10000, 1000, 300), 1.0f);
  EXPECT_FLOAT_EQ(apply_bar_drag(0.5f, -10000, 1000, 300), 0.0f);
  EXPECT_NEAR(apply_bar_drag(0.5f, 70, 1000, 300), 0.6f, 1e-6);
  // A bar as wide as the window divides by 1, not by zero.
  EXPECT_FLOAT_EQ(apply_bar_drag(0.5f, 0.25f, 300, 300), 0.75f);
}

TEST(SessionWindowModel, BarAndNoticeTiming) {
  const auto t = SessionClock::time_point{} + 100s;
  EXPECT_TRUE(bar_visible(true, t, t + 1h));
  EXPECT_TRUE(bar_visible(false, t, t + 2499ms));
  EXPECT_FALSE(bar_visible(false, t, t + 2500ms));
  EXPECT_TRUE(bar_visible(false, t, t - 5s));  // clock before the activity: no time passed
  EXPECT_FALSE(stall_notice_due(t, {}, t + 4s));
  EXPECT_TRUE(stall_notice_due(t, {}, t + 4001ms));
  // A still screen: no pictures, but the host answers the keep-alive.
  EXPECT_FALSE(stall_notice_due(t, t + 3s, t + 6s));
  EXPECT_TRUE(stall_notice_due(t, t + 3s, t + 7001ms));
  EXPECT_FALSE(notice_expired(std::nullopt, t));
  EXPECT_TRUE(notice_expired(t, t));
}

TEST(SessionWindowModel, HostValuesAreBoundedBeforeGeometry) {
  PictureRect pic{10, 20, 200, 100};
  auto arrow = remote_pointer_arrow(pic, CursorState{4000000000u, 4000000000u, true});
  EXPECT_FLOAT_EQ(arrow[0].first, 210);
  EXPECT_FLOAT_EQ(arrow[0].second, 120);
  EXPECT_FLOAT_EQ(arrow[3].first, 220.5f);
  EXPECT_EQ(bounded_screen({4000000000u, 600}), (std::pair<std::uint32_t, std::uint32_t>{16384, 600}));
  EXPECT_FALSE(valid_monitor(2, 2));
  EXPECT_EQ(valid_monitor(1, 2), 1u);
  EXPECT_EQ(monitor_closed_label(200, {{"A", 1, 1, true}}, false, "Bildschirm"), "Bildschirm");
}

TEST(SessionWindowModel, ToolbarTexts) {
  std::vector<MonitorEntry> monitors = {{"DP-1", 1920, 1080, true}, {"HDMI-1", 2560, 1440, false}};
  EXPECT_EQ(monitor_closed_label(1, monitors, false, "x"), "2. HDMI-1 (2560x1440)");
  EXPECT_EQ(monitor_closed_label(1, monitors, true, "x"), "2. HDMI-1");
  EXPECT_EQ(stats_label(true, {}, {1920, 1080}, "direkt"), "0 fps  0 ms");
  EXPECT_EQ(stats_label(false, {59.6f, 1234.4f, 12.5f}, {1920, 1080}, "über Relay"),
            "1920x1080   60 fps   1234 kbit/s   13 ms   über Relay");
  EXPECT_EQ(stats_tooltip({0, 99.5f, 0}, {800, 600}, "direkt"), "800x600, 100 kbit/s, direkt");
}

TEST(SessionWindowModel, SessionModeSwitch) {
  std::atomic<bool> game{false}, grabbed{false};
  std::vector<SessionMsg> posted;
  auto post = [&](SessionMsg m) { posted.push_back(std::move(m)); };
  std::string status;
  set_session_mode(game, grabbed, 1, post, status);
  EXPECT_TRUE(game && grabbed);
  EXPECT_EQ(status, GAME_MODE_TEXT);
  set_session_mode(game, grabbed, 0, post, status);
  EXPECT_FALSE(game || grabbed);
  EXPECT_EQ(status, MAINTENANCE_MODE_TEXT);
  // Leaving game mode again: the grab is already free, no second release.
  set_session_mode(game, grabbed, 7, post, status);
  EXPECT_EQ(posted, (std::vector<SessionMsg>{msg::SetMode{1}, msg::SetMode{0}, msg::SpecialAction{6}, msg::SetMode{7}}));
}

struct RecordingTarget : SessionActionTarget {
  std::vector<std::string> calls;
  void set_fullscreen(bool on) override { calls.push_back(on ? "full on" : "full off"); }
  void set_mode(std::uint8_t m) override { calls.push_back("mode " + std::to_string(m)); }
  void select_monitor(std::uint8_t i) override { calls.push_back("monitor " + std::to_string(i)); }
  void post(SessionMsg m) override {
    if (auto* r = std::get_if<msg::ResolutionRequest>(&m)) calls.push_back("resolution " + std::to_string(r->width));
    if (auto* s = std::get_if<msg::SpecialAction>(&m)) calls.push_back("special " + std::to_string(s->action));
  }
  void send_files() override { calls.push_back("send files"); }
  void open_download_folder() override { calls.push_back("folder"); }
  void disconnect() override { calls.push_back("disconnect"); }
};

TEST(SessionWindowModel, ActionsRunInTheirOrderAndDisconnectLeavesFullScreen) {
  ToolbarActions a;
  a.disconnect_clicked = a.open_folder_clicked = a.send_files_clicked = true;
  a.chosen_special = 4;
  a.chosen_resolution = std::pair<std::uint32_t, std::uint32_t>{1280, 720};
  a.chosen_monitor = 1;
  a.chosen_mode = 1;
  a.pin_toggled = a.fullscreen_toggled = true;
  SessionWindowState state;
  bool fullscreen = false;
  RecordingTarget target;
  const auto now = SessionClock::time_point{} + 5s;
  apply_toolbar_actions(a, state, fullscreen, now, target);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"full on", "mode 1", "monitor 1", "resolution 1280", "special 4",
                                                    "send files", "folder", "full off", "disconnect"}));
  EXPECT_FALSE(fullscreen);
  EXPECT_FALSE(state.bar_pinned);
  EXPECT_EQ(state.bar_activity_at, now);
}

}  // namespace
}  // namespace qx
