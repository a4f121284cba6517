// Popups, dialogs and fields driven by input in the headless pass: a click that closes a menu
// reaches the control under it, Escape closes the open menu or else the open dialog, the
// password prompt takes typing at once, and the feedback field wraps what is typed without
// changing it.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>

#include "directory/partner_ops.h"
#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/common/widgets.h"
#include "ui/input_events.h"
#include "ui/pages/settings_tabs.h"
#include "ui/seams.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

using testing::click_at;
using testing::typed;

// Feeds input step by step into headless passes and checks what is left in the scene or the App
// afterwards. The menu tests use a small window of their own, the dialog and prompt tests draw the
// real App, and the text field test looks into ImGui's editing state. Input starts only after a
// frame or more without any, because a control has to be drawn before it can be hit or take the
// focus. Theme and language are shared by the whole process, so they are set to known values
// first.
std::vector<InputEvent> escape() { return testing::key_press(testing::ESCAPE_SCANCODE); }

// A window with a menu button at the top, an entry in its menu and another button further down.
struct MenuScene {
  int entry_clicks = 0;
  int other_clicks = 0;
  bool menu_open = false;
  bool escape_left_for_dialog = false;
  // Stays negative until the menu has been drawn once, which lets the test tell a measured
  // position from none.
  ImVec2 entry_centre{-1, -1};

  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("##scene", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorPos(ImVec2(10, 10));
    if (ImGui::Button("Menü", ImVec2(100, 30))) ImGui::OpenPopup("##menu");
    ImGui::SetCursorPos(ImVec2(10, 200));
    if (ImGui::Button("Weiter", ImVec2(100, 30))) ++other_clicks;
    if (begin_menu_popup("##menu")) {
      if (ImGui::Button("Eintrag")) {
        ++entry_clicks;
        ImGui::CloseCurrentPopup();
      }
      // ImGui gives the rectangle of the last item, so it has to be read right after the entry's
      // button and before anything else is drawn.
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      entry_centre = ImVec2((lo.x + hi.x) / 2, (lo.y + hi.y) / 2);
      // Called only when the popup has begun, as with ImGui's own popups.
      end_menu_popup();
    }
    // Popup names are resolved within the current window, so the question has to come before
    // End().
    menu_open = ImGui::IsPopupOpen("##menu");
    // An Escape press shows in a single frame, so a true answer is kept for the rest of the pass.
    escape_left_for_dialog = escape_left_for_dialog || escape_for_dialog();
    ImGui::End();
  }
};

// The input starts after a first frame (before it there is nothing to click on).
MenuScene run_menu_scene(std::vector<std::vector<InputEvent>> input) {
  MenuScene scene;
  // An empty step in front moves all input back by one frame.
  input.insert(input.begin(), std::vector<InputEvent>{});
  // The longest input here has five steps with the empty one. The frames after it give ImGui time
  // to spread a press and its release and to close the menu.
  headless_frames(400, 300, [&](FrameContext&) { scene.draw(); }, input, 11);
  return scene;
}

