/*
 * Draws the program's screens without a display and judges each by the number of shapes it
 * produces. run_uitest points the configuration at a temporary folder, fills an app with fixtures
 * and sends every screen through Runner::screen, which counts, logs and records it. One screen
 * below its minimum, or a picture-in-picture view without its own tile, turns the verdict to FAIL.
 * Screens run in sequence on the same app, so state set for one group is changed back before the
 * next.
 */
#include "selftest/ui_selftest.h"

#include <fmt/format.h>
#include <imgui.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "directory/partner_ops.h"
#include "meetui/meet_window.h"
#include "meetui/meeting_view.h"
#include "meetui/prejoin_screens.h"
#include "meetui/test_scenes.h"
#include "ui/app.h"
#include "ui/seams.h"
#include "ui/window/toolkit.h"

namespace qx {

namespace {

namespace fs = std::filesystem;

// A private folder (mode 0700) that no other user can fill or read; removed at the end, and
// the earlier configuration folder setting is put back.
class TempConfig {
 public:
  TempConfig() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "qx-uitest-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern, which then holds the real path. On failure
    // errno is saved at once, before another call can change it; path_ stays empty and QX_CONFIG
    // is left alone.
    if (::mkdtemp(pattern.data())) path_ = pattern;
    else error_ = errno;
    if (const char* old = std::getenv("QX_CONFIG")) previous_ = old;
    if (!path_.empty()) ::setenv("QX_CONFIG", path_.c_str(), 1);
  }
  ~TempConfig() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
    // A variable that was not set before is removed again instead of being left empty.
    if (previous_) ::setenv("QX_CONFIG", previous_->c_str(), 1);
    else ::unsetenv("QX_CONFIG");
  }
  TempConfig(const TempConfig&) = delete;
  TempConfig& operator=(const TempConfig&) = delete;
  const std::string& path() const { return path_; }
  int error() const { return error_; }

 private:
  std::string path_;
  int error_ = 0;
  // Empty optional: QX_CONFIG was not set, which differs from being set to an empty text.
  std::optional<std::string> previous_;
};

// A screen drawn "once" still gets the settling pass that the toolkit needs for tables and
// windows that size themselves: their first frame is laid out hidden.
constexpr int SETTLE_PASSES = 2;

// NoBringToFrontOnFocus keeps this full-size page behind the dialog that floats over it.
constexpr ImGuiWindowFlags WHOLE = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// The page fills the input; the access-request dialog floats above it, as in the window.
void draw_home(App& app) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  if (ImGui::Begin("##uitest_page", nullptr, WHOLE)) {
    capture_scope_begin();
    seam::show_page(app);
  }
  // ImGui needs End() even when Begin() returned false, so it stands outside the condition. The
  // dialog follows after it and is therefore not nested in the page window.
  ImGui::End();
  seam::incoming_request_dialog(app);
}

// Holds the options by reference, so they must outlive it. report.ok has to be set to true before
// the first screen, since screen() can only lower it.
struct Runner {
  const UiTestOptions& options;
  UiTestReport report;

  void line(const std::string& text) {
    if (options.print) options.print(text + "\n");
  }

  std::size_t screen(const std::string& label, float w, float h, int passes, std::size_t minimum,
                     const std::function<void(FrameContext&)>& draw) {
    // A screen named in options.broken goes through the same frames without drawing, so its count
    // should miss the minimum. A label that matches no screen changes nothing.
    const bool broken = !options.broken.empty() && options.broken == label;
    const HeadlessCapture cap = headless_frames(w, h, [&](FrameContext& f) {
      if (!broken) draw(f);
    }, passes);
    line(fmt::format("{}: {} Formen gezeichnet", label, cap.figures));
    // A miss does not stop the run; the remaining screens are still drawn, and the entry below
    // keeps count and minimum for comparison.
    if (cap.figures < minimum) report.ok = false;
    report.screens.push_back(UiScreenResult{label, cap.figures, minimum, cap.text});
    return cap.figures;
  }
};

}  // namespace

