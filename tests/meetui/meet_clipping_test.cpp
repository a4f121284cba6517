// Every meeting screen at the meeting window's default size and at 1100x720, in both languages:
// the clipping check of the window layer finds nothing (no text cut, no widget outside its
// parent, no main action outside what shows without scrolling), every control lies whole in
// the window, and no control or header chip lies over another.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include "meetui/meeting_view.h"
#include "meetui/prejoin_screens.h"
#include "meetui/test_scenes.h"
#include "ui/common/texts.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {
namespace {

struct Size {
  float w, h;
};
constexpr Size DEFAULT_SIZE{920, 600};
constexpr Size LARGE_SIZE{1100, 720};

struct Result {
  std::vector<std::string> clipped;
  std::vector<HitRecord> hits;
  std::string text;
};

Result draw(Size size, const std::function<void(FrameContext&)>& screen) {
  Result out;
  const HeadlessCapture cap = headless_frames(
      size.w, size.h,
      [&](FrameContext& ctx) {
        out.hits.clear();
        set_hit_log(&out.hits);
        screen(ctx);
        set_hit_log(nullptr);
      },
      4);
  out.clipped = cap.clipped;
  out.text = cap.text;
  return out;
}

Result draw_scene(Size size, MeetScene scene) {
  const MeetTextures textures = load_test_textures();
  return draw(size, [&](FrameContext&) { meeting_view(MeetScreen{0, 0, size.w, size.h}, scene.view, scene.ui, textures); });
}

bool overlap(const Box& a, const Box& b) {
  constexpr float TOUCH = 0.5f;
  return a.x0 < b.x1 - TOUCH && b.x0 < a.x1 - TOUCH && a.y0 < b.y1 - TOUCH && b.y0 < a.y1 - TOUCH;
}

// Findings of the reachability check: controls outside the window, and pairs that overlap.
// A participant tile is a click area of its own with the tile's controls (and the zoom bar)
// on top of it, so the tiles are left out of the pairs.
std::vector<std::string> reach_findings(const std::vector<HitRecord>& hits, Size size) {
  std::vector<std::string> out;
  auto tile = [](const HitRecord& h) { return h.label.rfind("tile", 0) == 0 || h.label.rfind("screen", 0) == 0; };
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const HitRecord& a = hits[i];
    if (a.rect.x0 < -0.5f || a.rect.y0 < -0.5f || a.rect.x1 > size.w + 0.5f || a.rect.y1 > size.h + 0.5f)
      out.push_back("\"" + a.label + "\" liegt ausserhalb des Fensters");
    if (tile(a)) continue;
    for (std::size_t k = i + 1; k < hits.size(); ++k) {
      const HitRecord& b = hits[k];
      if (tile(b) || !overlap(a.rect, b.rect)) continue;
      out.push_back("\"" + a.label + "\" und \"" + b.label + "\" liegen uebereinander");
    }
  }
  return out;
}

struct Restore {
  std::uint8_t language = ui_language.load();
  ~Restore() { ui_language.store(language); }
};