TEST(Popups, ClicksAndEscapeWithAMenuOpen) {
  apply_theme_preset(default_appearance());
  // The middle of the menu button: 10 + 100 / 2 = 60 and 10 + 30 / 2 = 25. The other button starts
  // at y 200, so its middle is 60, 215.
  const auto opener = click_at(60, 25);
  // A first run only measures where the entry lands. The scene is laid out the same way in each
  // run, so the position holds for the cases below.
  const MenuScene opened = run_menu_scene({opener});
  ASSERT_TRUE(opened.menu_open);
  ASSERT_GT(opened.entry_centre.x, 0.0f);
  const ImVec2 entry = opened.entry_centre;
  // The other button reaches from y 200 to 230; with 5 pixels of margin on both sides that gives
  // 195 to 235.
  ASSERT_FALSE(entry.y > 195 && entry.y < 235) << "the menu must not cover the other button";

  struct Case {
    const char* name;
    std::vector<std::vector<InputEvent>> input;
    bool menu_open;
    int entry_clicks, other_clicks;
    bool escape_left_for_dialog;
  };
  // Two empty steps follow the opening click so that the menu is up before the next input. The
  // second click on its own button is the delicate case: the press closes the menu, and the
  // release must not open it again.
  const std::vector<Case> cases = {
      {"a click elsewhere closes the menu and the control there takes it", {opener, {}, {}, click_at(60, 215)}, false, 0, 1, false},
      {"a second click on the menu's button closes it for good", {opener, {}, {}, click_at(60, 25)}, false, 0, 0, false},
      {"a click on an entry is the entry's and ends the menu", {opener, {}, {}, click_at(entry.x, entry.y)}, false, 1, 0, false},
      {"Escape closes the menu and goes no further", {opener, {}, {}, escape()}, false, 0, 0, false},
      {"Escape with no menu open is left for the dialog", {escape()}, false, 0, 0, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a new scene, so the counters begin at zero.
    const MenuScene s = run_menu_scene(c.input);
    EXPECT_EQ(s.menu_open, c.menu_open) << c.name;
    EXPECT_EQ(s.entry_clicks, c.entry_clicks) << c.name;
    EXPECT_EQ(s.other_clicks, c.other_clicks) << c.name;
    EXPECT_EQ(s.escape_left_for_dialog, c.escape_left_for_dialog) << c.name;
  }
}

// Puts the process-wide language and theme back, also when an ASSERT leaves the test early.
struct Restore {
  std::uint8_t language = ui_language.load();
  ~Restore() {
    ui_language.store(language);
    apply_theme_preset(default_appearance());
  }
};

// The tests name this device by its number in prompts and forms, so it has to be in the book. They
// set QX_CONFIG beforehand, as creating the App reads the settings.
std::unique_ptr<App> new_app() {
  auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
  Partner& p = upsert_partner(app->book, "123456789");
  p.name = "Büro";
  return app;
}

TEST(Dialogs, EscapeClosesTheOpenDialog) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  Restore restore;
  apply_theme_preset(default_appearance());
  // Each dialog is opened through the App's state and not by clicks, and the same state tells
  // whether it is still open.
  struct Case {
    const char* name;
    std::function<void(App&)> open;
    std::function<bool(const App&)> is_open;
  };
  const std::vector<Case> cases = {
      {"password prompt", [](App& a) { a.password_prompt_id = "123456789"; }, [](const App& a) { return a.password_prompt_id.has_value(); }},
      {"add-device dialog",
       [](App& a) {
         a.page = Page::Devices;
         a.add_device = AddDeviceDialog{"", "", "", "", ""};
       },
       [](const App& a) { return a.add_device.has_value(); }},
      {"device edit form",
       [](App& a) {
         a.page = Page::Devices;
         a.selected_device = "123456789";
         a.device_edit = DeviceEditForm{"123456789", "Büro", "", "", ""};
       },
       [](const App& a) { return a.device_edit.has_value(); }},
      {"set-up link dialog", [](App& a) { seam::open_setup_dialog(a, "ABCD-EFGH-JKLM", false, "Empfang"); },
       [](const App& a) { return a.setup_dialog.has_value(); }},
      {"uninstall confirmation", [](App& a) { a.uninstall_open = true; }, [](const App& a) { return a.uninstall_open; }},
  };
  for (const Case& c : cases) {
    auto app = new_app();
    c.open(*app);
    // A pass without input comes first: a dialog that closed by itself would otherwise look as if
    // Escape had worked.
    headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }, {}, 3);
    ASSERT_TRUE(c.is_open(*app)) << c.name << " did not open";
    // Two empty steps let the dialog show in this pass before Escape arrives, and three more
    // frames remain for it to close.
    headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }, {{}, {}, escape()}, 6);
    EXPECT_FALSE(c.is_open(*app)) << c.name << " stayed open after Escape";
  }
}

TEST(PasswordPromptWindow, TypingRightAfterThePromptShowsGoesIntoTheField) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  Restore restore;
  apply_theme_preset(default_appearance());
  auto app = new_app();
  app->password_prompt_id = "123456789";
  // There is no click before the text, so the prompt itself has to give its field the focus.
  headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }, {{}, {}, typed("geheim")}, 5);
  EXPECT_EQ(app->password_input, "geheim");
  // Typing alone neither sends nor closes the prompt.
  EXPECT_TRUE(app->password_prompt_id.has_value());
}

TEST(WrappedTextField, TypedLinesWrapOnScreenAndTheTextStaysAsTyped) {
  Restore restore;
  apply_theme_preset(default_appearance());
  const std::string first = "Beim Verbinden bleibt das Fenster manchmal schwarz, ";
  const std::string second = "bis ich die Maus bewege.\nDann geht es wieder ganz normal weiter, ohne Fehlermeldung.";
  std::string text;
  std::string held;     // what the field holds on screen
  float widest = 0;     // its widest line, spaces at the end left out
  float room = 0;       // the field's inner width
  headless_frames(
      400, 300,
      [&](FrameContext&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("##scene", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorPos(ImVec2(10, 10));
        // The field covers x 10 to 230 and y 10 to 130, so the click at 60, 40 lands in it and
        // gives it the focus.
        wrapped_text_field("##field", text, ImVec2(220, 120));
        // The padding counts twice, once for each side.
        room = 220 - 2 * ImGui::GetStyle().FramePadding.x;
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        // ImGui keeps one editing state for all fields; comparing the ids makes sure that it
        // belongs to the field now active.
        if (g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId) {
          held.assign(g.InputTextState.TextA.Data, static_cast<std::size_t>(g.InputTextState.CurLenA));
          // Starts again in each frame, so that only the final layout counts and not a wider line
          // from before a wrap.
          widest = 0;
          // Going on while from equals the length also takes an empty last line. For "ab\n" the
          // lines start at 0 and 3, then from becomes 4 and the loop ends.
          for (std::size_t from = 0; from <= held.size();) {
            std::size_t to = held.find('\n', from);
            if (to == std::string::npos) to = held.size();
            std::string line = held.substr(from, to - from);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            widest = std::max(widest, ImGui::CalcTextSize(line.c_str()).x);
            from = to + 1;
          }
        }
        ImGui::End();
      },
      {{}, click_at(60, 40), {}, {}, typed(first), {}, typed(second)}, 10);
  EXPECT_EQ(text, first + second) << "the text keeps only the typed break";
  // One break was typed, so at least two more must come from wrapping. They are in the field's own
  // copy alone, while text stays free of them.
  EXPECT_GE(std::count(held.begin(), held.end(), '\n'), 3) << held;
  EXPECT_LE(widest, room) << held;
}

}  // namespace
}  // namespace qx
