// Translucent palette colours are premultiplied; the draw lists must carry them straight.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "meetui/meeting_view.h"
#include "meetui/test_scenes.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {
namespace {

// Every vertex colour of the frame's windows so far.
std::vector<ImU32> vertex_colours() {
  std::vector<ImU32> out;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) out.push_back(v.col);
  return out;
}

TEST(MeetColours, TranslucentFillsReachTheRendererStraight) {
  struct Case {
    const char* preset;
    ImU32 plate;        // the name plate's fill as the renderer must get it
    ImU32 premultiplied; // the same colour left premultiplied: wrong
  } cases[] = {
      {"hell", IM_COL32(255, 255, 255, 210), IM_COL32(210, 210, 210, 210)},
      {"dunkel", IM_COL32(0, 0, 0, 180), 0},
  };
  for (const Case& c : cases) {
    Appearance a = default_appearance();
    a.preset = c.preset;
    apply_theme_preset(a);
    MeetScene scene = meet_test_scene(1);
    std::vector<ImU32> colours;
    headless_frames(1280, 800, [&](FrameContext&) {
      meeting_view(MeetScreen{0, 0, 1280, 800}, scene.view, scene.ui, {});
      colours = vertex_colours();
    });
    EXPECT_NE(std::find(colours.begin(), colours.end(), c.plate), colours.end()) << c.preset;
    if (c.premultiplied) {
      EXPECT_EQ(std::find(colours.begin(), colours.end(), c.premultiplied), colours.end()) << c.preset;
    }
  }
}

}  // namespace
}  // namespace qx::meetui
