/*
 * Decodes and trims UTF-8 held in plain byte strings, with trimming built on the decoder and the
 * white space test, while counting and digit filtering work on single bytes.
 */
#include "core/text.h"

namespace qx {

// Needs i < s.size(). The lead byte gives the length and the payload bits: C3 A4 has length 2, so
// (0x03 << 6) | 0x24 yields 0xE4. On false, `i` and `cp` are unchanged.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  // From the front: stop at the first code point that is not white space.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t cp = 0;
    if (!next_code_point(text, i, cp) || !is_unicode_white_space(cp)) {
      begin = at;
      break;
    }
    begin = i;
  }
  // From the back: remember where the last non-white code point ends.
  std::size_t last_end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t cp = 0;
    if (!next_code_point(text, i, cp)) {
      last_end = text.size();
      break;
    }
    if (!is_unicode_white_space(cp)) last_end = i;
  }
  end = last_end;
  return std::string(text.substr(begin, end - begin));
}

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string digits_only_of(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

}  // namespace qx
