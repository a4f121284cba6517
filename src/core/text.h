// Text helpers shared by the directory services and the window.
//
//   next_code_point          one code point of UTF-8 decoded at a position
//   is_unicode_white_space   the code points Unicode calls White_Space
//   trim_unicode             Unicode white space removed at both ends
//   utf8_chars               the number of code points of a UTF-8 text
//   digits_only_of           the ASCII digits of a text, in order
#ifndef QX_CORE_TEXT_H
#define QX_CORE_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

// Decodes one code point at `i` and moves `i` past it; false on invalid UTF-8 (the callers'
// texts are valid).
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp);

bool is_unicode_white_space(char32_t c);

// Unicode white space removed at both ends (the code points Unicode calls White_Space).
std::string trim_unicode(std::string_view text);

// Counts every byte that does not continue a UTF-8 sequence.
std::size_t utf8_chars(std::string_view text);

// The digits of `text`, in order.
std::string digits_only_of(std::string_view text);

}  // namespace qx

#endif
