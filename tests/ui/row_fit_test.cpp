// Fitting a row of controls: which stand in full, which short, which go into the overflow menu.
#include <gtest/gtest.h>

#include <string>

#include "ui/row_fit.h"

namespace qx {
namespace {

// One letter per item: F full, S short, O in the overflow menu; a trailing '+' for the button.
std::string places(const RowFit& fit) {
  std::string out;
  for (RowPlace p : fit.places) out += p == RowPlace::Full ? 'F' : p == RowPlace::Short ? 'S' : 'O';
  return fit.overflow ? out + "+" : out;
}

constexpr float BUTTON = 30;

struct Case {
  const char* name;
  std::vector<RowItem> items;  // {width, short width, priority, short priority, movable}
  float available;
  const char* expected;
};

TEST(RowFit, TableOfRows) {
  const RowItem fixed{100, -1, 99, 0, false};
  const std::vector<Case> cases = {
      {"everything fits", {fixed, {50, -1, 1, 0, true}, {50, -1, 2, 0, true}}, 200, "FFF"},
      {"a rounding's width over still fits", {fixed, {50, -1, 1, 0, true}, {50, -1, 2, 0, true}}, 199.6f, "FFF"},
      {"an empty row", {}, 0, ""},
      {"the short form is enough: nothing moves", {fixed, {80, 40, 1, 0, true}, {50, -1, 2, 0, true}}, 195, "FSF"},
      {"short forms go lowest short priority first", {fixed, {80, 40, 5, 2, true}, {80, 40, 5, 1, true}}, 225, "FFS"},
      {"a short form the later ones made room for is given back",
       {fixed, {30, 0, 9, 0, true}, {100, 40, 5, 1, true}}, 175, "FFS"},
      {"lowest priority moves, and its button needs room too",
       {fixed, {60, -1, 3, 0, true}, {60, -1, 1, 0, true}, {60, -1, 2, 0, true}}, 240, "FFOO+"},
      {"of equal priorities the rightmost moves first",
       {fixed, {60, -1, 1, 0, true}, {60, -1, 1, 0, true}, {60, -1, 1, 0, true}}, 260, "FFFO+"},
      {"what cannot move stays even when it ranks lowest",
       {{100, -1, 0, 0, false}, {60, -1, 1, 0, true}, {60, -1, 2, 0, true}}, 200, "FOF+"},
      {"a short form whose full form fits after a move is given back",
       {fixed, {120, 70, 9, 0, true}, {100, -1, 1, 0, true}}, 260, "FFO+"},
      {"a short form that still does not fit stays short",
       {fixed, {120, 70, 9, 0, true}, {100, -1, 1, 0, true}}, 210, "FSO+"},
      {"a short item that moves leaves with its short width",
       {fixed, {120, 70, 1, 0, true}, {60, -1, 2, 0, true}}, 195, "FOF+"},
      {"too narrow for anything: all that can move has moved",
       {fixed, {60, 20, 1, 0, true}, {60, 30, 2, 0, false}}, 100, "FOS+"},
  };
  for (const Case& c : cases) EXPECT_EQ(places(fit_row(c.items, c.available, BUTTON)), c.expected) << c.name;
}

// Two short forms compete for the room a move freed: the one shortened last comes back first,
// whatever its place in the row; one that does not fit back lets the next one try.
TEST(RowFit, ShortFormsComeBackInTheReverseOrderOfTheirShortening) {
  const RowItem fixed{100, -1, 99, 0, false};
  const RowItem mover{150, -1, 1, 0, true};
  const std::vector<Case> cases = {
      // Both short and the mover gone: 100 + 40 + 40 + 30 (the button) = 210.
      {"the later shortened on the right comes back",
       {fixed, {80, 40, 9, 1, true}, {80, 40, 9, 2, true}, mover}, 255, "FSFO+"},
      {"the later shortened on the left comes back",
       {fixed, {80, 40, 9, 2, true}, {80, 40, 9, 1, true}, mover}, 255, "FFSO+"},
      {"room for both: both come back", {fixed, {80, 40, 9, 1, true}, {80, 40, 9, 2, true}, mover}, 300, "FFFO+"},
      // The last shortened is too wide to come back; the one before it fits.
      {"a wide one that does not fit lets the narrower one back",
       {fixed, {60, 40, 9, 1, true}, {140, 40, 9, 2, true}, mover}, 235, "FFSO+"},
      {"the same from the other side",
       {fixed, {140, 40, 9, 2, true}, {60, 40, 9, 1, true}, mover}, 235, "FSFO+"},
  };
  for (const Case& c : cases) EXPECT_EQ(places(fit_row(c.items, c.available, BUTTON)), c.expected) << c.name;
}

}  // namespace
}  // namespace qx