UiTestReport run_uitest(const SharedHandle& shared, const UiTestOptions& options) {
  Runner run{options, {}};
  run.report.ok = true;
  {
    // Declared before the app, so it is destroyed after it: whatever the app still writes while
    // closing lands in the temporary folder.
    TempConfig config;
    run.report.folder = config.path();
    // Without a private folder the fixtures would land in the user's own configuration.
    if (config.path().empty()) {
      run.line(fmt::format("UITEST FEHLER kein privater Ordner fuer die Testdaten: {}", std::strerror(config.error())));
      run.report.ok = false;
      run.line("UITEST FAIL");
      return run.report;
    }

    meetui::install_meet_window();
    setup_fonts_and_language();
    auto app = app_new(shared, false, std::nullopt);

    // Fixtures: two address-book entries, the number fields, the own number and a knock.
    record_connection(app->book, "123456789", "wolkig", true);
    rename_partner(app->book, "123456789", "Test-PC");
    record_connection(app->book, "987654321", "", false);
    app->target_id_input = "123456789";
    app->meet_room_input = "123456789";
    // A null handle is allowed: the fixtures that live in the shared state are skipped and the
    // screens are drawn without them.
    if (shared) {
      shared->own_id.set("497628420");
      shared->pending_request.set(PendingRequest{"Gast-Laptop", "0988", std::chrono::steady_clock::now()});
    }

    struct HomePage {
      const char* label;
      Page page;
      SettingsTab tab;
    };
    // "Einstellungen" and "Konto" are the same page with different tabs. The tab is set for every
    // row, so none depends on the row before.
    const HomePage pages[] = {
        {"Start", Page::Start, SettingsTab::General},
        {"Geraete", Page::Devices, SettingsTab::General},
        {"Einstellungen", Page::Settings, SettingsTab::General},
        {"Konto", Page::Settings, SettingsTab::Account},
        {"Meet", Page::Meet, SettingsTab::General},
    };
    for (const HomePage& p : pages) {
      app->page = p.page;
      app->settings_tab = p.tab;
      run.screen(p.label, 1100, 720, SETTLE_PASSES, 10, [&](FrameContext&) { draw_home(*app); });
    }

    if (shared) {
      // The session screens are drawn as if a viewer were connected to a 1920 x 1080 screen; the
      // flag is cleared again before the meeting screens.
      shared->viewer_connected.store(true);
      shared->remote_screen.set({1920, 1080});
    }
    for (const bool full : {false, true}) {
      app->session_fullscreen = full;
      run.screen(full ? "Sitzung Vollbild" : "Sitzung", 1100, 720, 2, 10,
                 [&](FrameContext& f) { seam::show_session_window(*app, f); });
    }
    if (shared) shared->viewer_connected.store(false);
    app->session_fullscreen = false;

    // The meeting window before joining, and the waiting room.
    meetui::open_meeting_window(*app, MeetingInfo{"482-913-770", "Wochenbesprechung", "brot5678", {}});
    run.screen("Meet Beitritt", 920, 640, 2, 30, [&](FrameContext& f) { meetui::show_meet_window(*app, f); });
    run.screen("Meet Warteschirm", 920, 640, 2, 12, [&](FrameContext& f) {
      (void)meetui::waiting_screen(f, "Wochenbesprechung", "Der Gastgeber wurde benachrichtigt.");
    });

    const meetui::MeetTextures textures = meetui::load_test_textures();
    for (unsigned index = 0; index < 12; ++index) {
      meetui::MeetScene scene = meetui::meet_test_scene(index);
      // Scenes whose name starts with "Info" are drawn at 560 x 430, the others at 1100 x 720. The
      // lambda may refer to scene and size because screen() finishes drawing before the iteration
      // ends.
      const bool narrow = scene.name.size() >= 4 && scene.name.starts_with("Info");
      const float w = narrow ? 560 : 1100, h = narrow ? 430 : 720;
      run.screen("Meet " + scene.name, w, h, 2, 40, [&](FrameContext&) {
        (void)meetui::meeting_view(meetui::MeetScreen{0, 0, w, h}, scene.view, scene.ui, textures);
      });
    }

    // Picture in picture: the own tile must add to what is drawn.
    std::map<std::pair<unsigned, bool>, std::size_t> pip;
    // Scenes 2 and 0 are each drawn with and without the own tile; the counts are kept under
    // (scene, own) for the comparison below.
    for (const auto& [index, own] : {std::pair{2u, true}, {2u, false}, {0u, true}, {0u, false}}) {
      const meetui::MeetScene scene = meetui::meet_test_scene(index);
      bool show_self = own;
      pip[{index, own}] = run.screen(fmt::format("Meet Bild-im-Bild (Beispiel {}, eigen {})", index, own), 260, 330, 2, 12,
                                     [&](FrameContext& f) {
                                       // Set again before each pass, so that both start with the
                                       // value under test.
                                       show_self = own;
                                       (void)meetui::pip_view(f, scene.view, textures, show_self);
                                     });
    }
    for (unsigned index : {0u, 2u}) {
      // Equal counts fail too: 40 shapes with and 40 without the tile mean that it added nothing.
      // Indices here must also be drawn above, because a missing entry reads as 0 on both sides
      // and fails.
      if (pip[{index, false}] >= pip[{index, true}]) {
        run.line(fmt::format("FEHLER: eigene Kachel im Bild-im-Bild fehlt (Beispiel {})", index));
        run.report.ok = false;
      }
    }
    meetui::end_meeting(*app);
  }
  // Printed after the block, when the app is gone and the folder has been removed.
  run.line(run.report.ok ? "UITEST OK" : "UITEST FAIL");
  return run.report;
}

}  // namespace qx
