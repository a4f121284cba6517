// The input script of qx-test-viewer: what each step sends, and scripts that must be refused
// before a session starts rather than sending something else.
#include <gtest/gtest.h>

#include "send_script.h"

namespace qx::testtools {
namespace {

TEST(SendScript, StepsBecomeMessagesInOrder) {
  auto steps = parse_send_script(
      " PointerAbs 5000 5000; KeyEvent 97 0 1;Sleep 20 ; PointerRel -3 4; PointerButton 1 1; WheelScroll -2; "
      "SetMode 1; SelectMonitor 2; KeyFrameRequest; ClipboardText hallo welt ;");
  ASSERT_TRUE(steps) << steps.error();
  std::vector<ScriptStep> expected = {
      SessionMsg{msg::PointerAbs{5000, 5000}},
      SessionMsg{msg::KeyEvent{97, false, true}},
      Pause{20},
      SessionMsg{msg::PointerRel{-3, 4}},
      SessionMsg{msg::PointerButton{1, true}},
      SessionMsg{msg::WheelScroll{-2}},
      SessionMsg{msg::SetMode{1}},
      SessionMsg{msg::SelectMonitor{2}},
      SessionMsg{msg::KeyFrameRequest{}},
      SessionMsg{msg::ClipboardText{"hallo welt"}},
  };
  EXPECT_EQ(*steps, expected);
  auto empty = parse_send_script(" ; ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SendScript, BadStepsAreRefused) {
  const char* bad[] = {
      "PointerAbs 5000",            // too few numbers
      "PointerAbs 1 2 3",           // too many
      "PointerAbs -1 0",            // below the field
      "PointerAbs 4294967296 0",    // beyond u32, not cut
      "KeyEvent 97 2 1",            // flags are 0 or 1
      "SelectMonitor 256",          // beyond u8
      "WheelScroll 1x",             // trailing garbage
      "Sleep 600001",               // pause too long
      "PointerAbs 1 1; Jump 3",     // unknown step after a good one
  };
  for (const char* script : bad) {
    auto steps = parse_send_script(script);
    EXPECT_FALSE(steps) << script;
  }
}

}  // namespace
}  // namespace qx::testtools
