// Display order and naming: the one order every screen list and screen number uses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "media/capture.h"

namespace qx {
namespace {

using platform::RawDisplay;

// Checks the path from raw platform displays to the ordered, named list, using hand-built values
// so that no real screen is needed. This helper fills in a plain 800 by 600 secondary display with
// model 0, so each case spells out only what matters to it. The tests cover the finished list,
// then the index order and sort keys beneath it, then number conversion, and last the names given
// to shareable monitors.
RawDisplay at(double x, double y, bool main = false, std::uint32_t model = 0, double w = 800, double h = 600) {
  return RawDisplay{x, y, w, h, main, model};
}

// Leaves out width and height, so the order cases compare only name, position and the main flag.
struct Listed {
  std::string name;
  std::int32_t x, y;
  bool primary;
  bool operator==(const Listed&) const = default;
};
// Lets a failed comparison print readable entries, such as "Display #7@-1920,0", instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << l.name << "@" << l.x << "," << l.y << (l.primary ? " main" : "");
}

struct OrderCase {
  const char* name;
  std::vector<RawDisplay> active;
  std::vector<Listed> want;
};

TEST(CaptureDisplays, ListedMainFirstThenByXThenY) {
  std::vector<RawDisplay> seventeen;
  // The last entry, i = 16, lies furthest left at x = -1600. Sorting before cutting to 16 would
  // put it first, so the expected list starting at #15 (x = -1500) proves that the cut comes
  // first.
  for (int i = 0; i < 17; ++i) seventeen.push_back(at(-100.0 * i, 0, false, std::uint32_t(i)));
  std::vector<Listed> sixteen;
  for (int i = 15; i >= 0; --i) sixteen.push_back({fmt::format("Display #{}", i), -100 * i, 0, false});

  const std::vector<OrderCase> cases = {
      {"one display, model 0", {at(0, 0, true)}, {{"Display #0", 0, 0, true}}},
      {"main first although a display lies to its left",
       {at(-1920, 0, false, 7), at(0, 0, true, 4660)},
       {{"Display #4660", 0, 0, true}, {"Display #7", -1920, 0, false}}},
      {"same x: smaller y first", {at(0, 0, true), at(1920, 500, false, 1), at(1920, -300, false, 2)},
       {{"Display #0", 0, 0, true}, {"Display #2", 1920, -300, false}, {"Display #1", 1920, 500, false}}},
      {"equal keys keep platform order", {at(100, 0, false, 1), at(100, 0, false, 2), at(0, 0, true, 3)},
       {{"Display #3", 0, 0, true}, {"Display #1", 100, 0, false}, {"Display #2", 100, 0, false}}},
      {"fractional origins truncate toward zero", {at(10.7, -10.7, true), at(-10.7, 3.9)},
       {{"Display #0", 10, -10, true}, {"Display #0", -10, 3, false}}},
      {"only the first 16 of 17 count", seventeen, sixteen},
  };
  for (const auto& c : cases) {
    std::vector<Listed> got;
    for (const DisplayInfo& d : displays_in_order(c.active)) got.push_back({d.name, d.x, d.y, d.primary});
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CaptureDisplays, OrderIsAPermutationOfPlatformIndexes) {
  const std::vector<RawDisplay> list = {at(500, 0), at(0, 0, true), at(-500, 0), at(500, -1)};
  // Index 1 is main, index 2 has the smallest x, and the tie at x = 500 puts y = -1 (index 3)
  // before y = 0 (index 0).
  EXPECT_EQ(display_order(list), (std::vector<std::size_t>{1, 2, 3, 0}));
  // The key's first field is false for the main display, because false sorts before true.
  EXPECT_EQ(display_order_key(list, 1), (DisplayOrderKey{false, 0, 0}));
  EXPECT_EQ(display_order_key(list, 3), (DisplayOrderKey{true, 500, -1}));
  EXPECT_TRUE(display_order({}).empty());
}

TEST(CaptureDisplays, UnreadableListGivesNothing) { EXPECT_TRUE(displays_in_order(std::nullopt).empty()); }

TEST(CaptureDisplays, PlatformNumbersBecomeSafeIntegers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in;
    std::int32_t coord;
    std::uint32_t size;
  };
  // Fractions are dropped toward zero, NaN becomes 0, and values out of range stop at the type's
  // limits. Sizes have 0 as their lower limit, so -7.9 gives coordinate -7 but size 0.
  for (const Case c : {Case{1440.9, 1440, 1440}, Case{-0.5, 0, 0}, Case{-7.9, -7, 0}, Case{nan, 0, 0},
                       Case{1e12, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
                       Case{-1e12, std::numeric_limits<std::int32_t>::min(), 0}}) {
    EXPECT_EQ(coord_to_i32(c.in), c.coord) << c.in;
    EXPECT_EQ(size_to_u32(c.in), c.size) << c.in;
  }
  // A negative width becomes 0 and the display stays in the list.
  const auto listed = displays_in_order(std::vector<RawDisplay>{{0, 0, -5, 1080.6, true, 0}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].width, 0u);
  EXPECT_EQ(listed[0].height, 1080u);
}

TEST(CaptureDisplays, BlankNamesAreNumberedByPosition) {
  // A name of spaces alone counts as blank, while " a b " keeps its outer spaces.
  const std::vector<MonitorEntry> in = {
      {"", 1, 1, true}, {"   ", 2, 2, false}, {" a b ", 3, 3, false}, {"Display #0", 4, 4, false}};
  const auto out = shareable_names(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "Bildschirm 1");
  EXPECT_EQ(out[1].name, "Bildschirm 2");
  EXPECT_EQ(out[2].name, " a b ");
  EXPECT_EQ(out[3].name, "Display #0");
  EXPECT_EQ(out[1].width, 2u);
  EXPECT_TRUE(out[0].primary);
}

}  // namespace
}  // namespace qx
