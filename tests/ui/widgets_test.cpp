// Shared widgets drawn headless: sizes that keep rows steady, captured texts.
#include <gtest/gtest.h>

#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

// Draws single widgets in a headless 400 by 300 frame and checks their size or their captured
// text. item_size wraps a widget in an ImGui window and returns the rectangle of the last item
// submitted, so a widget made of several items is measured by its final one. The text test builds
// the same window itself because it needs the capture, not the size.
ImVec2 item_size(const std::function<void()>& draw) {
  ImVec2 size;
  headless_frames(400, 300, [&](FrameContext&) {
    ImGui::Begin("w");
    capture_scope_begin();
    draw();
    // Has to come straight after the widget and before End, since ImGui reports the most recent
    // item. If more than one frame runs, the last size stays.
    size = ImGui::GetItemRectSize();
    ImGui::End();
  });
  return size;
}

TEST(Widgets, StatusDotLitAndUnlitTakeTheSameSquare) {
  const ImVec2 lit = item_size([] { status_dot(true); });
  const ImVec2 unlit = item_size([] { status_dot(false); });
  EXPECT_EQ(lit.x, 12.0f);
  EXPECT_EQ(lit.y, 12.0f);
  EXPECT_EQ(unlit.x, lit.x);
  EXPECT_EQ(unlit.y, lit.y);
}

TEST(Widgets, ToggleWithoutLabelIsTheBoxAndItsGap) {
  bool value = false;
  // The empty label leaves only the box to measure, so the width does not depend on a font.
  const ImVec2 size = item_size([&] { toggle_row(value, ""); });
  EXPECT_EQ(size.x, 26.0f);
  EXPECT_EQ(size.y, 17.0f);
  EXPECT_FALSE(value) << "no click, no change";
}

TEST(Widgets, ActionButtonHasItsMinimumSize) {
  const ImVec2 size = item_size([] { action_button("OK", false); });
  EXPECT_GE(size.x, 200.0f);
  EXPECT_GE(size.y, 31.0f);
}

TEST(Widgets, DeviceIconFromTheShownName) {
  struct Case {
    const char* name;
    const char* icon;
  } cases[] = {{"Büro-Laptop", "laptop"}, {"LAPTOP", "laptop"}, {"Mein Rechner", "monitor"}, {"", "monitor"},
               {"lap top", "monitor"}};
  // "laptop" is found anywhere in the name and in either case; "lap top" does not contain it, and
  // an empty name also gives the monitor.
  for (const auto& c : cases) EXPECT_EQ(device_icon_name(c.name), c.icon) << c.name;
}

TEST(Widgets, PillAndConnectButtonTextsAreCaptured) {
  std::optional<std::string> slot;
  // The countdown text expected below is the German one.
  ui_language.store(0);
  auto cap = headless_frames(400, 300, [&](FrameContext&) {
    ImGui::Begin("w");
    capture_scope_begin();
    connect_and_status("123456789", true, slot);
    field_label("Gerätename");
    countdown_caption(42);
    ImGui::End();
  });
  EXPECT_NE(cap.text.find("Online"), std::string::npos) << cap.text;
  EXPECT_NE(cap.text.find("Gerätename"), std::string::npos) << cap.text;
  EXPECT_NE(cap.text.find("noch 42 s"), std::string::npos) << cap.text;
  // Drawing the button without a click must leave slot empty.
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace qx
