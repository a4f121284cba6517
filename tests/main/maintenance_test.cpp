#include <gtest/gtest.h>

#include "main/maintenance.h"

namespace qx {
namespace {

TEST(StatusLines, FiveLinesWithTheAgentsAge) {
  const std::vector<std::string> head = {"Version:    0.26.10", "Config:     /c", "Autostart:  aus",
                                         "Dienst:     installiert=false laeuft=false"};
  auto lines = status_lines("/c", std::nullopt, 1000);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), head);
  EXPECT_EQ(lines[4], "Agent:      nichts veroeffentlicht");

  struct Case {
    std::uint64_t at;
    std::optional<std::uint64_t> now;
    const char* line;
  };
  const Case cases[] = {
      {990, 1000, "Agent:      ID 123456789 Passwort pw (vor 10 s, Desktop d1)"},
      {2000, 1000, "Agent:      ID 123456789 Passwort pw (vor 0 s, Desktop d1)"},
      {5, std::nullopt, "Agent:      ID 123456789 Passwort pw (vor 0 s, Desktop d1)"},
  };
  for (const auto& c : cases) {
    Published agent{"123456789", "pw", c.at, "d1"};
    EXPECT_EQ(status_lines("/c", agent, c.now).at(4), c.line);
  }
}

TEST(MonitorLines, NumberedWithThePrimaryMarked) {
  EXPECT_EQ(monitor_lines({{"DP-1", 1920, 1080, true}, {"HDMI-1", 1280, 1024, false}}),
            (std::vector<std::string>{"0: DP-1 1920x1080  (primaer)", "1: HDMI-1 1280x1024"}));
  EXPECT_TRUE(monitor_lines({}).empty());
}

}  // namespace
}  // namespace qx
