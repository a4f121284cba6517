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
#include <set>
#include <sstream>

#include "directory/partner_ops.h"
#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/common/widgets.h"
#include "ui/seams.h"
#include "ui/window/toolkit.h"

#include "book_fixture.h"
#include "clip_text_hook.h"

namespace qx {
namespace {

struct Screen {
  const char* name;
  std::function<void(App&)> prepare;  // puts the App into the screen's state
  bool session_window = false;        // drawn as the session window's content
};

const std::vector<Screen>& screens() {
  static const std::vector<Screen> list = [] {
    std::vector<Screen> s;
    s.push_back({"Start", [](App& a) { a.page = Page::Start; }});
    s.push_back({"Start mit Liste", [](App& a) {
                   testing::fixture_book(a);
                   a.page = Page::Start;
                   a.status_line = "Es läuft bereits eine Sitzung – erst trennen, dann neu verbinden.";
                 }});
    s.push_back({"Meet", [](App& a) { a.page = Page::Meet; }});
    s.push_back({"Meet mit Statuszeile", [](App& a) {
                   a.page = Page::Meet;
                   a.status_line = std::string(ui_text("meet.created"));
                 }});
    s.push_back({"Geräte mit Statuszeile", [](App& a) {
                   testing::fixture_book(a);
                   a.page = Page::Devices;
                   a.status_line = "Es läuft bereits eine Sitzung – erst trennen, dann neu verbinden.";
                 }});
    s.push_back({"Übertragungen", [](App& a) {
                   testing::fixture_book(a);
                   a.page = Page::Devices;
                   std::vector<TransferEntry> rows;
                   for (std::uint32_t k = 0; k < 6; ++k)
                     rows.push_back(TransferEntry{"bericht-" + std::to_string(k) + ".pdf", k == 5 ? "abgebrochen" : "",
                                                  4'000'000, 1'000'000 * k, k, k % 2 == 0, k == 4});
                   a.shared->transfer_list.set(std::move(rows));
                 }});
    s.push_back({"Geräte leer", [](App& a) { a.page = Page::Devices; }});
    s.push_back({"Geräte", [](App& a) {
                   testing::fixture_book(a);
                   a.page = Page::Devices;
                 }});
    s.push_back({"Gerätedetails", [](App& a) {
                   testing::fixture_book(a);
                   a.page = Page::Devices;
                   a.selected_device = "123456789";
                 }});
    s.push_back({"Gerät bearbeiten", [](App& a) {
                   testing::fixture_book(a);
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
                   testing::fixture_book(a);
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

// Every screen in both languages, both sizes and three text scales, each also with each of its
// menus and drop-down lists open: no finding at all. QX_CLIP_LIST=path writes the findings,
// QX_CLIP_RAW=1 prints them as they come.
TEST(Clipping, NoScreenCutsTextOrWidgetsInAnyLanguageSizeOrScale) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  Restore restore;
  std::set<std::string> found;
  std::size_t menus_seen = 0, inner_seen = 0;
  for (float scale : {0.85f, 1.0f, 1.35f}) {
    Appearance look = default_appearance();
    look.scale = scale;
    apply_theme_preset(look);
    for (std::uint8_t language : {std::uint8_t{0}, std::uint8_t{1}}) {
      ui_language.store(language);
      for (auto [w, h] : {std::pair{1100, 720}, std::pair{700, 470}}) {
        for (const Screen& screen : screens()) {
          // Drawn once with no menu open (which counts the screen's menus), then once with each
          // menu open, and once with each menu inside an open one.
          auto draw = [&](const std::vector<int>& open_menus, const std::string& label) {
            auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
            app->appearance = look;
            app->shared->own_id.set("497628420");
            screen.prepare(*app);
            testing::menu_probe_open(open_menus);
            const HeadlessCapture cap = headless_frames(
                static_cast<float>(w), static_cast<float>(h),
                [&](FrameContext& f) {
                  testing::menu_probe_frame();
                  if (screen.session_window) seam::show_session_window(*app, f);
                  else app_update(*app, f);
                },
                4);  // a popup measures itself in its first frame and shows in the next
            const int count = testing::menu_probe_count();
            testing::menu_probe_open({});
            input_grabbed.store(false);
            EXPECT_GT(cap.shapes, 0u) << screen.name;
            char where[64];
            std::snprintf(where, sizeof(where), " [%s %dx%d %.2f] ", language ? "en" : "de", w, h, scale);
            for (const std::string& line : cap.clipped) {
              found.insert(screen.name + label + where + line);
              if (std::getenv("QX_CLIP_RAW")) std::printf("%s%s%s%s\n", screen.name, label.c_str(), where, line.c_str());
            }
            return count;
          };
          const int menus = draw({}, "");
          for (int menu = 0; menu < menus; ++menu) {
            const int inner = draw({menu}, " Menü " + std::to_string(menu + 1)) - menus;
            for (int k = 0; k < inner; ++k) {
              draw({menu, menu + 1 + k}, " Menü " + std::to_string(menu + 1) + "." + std::to_string(k + 1));
              ++inner_seen;
            }
          }
          menus_seen += static_cast<std::size_t>(menus);
        }
      }
    }
  }
  if (const char* out = std::getenv("QX_CLIP_LIST")) {
    std::ofstream list(out);
    for (const auto& f : found) list << f << "\n";
  }
  std::printf("clipping check: %zu screens x 12 configurations, %zu menus and lists opened, %zu of them inside another, %zu findings\n",
              screens().size(), menus_seen + inner_seen, inner_seen, found.size());
  // The probe reached the menus: the session toolbar alone has three in every configuration.
  EXPECT_GE(menus_seen, 3u * 12u * 2u);
  std::ostringstream all;
  for (const auto& f : found) all << f << "\n";
  EXPECT_TRUE(found.empty()) << found.size() << " cuts:\n" << all.str();
}

// However narrow the session window (down to its smallest width), every control of its top row
// or, in full screen, of its floating bar stays within reach: in the row or in the row's
// overflow menu, and nothing is cut.
TEST(SessionTopRow, EveryControlStaysReachableAtEveryWidth) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  Restore restore;
  for (float scale : {1.0f, 1.35f}) {
    Appearance look = default_appearance();
    look.scale = scale;
    apply_theme_preset(look);
    for (std::uint8_t language : {std::uint8_t{0}, std::uint8_t{1}}) {
      ui_language.store(language);
      const std::vector<std::string> labels = {std::string(ui_text("sess.disconnect")), std::string(ui_text("sess.mode_admin")),
                                               std::string(ui_text("sess.mode_game")), std::string(ui_text("sess.files")),
                                               std::string(ui_text("sess.keys")), "1920x1080"};
      for (float width : {1100.0f, 700.0f, 480.0f}) {
        for (auto [game, full] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
          auto draw_with_last_menu_open = [&](int menu) {
            auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
            app->shared->game_mode = game;
            app->session_fullscreen = full;  // the floating bar
            input_grabbed.store(game);
            testing::menu_probe_open(menu < 0 ? std::vector<int>{} : std::vector<int>{menu});
            const HeadlessCapture cap = headless_frames(width, 470, [&](FrameContext& f) {
              testing::menu_probe_frame();
              seam::show_session_window(*app, f);
            }, 4);
            const int menus = testing::menu_probe_count();
            testing::menu_probe_open({});
            input_grabbed.store(false);
            return std::pair{cap, menus};
          };
          const int menus = draw_with_last_menu_open(-1).second;
          ASSERT_GT(menus, 0);
          const HeadlessCapture cap = draw_with_last_menu_open(menus - 1).first;
          char where[64];
          std::snprintf(where, sizeof(where), "%s %.0f pt %.2f%s%s", language ? "en" : "de", width, scale, game ? " game" : "",
                        full ? " full screen" : "");
          for (const std::string& label : labels) EXPECT_NE(cap.text.find(label), std::string::npos) << label << " out of reach, " << where;
          EXPECT_EQ(cap.clipped, std::vector<std::string>{}) << where;
        }
      }
    }
  }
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

// A field's hint is drawn in the field's own font and clipped at its edge: the add-device
// dialog's hints fit their fields (320 points at the normal text size) whole in both languages.
TEST(Clipping, TheAddDeviceHintsFitTheirFields) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  Restore restore;
  for (float scale : {0.85f, 1.0f, 1.35f}) {
    Appearance look = default_appearance();
    look.scale = scale;
    apply_theme_preset(look);
    for (std::uint8_t language : {std::uint8_t{0}, std::uint8_t{1}}) {
      ui_language.store(language);
      for (const char* key : {"dev.add_id_hint", "dev.add_name_hint", "dev.folder_new", "dev.add_pw_hint"}) {
        float width = 0;
        headless_frames(1100, 720, [&](FrameContext&) {
          const std::string_view hint = ui_text(key);
          width = ImGui::CalcTextSize(hint.data(), hint.data() + hint.size()).x;
        });
        EXPECT_LE(width, 320.0f * std::max(1.0f, scale) - 2 * 8.0f) << key << " " << int(language) << " " << scale << ": " << ui_text(key);
      }
    }
  }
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
