// Finding the application link among the arguments.
#include <gtest/gtest.h>

#include "main/window_start.h"

namespace qx {
namespace {

Args args_of(std::vector<std::string> items) { return Args{std::move(items)}; }

// The scheme is matched without regard to case or leading blanks, but the argument comes back with
// both intact. The colon is part of the match, and element 0, the program path, is skipped.
TEST(WindowStart, FirstArgumentWithTheSchemeIsReturnedUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> expected;
  } cases[] = {
      {{"q"}, std::nullopt},
      {{"q", "--tray"}, std::nullopt},
      {{"q", "quorvantel://control/123456789"}, "quorvantel://control/123456789"},
      {{"q", "  QuorVantel://Control/1 "}, "  QuorVantel://Control/1 "},
      {{"q", "quorvantel:x", "quorvantel://control/1"}, "quorvantel:x"},  // only the first is looked at
      {{"q", "quorvantel", "x"}, std::nullopt},
      {{"quorvantel:as-program-path"}, std::nullopt},
      {{"q", "xquorvantel:"}, std::nullopt},
  };
  // back() is valid because every case holds at least the program name.
  for (const auto& c : cases) EXPECT_EQ(find_link_argument(args_of(c.args)), c.expected) << c.args.back();
}

}  // namespace
}  // namespace qx