TEST(MeetClipping, EveryMeetingScreenFitsAndNothingCoversAControl) {
  Restore restore;
  struct Screen {
    std::string name;
    std::function<Result(Size)> draw;
  };
  std::vector<Screen> screens;
  for (bool ready : {false, true}) {
    screens.push_back({ready ? "Vorschau, Geraete da" : "Vorschau, Geraete werden gesucht", [ready](Size size) {
                         PrejoinView view;
                         view.room = "482-913-770";
                         view.title = "Wochenbesprechung";
                         view.name = "Nutzer";
                         view.devices_ready = ready;
                         view.camera_names = {"Integrated Webcam"};
                         view.microphone_names = {"Mikrofonarray"};
                         view.status = "Kamera: Integrated Webcam (1280x720)";
                         return draw(size, [&](FrameContext& ctx) { prejoin_screen(ctx, view, nullptr); });
                       }});
  }
  screens.push_back({"Vorschau nach einem Ende mit langem Grund", [](Size size) {
                       PrejoinView view;
                       view.room = "482-913-770";
                       view.name = "Nutzer";
                       view.devices_ready = true;
                       view.camera_waits = true;
                       view.notice = "Verbindung zum Meeting-Server verloren: Connection reset by peer while the "
                                     "WebSocket frame header was read from 127.0.0.1 port 8766";
                       view.status = "Keine Kamera: /dev/video0 kann nicht geöffnet werden (Gerät oder Ressource belegt)";
                       return draw(size, [&](FrameContext& ctx) { prejoin_screen(ctx, view, nullptr); });
                     }});
  screens.push_back({"Warteraum", [](Size size) {
                       return draw(size, [&](FrameContext& ctx) { waiting_screen(ctx, "Wochenbesprechung", ""); });
                     }});
  for (SideTab tab : {SideTab::People, SideTab::Chat, SideTab::Info}) {
    screens.push_back({"Seitenleiste mit Warteraum-Hinweis " + std::to_string(static_cast<int>(tab)), [tab](Size size) {
                         MeetScene scene = meet_test_scene(3);
                         scene.ui.side_tab = tab;
                         return draw_scene(size, std::move(scene));
                       }});
  }
  for (unsigned index : {4u, 5u, 6u, 9u, 10u}) {
    screens.push_back({"Szene " + std::to_string(index), [index](Size size) { return draw_scene(size, meet_test_scene(index)); }});
  }
  screens.push_back({"geteilt, gezoomt, Warteraum und Seitenleiste", [](Size size) {
                       MeetScene scene = meet_test_scene(10);
                       scene.view.waiting.push_back({90, "Gast am Handy"});
                       scene.ui.side_open = true;
                       scene.ui.side_tab = SideTab::Chat;
                       return draw_scene(size, std::move(scene));
                     }});
  screens.push_back({"Beenden fragt nach", [](Size size) {
                       MeetScene scene = meet_test_scene(4);
                       scene.ui.confirm = ConfirmAsk{};
                       return draw_scene(size, std::move(scene));
                     }});

  std::ostringstream findings;
  std::size_t count = 0;
  for (std::uint8_t language : {std::uint8_t{0}, std::uint8_t{1}}) {
    ui_language.store(language);
    for (Size size : {DEFAULT_SIZE, LARGE_SIZE}) {
      for (const Screen& s : screens) {
        const Result r = s.draw(size);
        char where[64];
        std::snprintf(where, sizeof(where), " [%s %.0fx%.0f] ", language ? "en" : "de", size.w, size.h);
        EXPECT_FALSE(r.hits.empty()) << s.name << where;
        for (const std::string& line : r.clipped) findings << s.name << where << line << "\n", ++count;
        for (const std::string& line : reach_findings(r.hits, size)) findings << s.name << where << line << "\n", ++count;
      }
    }
  }
  EXPECT_EQ(count, 0u) << findings.str();
}

// While the host shares a screen (all 13 buttons), the controls bar keeps one row at the
// window's default size.
TEST(MeetClipping, TheHostsControlsBarKeepsOneRowWhileSharing) {
  for (Size size : {DEFAULT_SIZE, LARGE_SIZE}) {
    const Result r = draw_scene(size, meet_test_scene(4));
    float first = -1, last = -1;
    for (const HitRecord& h : r.hits) {
      if (h.label == "Mikro") first = h.rect.y0;
      if (h.label == "Verlassen") last = h.rect.y0;
    }
    ASSERT_GE(first, 0) << size.w;
    EXPECT_FLOAT_EQ(first, last) << size.w;
  }
}

// The checks themselves: a main action below the visible part of a scrolling area is found,
// and so are two controls on top of each other.
TEST(MeetClipping, TheChecksFindAHiddenMainActionAndCoveredControls) {
  const Result low = draw(Size{920, 600}, [](FrameContext& ctx) {
    PrejoinView view;
    view.room = "1";
    prejoin_screen(ctx, view, nullptr);
  });
  EXPECT_TRUE(low.clipped.empty());
  const Result hidden = draw(Size{920, 380}, [](FrameContext& ctx) {
    PrejoinView view;
    view.room = "1";
    prejoin_screen(ctx, view, nullptr);
  });
  bool found = false;
  for (const std::string& line : hidden.clipped) found = found || line.find("Jetzt beitreten") != std::string::npos;
  EXPECT_TRUE(found) << "a join button below the visible part is not found";

  const std::vector<HitRecord> covered = {{"a", Box{0, 0, 50, 20}}, {"b", Box{40, 10, 90, 30}}, {"c", Box{90, 0, 120, 20}}};
  const auto f = reach_findings(covered, Size{100, 100});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_NE(f[0].find("\"a\" und \"b\""), std::string::npos) << f[0];
  EXPECT_NE(f[1].find("\"c\" liegt ausserhalb"), std::string::npos) << f[1];
}

}  // namespace
}  // namespace qx::meetui
