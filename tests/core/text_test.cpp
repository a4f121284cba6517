#include "core/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace qx {
namespace {

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode(" 123 "), "123");
  EXPECT_EQ(trim_unicode("\xE3\x80\x80x y\xC2\xA0\t"), "x y");  // ideographic and no-break space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode(""), "");
  EXPECT_EQ(trim_unicode("\xC3\xA4"), "\xC3\xA4");
}

TEST(TrimUnicode, KeepsInnerTextAndWholeCharacters) {
  EXPECT_EQ(trim_unicode("\xE2\x80\x83 B\xC3\xBCro\t\xC2\xA0"), "B\xC3\xBCro");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("\xFF x"), "\xFF x");  // invalid byte is not white space
}

TEST(TextHelpers, DigitsOnlyKeepsAsciiDigitsInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"123 456 789", "123456789"}, {"a0-9b", "09"}, {"", ""}, {"\xEF\xBC\x91", ""},  // a full-width one is no digit
      {"/0:9", "09"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(digits_only_of(in), out) << in;
}

TEST(TextHelpers, Utf8CharsCountsCodePointsNotBytes) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0}, {"abc", 3}, {"\xC3\xA4\xC3\xB6", 2}, {"\xE2\x82\xAC" "1", 2}, {"\xF0\x9F\x98\x80", 1},
  };
  for (auto [in, n] : cases) EXPECT_EQ(utf8_chars(in), n) << in;
}

}  // namespace
}  // namespace qx
