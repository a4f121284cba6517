#include "core/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qx
