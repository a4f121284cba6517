// A meeting that ends is over on every screen: the host who ends it for everyone no longer
// finds it offered on the Meet page, and a participant whose meeting ended without choosing so
// gets the pre-join screen back without a live camera.
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "meetclient/fake_engine.h"
#include "meetui/meet_widgets.h"
#include "meetui/meet_window.h"
#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {
namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The main window and the meeting window of one program, joined through a stand-in engine.
struct JoinedMeeting {
  testing::EnvGuard env;
  testing::TempDir dir;
  test::FakeEngine engine{"111222333"};
  std::unique_ptr<App> app;
  MeetWindowState* s = nullptr;
  std::uintptr_t next = 100;

  explicit JoinedMeeting(const MeetingInfo& room, bool host) {
    env.set("QX_CONFIG", (dir / "cfg").string());
    env.set("QX_MEET", "http://127.0.0.1:9");  // nothing listens: the page's own fetches fail at once
    env.set("QX_SYNTHETIC_CAMERA", "1");
    ui_language.store(0);
    install_meet_window();
    app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
    s = &meet_state(*app);
    s->meetings_requested = true;  // the fixture list stays as it is
    s->list.refresh_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    s->texture_ops.create = [this](int, int, const std::uint8_t*) { return reinterpret_cast<void*>(next++); };
    s->texture_ops.update = [](void*, int, int, const std::uint8_t*, std::shared_ptr<const void>) {};
    s->texture_ops.destroy = [](void*) {};
    app->meet_window_open = true;
    s->meet_pending = room;
    s->device_lists_taken = true;
    engine.set_self(1, {meet::Teilnehmer{1, "Ich", false, false, false, ""}, meet::Teilnehmer{7, "Ada", false, false, false, ""}});
    if (host) {
      std::lock_guard g(engine.zustand->mutex);
      engine.zustand->value.gastgeber = 1;
    }
    s->client.emplace(std::move(engine.client));
    s->meet_joined = true;
  }

  // Frames of the meeting window; the labelled controls are clicked one after the other (each
  // aimed at for three frames, then pressed and released). The last frame's text.
  std::string window_frames(const std::vector<std::string>& clicks, int least = 6) {
    int pass = 0;
    std::vector<HitRecord> hits;
    const HeadlessCapture cap = headless_frames(
        920, 600,
        [&](FrameContext& f) {
          ImGuiIO& io = ImGui::GetIO();
          const std::size_t k = static_cast<std::size_t>(pass / 5);
          const int step = pass % 5;
          if (k < clicks.size()) {
            auto it = std::find_if(hits.begin(), hits.end(), [&](const HitRecord& h) { return h.label == clicks[k]; });
            if (it != hits.end() && step <= 2) io.MousePos = ImVec2(it->rect.cx(), it->rect.cy());
            io.MouseDown[0] = step == 3;
          }
          hits.clear();
          set_hit_log(&hits);
          if (app->meet_window_open) show_meet_window(*app, f);
          set_hit_log(nullptr);
          ++pass;
        },
        std::max(static_cast<int>(clicks.size()) * 5 + 2, least));
    return cap.text;
  }

  std::string page_text() {
    app->page = Page::Meet;
    return headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }, 3).text;
  }

  ~JoinedMeeting() {
    // The engine's ends belong to the test: nothing to leave.
    s->client.reset();
  }
};

TEST(MeetEnd, EndingForEveryoneLeavesNothingOnTheMeetPageThatOffersTheMeeting) {
  const MeetingInfo room{"482-913-770", "Runde", "k7m2x9", ""};
  JoinedMeeting m(room, true);
  // The page as "Meeting starten" left it: the card, the join fields, the line, the list.
  m.s->created_meeting = room;
  m.app->meet_room_input = room.id;
  m.app->meet_password_input = room.passwort;
  m.app->status_line = std::string(ui_text("meet.created"));
  m.s->meetings->meetings_slot.set({MeetingInfo{room.id, room.titel, "", ""}, MeetingInfo{"101-202-303", "", "", ""}});
  const std::string before = m.page_text();
  ASSERT_NE(before.find("Einladung kopieren"), std::string::npos) << before;
  ASSERT_NE(before.find("k7m2x9"), std::string::npos) << before;

  m.window_frames({"Beenden", "confirm_yes"});
  const std::vector<nlohmann::json> sent = m.engine.sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const nlohmann::json& j) {
    return j.value("t", "") == "host-action" && j.value("action", "") == "end";
  })) << "the end went to the server";
  EXPECT_FALSE(m.app->meet_window_open);

  const std::string after = m.page_text();
  EXPECT_NE(after.find(std::string(ui_text("meet.ended"))), std::string::npos) << after;
  EXPECT_EQ(after.find("Einladung kopieren"), std::string::npos) << "the card offers the ended meeting:\n" << after;
  EXPECT_EQ(after.find("k7m2x9"), std::string::npos) << after;
  EXPECT_EQ(after.find(std::string(ui_text("meet.created"))), std::string::npos) << after;
  EXPECT_EQ(count_of(after, room.id), 1u) << "only the card names it (as ended), no running row:\n" << after;
  EXPECT_NE(after.find("101-202-303"), std::string::npos) << "other meetings stay listed";
  EXPECT_TRUE(m.app->meet_room_input.empty());
  EXPECT_TRUE(m.app->meet_password_input.empty());
}

// Ended by the host, removed, or the server lost: the pre-join screen says why, and the camera
// stays off until the person switches it on or joins again.
TEST(MeetEnd, AMeetingEndedWithoutTheUsersChoiceLeavesTheCameraOff) {
  struct Case {
    const char* what;
    meet::MeetEvent end;
    const char* reason;
  };
  const Case cases[] = {
      {"ended by the host", meet::ev::Beendet{"Der Gastgeber hat das Meeting beendet"}, "Der Gastgeber hat das Meeting beendet"},
      {"removed", meet::ev::Rausgeworfen{"Du wurdest aus dem Meeting entfernt"}, "Du wurdest aus dem Meeting entfernt"},
      {"connection lost", meet::ev::Getrennt{"Verbindung abgerissen"}, "Verbindung"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JoinedMeeting m(MeetingInfo{"500", "Runde", "geheim", ""}, false);
    m.window_frames({});
    ASSERT_TRUE(m.s->client.has_value());
    m.engine.events.send(c.end);
    std::string text = m.window_frames({}, 12);
    EXPECT_FALSE(m.s->client.has_value()) << "the meeting is over";
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find("Jetzt beitreten"), std::string::npos) << text;
    EXPECT_NE(text.find("Kamera startet beim Beitreten"), std::string::npos) << text;
    EXPECT_FALSE(m.s->preview.camera_start.has_value() || m.s->preview.camera.has_value()) << "the camera came back by itself";
    poll_meet_window(*m.app);
    EXPECT_FALSE(m.s->preview.camera_start.has_value() || m.s->preview.camera.has_value()) << "the poll started the camera";
    // The person's own choice: camera off, then on again, starts the preview.
    text = m.window_frames({"Kamera"});
    EXPECT_NE(text.find("Kamera ist aus"), std::string::npos) << text;
    m.window_frames({"Kamera"});
    EXPECT_TRUE(m.s->preview.camera_start.has_value() || m.s->preview.camera.has_value()) << "switched on, it starts";
  }
}

}  // namespace
}  // namespace qx::meetui
