// The figure count of a headless pass: each fill, outline and picture once, a run of letters
// in one colour once, and nothing that lies outside its clip rectangle.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "ui/window/toolkit.h"

namespace qx {
namespace {

// Lets each case paint into a bare window that fills the 400 by 300 pass, and returns the number
// of figures counted. The count for an empty paint function is taken first and subtracted from
// every case, so the table holds just what a case adds. The cases differ in how shapes, colours,
// positions and drawing order split the content into figures.
std::size_t figures_of(const std::function<void(ImDrawList*)>& paint) {
  return headless_frames(400, 300, [&](FrameContext&) {
           ImGui::SetNextWindowPos(ImVec2(0, 0));
           ImGui::SetNextWindowSize(ImVec2(400, 300));
           // Without decoration and background the window adds no title bar, scrollbar or fill of
           // its own to the count.
           ImGui::Begin("##figures", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
           paint(ImGui::GetWindowDrawList());
           ImGui::End();
         }).figures;
}

TEST(HeadlessFigures, CountsShapesAndTextRunsNotTrianglesOrLetters) {
  // What the pass counts when nothing is painted; the cases are measured against it.
  const std::size_t empty = figures_of([](ImDrawList*) {});
  const ImU32 red = IM_COL32(255, 0, 0, 255), blue = IM_COL32(0, 0, 255, 255);
  // The text cases mark where a run ends: "Gast Eins" in one piece is 1, but the same words at x
  // 10 and x 200 are 2, as are two lines or two colours.
  struct Case {
    const char* name;
    std::function<void(ImDrawList*)> paint;
    std::size_t figures;
  } cases[] = {
      {"one rectangle", [&](ImDrawList* d) { d->AddRectFilled({10, 10}, {50, 50}, red); }, 1},
      {"two rectangles", [&](ImDrawList* d) { d->AddRectFilled({10, 10}, {50, 50}, red); d->AddRectFilled({60, 10}, {90, 50}, red); }, 2},
      {"rounded rectangle and circle", [&](ImDrawList* d) { d->AddRectFilled({10, 10}, {80, 50}, red, 8); d->AddCircleFilled({150, 60}, 20, blue); }, 2},
      {"outline", [&](ImDrawList* d) { d->AddRect({10, 10}, {80, 50}, red, 4, 0, 2); }, 1},
      {"a word", [&](ImDrawList* d) { d->AddText({10, 10}, red, "Wochenbesprechung"); }, 1},
      {"two words on one line", [&](ImDrawList* d) { d->AddText({10, 10}, red, "Gast Eins"); }, 1},
      {"two lines of one colour", [&](ImDrawList* d) { d->AddText({10, 10}, red, "Gast"); d->AddText({10, 40}, red, "Eins"); }, 2},
      {"two places on one line", [&](ImDrawList* d) { d->AddText({10, 10}, red, "Gast"); d->AddText({200, 10}, red, "Eins"); }, 2},
      {"two colours of text", [&](ImDrawList* d) { d->AddText({10, 10}, red, "Gast"); d->AddText({80, 10}, blue, "Eins"); }, 2},
      {"text between shapes", [&](ImDrawList* d) {
         // The word stands between two rectangles in drawing order, so the count is 1 + 1 + 1 = 3.
         d->AddRectFilled({10, 10}, {50, 50}, red);
         d->AddText({10, 60}, red, "Mikro");
         d->AddRectFilled({60, 10}, {90, 50}, blue);
       }, 3},
      {"a card drawn behind its text afterwards", [&](ImDrawList* d) {
         // The text is painted first but into channel 1, the card later into channel 0. Merge
         // joins the channels in number order, so the card ends up behind its text: one card and
         // two lines make 3.
         ImDrawListSplitter layers;
         layers.Split(d, 2);
         layers.SetCurrentChannel(d, 1);
         d->AddText({20, 20}, red, "Gast");
         d->AddText({20, 50}, red, "Eins");
         layers.SetCurrentChannel(d, 0);
         d->AddRectFilled({10, 10}, {120, 80}, blue, 6);
         layers.Merge(d);
       }, 3},
      {"outside the clip rectangle", [&](ImDrawList* d) {
         // The first rectangle starts at 200, beyond the clip edge at 100, and is not counted; the
         // second lies inside and leaves 1.
         d->PushClipRect({0, 0}, {100, 100});
         d->AddRectFilled({200, 200}, {250, 250}, red);
         d->AddRectFilled({20, 20}, {40, 40}, red);
         d->PopClipRect();
       }, 1},
  };
  // The difference is unsigned: a count below the empty one would wrap to a huge number and fail
  // too.
  for (const auto& c : cases) EXPECT_EQ(figures_of(c.paint) - empty, c.figures) << c.name;
}

}  // namespace
}  // namespace qx
