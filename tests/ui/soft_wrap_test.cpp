// Wrapping a field's text for display while the text keeps only the breaks that were typed.
#include <gtest/gtest.h>

#include <string>

#include "ui/soft_wrap.h"

namespace qx {
namespace {

// Every character one point wide.
float one_point(std::string_view) { return 1.0f; }

std::string without_soft_breaks(const SoftWrapped& w) {
  std::string out;
  for (std::size_t k = 0; k < w.shown.size(); ++k)
    if (!std::binary_search(w.soft.begin(), w.soft.end(), k)) out.push_back(w.shown[k]);
  return out;
}

TEST(SoftWrap, LinesBreakAfterTheLastSpaceThatFits) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"", ""},
      {"kurz", "kurz"},
      {"hallo welt", "hallo welt"},                        // exactly the width
      {"hallo welt und mehr", "hallo welt \nund mehr"},    // the space stays at the line's end
      {"wort      x", "wort      \nx"},                   // spaces may stand past the end
      {"abcdefghijklmno", "abcdefghij\nklmno"},            // a word wider than a line
      {"eins\nzwei drei vier fünf", "eins\nzwei drei \nvier fünf"},  // typed breaks start a line
      {"ääääääääääää", "ääääääääää\nää"},                  // characters, not bytes
      {"a b c d e f g h i j k", "a b c d e \nf g h i j \nk"},
  };
  for (const Case& c : cases) {
    const SoftWrapped w = soft_wrap(c.text, 10, one_point);
    EXPECT_EQ(w.shown, c.shown) << c.text;
    EXPECT_EQ(without_soft_breaks(w), c.text) << "only soft breaks were added to: " << c.text;
  }
}

TEST(SoftWrap, EditsOfTheShownTextBecomeEditsOfTheText) {
  const SoftWrapped before = soft_wrap("hallo welt und mehr", 10, one_point);
  ASSERT_EQ(before.shown, "hallo welt \nund mehr");
  struct Case {
    const char* name;
    const char* edited;
    std::size_t cursor;
    const char* text;
    std::size_t text_cursor;
  };
  const Case cases[] = {
      {"typed at the end", "hallo welt \nund mehrX", 21, "hallo welt und mehrX", 20},
      {"typed after the soft break", "hallo welt \nunde mehr", 16, "hallo welt unde mehr", 15},
      {"Enter at the end of the first line", "hallo welt \n\nund mehr", 12, "hallo welt \nund mehr", 12},
      {"Enter at the start of the second line", "hallo welt \n\nund mehr", 13, "hallo welt \nund mehr", 12},
      {"Backspace at the start of a wrapped line takes the space", "hallo welt und mehr", 11, "hallo weltund mehr", 10},
      {"a selection across the soft break deleted", "hallo  mehr", 6, "hallo  mehr", 6},
      {"pasted lines at the start", "a\nbhallo welt \nund mehr", 3, "a\nbhallo welt und mehr", 3},
      {"nothing changed", "hallo welt \nund mehr", 15, "hallo welt und mehr", 14},
  };
  for (const Case& c : cases) {
    const Unwrapped u = soft_unwrap(before, c.edited, c.cursor);
    EXPECT_EQ(u.text, c.text) << c.name;
    EXPECT_EQ(u.cursor, c.text_cursor) << c.name;
  }
}

// A word wider than the line breaks inside it, after a character of two, three or four bytes.
// Backspace at the start of the second line and Delete at the end of the first both take only
// the soft break from the shown text; the whole character before it goes, never a part.
TEST(SoftWrap, BackspaceOrDeleteAtASoftBreakTakesTheWholeCharacterBeforeIt) {
  struct Case {
    const char* ch;  // twelve of these make the text
  };
  const Case cases[] = {{"a"}, {"\xc3\xa4"}, {"\xe2\x82\xac"}, {"\xf0\x9d\x84\x9e"}};
  for (const Case& c : cases) {
    const std::string one = c.ch;
    std::string text;
    for (int i = 0; i < 12; ++i) text += one;
    const SoftWrapped before = soft_wrap(text, 10, one_point);
    ASSERT_EQ(before.soft, std::vector<std::size_t>{10 * one.size()}) << one;
    std::string edited = before.shown;
    const std::size_t soft_at = before.soft[0];
    edited.erase(soft_at, 1);  // what Backspace after it and Delete before it both leave
    std::string expected;
    for (int i = 0; i < 11; ++i) expected += one;
    const Unwrapped u = soft_unwrap(before, edited, soft_at);
    EXPECT_EQ(u.text, expected) << one.size() << "-byte character";
    EXPECT_EQ(u.cursor, 9 * one.size()) << one.size() << "-byte character";
    // The rest wraps again without a stray byte: every character is whole.
    const SoftWrapped after = soft_wrap(u.text, 10, one_point);
    EXPECT_EQ(without_soft_breaks(after), expected) << one.size() << "-byte character";
  }
}

TEST(SoftWrap, TextOffsetsStandAfterTheSoftBreaksAtTheirPlace) {
  const SoftWrapped w = soft_wrap("a b c d e f g h i j k", 10, one_point);  // "a b c d e \nf g h i j \nk"
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {9, 9}, {10, 11}, {11, 12}, {20, 22}, {21, 23}};
  for (auto [text, shown] : cases) EXPECT_EQ(shown_offset(w, text), shown) << text;
}

}  // namespace
}  // namespace qx
