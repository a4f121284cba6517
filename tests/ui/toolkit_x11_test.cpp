// The window layer on the test display: a main window that opens and closes a second native
// window with a context of its own, then ends the run.
#include <gtest/gtest.h>

#include <cstdlib>

#include <imgui.h>

#include "ui/window/toolkit.h"

namespace qx {
namespace {

struct Counters {
  int frames = 0, second_frames = 0;
  bool opened = false, distinct = false;
};

class Recorder final : public AppObject {
 public:
  explicit Recorder(Counters& c) : c_(c) {}
  void update(FrameContext& frame) override {
    ++c_.frames;
    ImGuiContext* mine = ImGui::GetCurrentContext();
    if (c_.frames <= 4) {
      WindowSpec spec;
      spec.title = "second";
      spec.width = 320;
      spec.height = 200;
      c_.opened = show_window("second", spec, [&](FrameContext&) {
        ++c_.second_frames;
        c_.distinct = ImGui::GetCurrentContext() != mine;
        ImGui::Begin("inner");
        ImGui::TextUnformatted("second window");
        ImGui::End();
      });
      EXPECT_EQ(ImGui::GetCurrentContext(), mine) << "the main context is current again";
    }
    if (c_.frames == 8) root_close();
    frame.request_redraw_after(std::chrono::milliseconds(5));
  }

 private:
  Counters& c_;
};

TEST(ToolkitOnDisplay, FramesOfBothWindowsRunAndTheRunEndsOnClose) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  Counters c;
  WindowSpec spec;
  spec.title = "toolkit test";
  spec.width = 400;
  spec.height = 300;
  auto status = run_toolkit(spec, [&c]() { return std::make_unique<Recorder>(c); });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(c.frames, 8);
  EXPECT_EQ(c.second_frames, 4);
  EXPECT_TRUE(c.opened);
  EXPECT_TRUE(c.distinct);
}

}  // namespace
}  // namespace qx
