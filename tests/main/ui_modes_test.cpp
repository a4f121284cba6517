// The command-line values of the screenshot mode.
#include "main/ui_modes.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

Args args_of(std::vector<std::string> items) { return Args{std::move(items)}; }

TEST(ShotCommandLine, OutputViewTabAndSwitches) {
  ShotOptions o = shot_options(args_of({"q", "--shot"}));
  EXPECT_EQ(o.path, "quorvantel-shot.jpg");  // the switch is the last argument
  EXPECT_EQ(o.view, "");
  EXPECT_FALSE(o.demo || o.knock || o.meet_demo || o.meet_shot);

  // The word after --shot is taken as the path without a check, yet --view is still found as a
  // switch, so one argument serves twice.
  o = shot_options(args_of({"q", "--shot", "--view", "devices"}));
  EXPECT_EQ(o.path, "--view");  // whatever follows the switch
  EXPECT_EQ(o.view, "devices");

  // Switches may stand before or after --shot, in any order.
  o = shot_options(args_of({"q", "--tab", "account", "--knock", "--shot", "a.jpg", "--demo", "--meetdemo", "x"}));
  EXPECT_EQ(o.path, "a.jpg");
  EXPECT_EQ(o.tab, "account");
  EXPECT_TRUE(o.demo);
  EXPECT_TRUE(o.knock);
  ASSERT_TRUE(o.meet_demo);
  EXPECT_EQ(*o.meet_demo, "x");

  // --meetshot takes the two arguments that follow it, kept as a pair.
  o = shot_options(args_of({"q", "--shot", "b.jpg", "--meetshot", "123", "x"}));
  ASSERT_TRUE(o.meet_shot);
  EXPECT_EQ(o.meet_shot->first, "123");
  EXPECT_EQ(o.meet_shot->second, "x");
  // The optional is set although no value follows, which keeps "switch given without a value"
  // apart from "switch not given".
  o = shot_options(args_of({"q", "--shot", "b.jpg", "--meetdemo"}));
  ASSERT_TRUE(o.meet_demo);
  EXPECT_EQ(*o.meet_demo, "");  // absent value: scene 0
}

}  // namespace
}  // namespace qx
