// Every screen of the main and session windows drawn without a display in both languages, at
// the default and the smallest window size and at the smallest, normal and largest text scale:
// the clipping check of the widget layer must find no text cut by its space and no widget
// outside its parent.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "directory/partner_ops.h"
#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/seams.h"
#include "ui/texts.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

struct Screen {
  const char* name;
  std::function<void(App&)> prepare;  // puts the App into the screen's state
  bool session_window = false;        // drawn as the session window's content
};

void fixture_book(App& app) {
  for (auto [id, name, group] : {std::tuple{"123456789", "Büro-PC im zweiten Stock", "Arbeit"},
                                 std::tuple{"234567890", "Laptop", "Arbeit"}, std::tuple{"1298814267", "", ""}}) {
    Partner& p = upsert_partner(app.book, id);
    p.name = name;
    p.group = group;
    p.note = "Hinter dem Empfang, Zugang über die Glastür";
    p.last = unix_now() - 3600;
    p.count = 3;
    p.seconds = 5400;
  }
  app.book.entries[0].favorite = true;
}

const std::vector<Screen>& screens() {
  static const std::vector<Screen> list = [] {
    std::vector<Screen> s;
    s.push_back({"Start", [](App& a) { a.page = Page::Start; }});
    s.push_back({"Start mit Liste", [](App& a) {
                   fixture_book(a);
                   a.page = Page::Start;
                   a.status_line = "Es läuft bereits eine Sitzung – erst trennen, dann neu verbinden.";
                 }});
    s.push_back({"Meet", [](App& a) { a.page = Page::Meet; }});
    s.push_back({"Geräte leer", [](App& a) { a.page = Page::Devices; }});
    s.push_back({"Geräte", [](App& a) {
                   fixture_book(a);
                   a.page = Page::Devices;
                 }});
    s.push_back({"Gerätedetails", [](App& a) {
                   fixture_book(a);
                   a.page = Page::Devices;
                   a.selected_device = "123456789";
                 }});
    s.push_back({"Gerät bearbeiten", [](App& a) {
                   fixture_book(a);
                   a.page = Page::Devices;
                   a.selected_device = "123456789";
                   a.device_edit = DeviceEditForm{"123456789", "Büro-PC im zweiten Stock", "", "Notiz", "Arbeit"};
                 }});
    s.push_back({"Gerät hinzufügen", [](App& a) {
                   a.page = Page::Devices;
                   a.add_device = AddDeviceDialog{"123456789", "", "", "", ""};
                 }});
    for (SettingsTab tab : {SettingsTab::General, SettingsTab::Access, SettingsTab::Account, SettingsTab::Deploy, SettingsTab::Sound,
                            SettingsTab::Look, SettingsTab::Feedback, SettingsTab::About}) {
      static const char* names[] = {"Allgemein", "Zugriff", "Konto", "Verteilen", "Ton", "Aussehen", "Feedback", "Über"};
      s.push_back({names[static_cast<int>(tab)], [tab](App& a) {
                     a.page = Page::Settings;
                     a.settings_tab = tab;
                     a.sound_devices = SoundDeviceLists{{"Eingebautes Mikrofon (Analog-Stereo)"}, {"Lautsprecher (Analog-Stereo)"}, "-", "-"};
                   }});
    }
    s.push_back({"Passwortabfrage", [](App& a) {
                   fixture_book(a);
                   a.password_prompt_id = "123456789";
                 }});
    s.push_back({"Zugriffsanfrage", [](App& a) {
                   a.shared->pending_request.set(PendingRequest{"Gast-Laptop von Anna", "4821", std::chrono::steady_clock::now()});
                 }});
    s.push_back({"Einrichtungslink", [](App& a) { seam::open_setup_dialog(a, "ABCD-EFGH-JKLM", false, "Empfang"); }});
    s.push_back({"Deinstallieren", [](App& a) { a.uninstall_open = true; }});
    s.push_back({"Sitzungsfenster", [](App& a) { a.target_id_input = "123456789"; }, true});
    s.push_back({"Sitzungsfenster Spielmodus", [](App& a) {
                   a.target_id_input = "123456789";
                   a.shared->game_mode = true;
                   input_grabbed.store(true);
                 },
                 true});
    return s;
  }();
  return list;
}

struct Restore {
  std::uint8_t language = ui_language.load();
  Appearance appearance = default_appearance();
  ~Restore() {
    ui_language.store(language);
    input_grabbed.store(false);
    apply_theme_preset(appearance);
  }
};

// A finding without its measure (points vary with the font's rounding), so that it can be
// compared with the list of cuts still open.
std::string finding_key(const std::string& line) {
  static const std::regex measure(R"([0-9]+(\.[0-9]+)? pt)");
  static const std::regex position(R"(\([^)]*\))");
  return std::regex_replace(std::regex_replace(line, measure, "N pt"), position, "(…)");
}

std::set<std::string> read_lines(const std::filesystem::path& path) {
  std::set<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.insert(line);
  return out;
}

