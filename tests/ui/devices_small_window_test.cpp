// The Devices page at the main window's smallest size: the selected device's details and the
// edit form's buttons show whole without scrolling, in both languages and at the normal and
// the largest text scale.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/window/toolkit.h"

#include "book_fixture.h"
#include "clip_text_hook.h"

namespace qx {
namespace {

// Draws the page in 24 combinations: two text scales, two languages, details or edit form, and
// three window sizes. For each one a fresh App is built and drawn, and the text hook then tells
// where the button labels landed and how much of them was visible. Theme, language and watched
// labels are shared by the whole process, so they are set before each pass, and the destructor
// here puts them back even if the test ends early.
struct Restore {
  std::uint8_t language = ui_language.load();
  ~Restore() {
    ui_language.store(language);
    testing::label_watch({});
    apply_theme_preset(default_appearance());
  }
};

TEST(DevicesPageAtTheSmallestWindow, DetailsAndSaveShowWithoutScrolling) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  Restore restore;
  for (float scale : {1.0f, 1.35f})
    for (std::uint8_t language : {std::uint8_t{0}, std::uint8_t{1}})
      for (bool editing : {false, true})
        for (auto [w, h] : {std::pair{700, 470}, std::pair{760, 500}, std::pair{1100, 720}}) {
          Appearance look = default_appearance();
          look.scale = scale;
          apply_theme_preset(look);
          ui_language.store(language);
          auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
          // The same look goes to the theme and to the App, so both work with one text scale.
          app->appearance = look;
          testing::fixture_book(*app);
          app->page = Page::Devices;
          app->selected_device = "123456789";
          // The long name makes the form harder to fit than a short one would.
          if (editing) app->device_edit = DeviceEditForm{"123456789", "Büro-PC im zweiten Stock", "", "Notiz", "Arbeit"};
          // The form's buttons while it is open, else the card's.
          const std::vector<std::string> labels =
              editing ? std::vector<std::string>{std::string(ui_text("dev.save")), std::string(ui_text("dev.cancel"))}
                      : std::vector<std::string>{std::string(ui_text("dev.connect")), std::string(ui_text("dev.ask_connect"))};
          testing::label_watch(labels);
          // ImGui takes some sizes from the frame before, so the layout gets four frames to
          // settle.
          const HeadlessCapture cap =
              headless_frames(static_cast<float>(w), static_cast<float>(h), [&](FrameContext& f) { app_update(*app, f); }, 4);
          char where[96];
          std::snprintf(where, sizeof(where), "%s %dx%d scale %.2f%s", language ? "en" : "de", w, h, scale,
                        editing ? " editing" : "");
          for (const std::string& label : labels) {
            // A label may be drawn more than once, and each drawing has to be whole. The count
            // guards against the opposite case: a label never drawn would pass the loop without a
            // single check.
            int shown = 0;
            for (const testing::LabelSeen& s : testing::labels_seen()) {
              if (s.text != label) continue;
              ++shown;
              EXPECT_TRUE(s.wholly_visible()) << where << ": \"" << label << "\" at " << s.x0 << "," << s.y0 << "-" << s.x1
                                              << "," << s.y1 << ", visible " << s.visible_x0 << "," << s.visible_y0 << "-"
                                              << s.visible_x1 << "," << s.visible_y1;
            }
            EXPECT_GT(shown, 0) << where << ": \"" << label << "\" not drawn";
          }
          // This goes beyond the two buttons: no text of the page may be reported as clipped.
          EXPECT_EQ(cap.clipped, std::vector<std::string>{}) << where;
        }
}

}  // namespace
}  // namespace qx