// Every screen in both languages, both sizes and three text scales. The goal is no finding at
// all; the cuts not yet mended are listed in clipping_open.txt beside this file, and a finding
// outside that list fails the test (a list entry that no longer occurs is reported, so that the
// list only shrinks). QX_CLIP_LIST=path writes the current findings.
TEST(Clipping, NoScreenCutsTextOrWidgetsInAnyLanguageSizeOrScale) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  Restore restore;
  std::set<std::string> found;
  for (float scale : {0.85f, 1.0f, 1.35f}) {
    Appearance look = default_appearance();
    look.scale = scale;
    apply_theme_preset(look);
    for (std::uint8_t language : {std::uint8_t{0}, std::uint8_t{1}}) {
      ui_language.store(language);
      for (auto [w, h] : {std::pair{1100, 720}, std::pair{700, 470}}) {
        for (const Screen& screen : screens()) {
          auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
          app->appearance = look;
          app->shared->own_id.set("497628420");
          screen.prepare(*app);
          const HeadlessCapture cap = headless_frames(
              static_cast<float>(w), static_cast<float>(h),
              [&](FrameContext& f) {
                if (screen.session_window) seam::show_session_window(*app, f);
                else app_update(*app, f);
              },
              4);  // rows that fit themselves to the last frame's width settle in two frames
          EXPECT_GT(cap.shapes, 0u) << screen.name;
          char where[96];
          std::snprintf(where, sizeof(where), " [%s %dx%d %.2f] ", language ? "en" : "de", w, h, scale);
          for (const std::string& line : cap.clipped) {
            found.insert(screen.name + std::string(where) + finding_key(line));
            if (std::getenv("QX_CLIP_RAW")) std::printf("%s%s%s\n", screen.name, where, line.c_str());
          }
          input_grabbed.store(false);
        }
      }
    }
  }
  if (const char* out = std::getenv("QX_CLIP_LIST")) {
    std::ofstream list(out);
    for (const auto& f : found) list << f << "\n";
  }
  const std::set<std::string> open = read_lines(std::filesystem::path(QX_SOURCE_DIR) / "tests/ui/clipping_open.txt");
  std::ostringstream fresh, mended;
  std::size_t fresh_count = 0, mended_count = 0;
  for (const auto& f : found)
    if (!open.count(f)) ++fresh_count, fresh << f << "\n";
  for (const auto& o : open)
    if (!found.count(o)) ++mended_count, mended << o << "\n";
  EXPECT_EQ(fresh_count, 0u) << "new cuts:\n" << fresh.str();
  if (mended_count) std::printf("%zu listed cuts no longer occur (take them out of clipping_open.txt):\n%s", mended_count, mended.str().c_str());
  std::printf("clipping findings: %zu (goal: 0)\n", found.size());
}

// The check itself: a text in a card too narrow for it, a widget beyond its window, and a
// window whose content cannot scroll into view are each found; a fitting layout is not.
TEST(Clipping, TheCheckFindsEachKindOfCutAndNothingElse) {
  Restore restore;
  apply_theme_preset(default_appearance());
  auto in_window = [](float width, const std::function<void()>& body) {
    return headless_frames(400, 300,
                           [&](FrameContext&) {
                             ImGui::SetNextWindowPos(ImVec2(0, 0));
                             ImGui::SetNextWindowSize(ImVec2(width, 200));
                             ImGui::Begin("##probe", nullptr, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoDecoration);
                             body();
                             ImGui::End();
                           },
                           3)
        .clipped;
  };
  EXPECT_EQ(in_window(300, [] {
              Card c = card_begin();
              ui_label("kurz", 12, Rgba{});
              card_end(c);
            }),
            std::vector<std::string>{});
  const auto card_cut = in_window(120, [] {
    Card c = card_begin();
    ui_label("Ein recht langer Erklärungssatz", 12, Rgba{});
    card_end(c);
  });
  ASSERT_FALSE(card_cut.empty());
  EXPECT_NE(card_cut[0].find("Ein recht langer"), std::string::npos) << card_cut[0];
  const auto button_cut = in_window(300, [] {
    ImGui::SetCursorPosX(250);
    ImGui::Button("Abbrechen");
  });
  ASSERT_FALSE(button_cut.empty());
  EXPECT_NE(button_cut[0].find("breiter"), std::string::npos) << button_cut[0];
  const auto fixed_label = in_window(300, [] { ImGui::Button("Bestätigung anfordern", ImVec2(60, 0)); });
  ASSERT_FALSE(fixed_label.empty());
  EXPECT_NE(fixed_label[0].find("Bestätigung anfordern"), std::string::npos) << fixed_label[0];
  const auto tall = in_window(300, [] {
    for (int i = 0; i < 20; ++i) ui_label("Zeile", 14, Rgba{});
  });
  ASSERT_FALSE(tall.empty());
}

// The prompt's field takes typing as soon as the prompt shows: it is the active text field
// without a click into it.
TEST(PasswordPromptWindow, TheFieldTakesTypingAsSoonAsThePromptShows) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  Restore restore;
  auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
  app->password_prompt_id = "123456789";
  ImGuiID active = 0;
  std::string active_window;
  headless_frames(1100, 720,
                  [&](FrameContext& f) {
                    app_update(*app, f);
                    active = ImGui::GetActiveID();
                    ImGuiContext& g = *ImGui::GetCurrentContext();
                    active_window = g.ActiveIdWindow ? g.ActiveIdWindow->Name : "";
                  },
                  3);
  EXPECT_NE(active, 0u) << "no field is active";
  EXPECT_NE(active_window.find("password_prompt"), std::string::npos) << active_window;
}

}  // namespace
}  // namespace qx
