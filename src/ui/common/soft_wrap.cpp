#include "ui/common/soft_wrap.h"

#include <algorithm>

namespace qx {

namespace {

// Bytes of the UTF-8 character that starts at `at` (1 for a stray continuation byte).
std::size_t char_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, text.size() - at);
}

// Start of the UTF-8 character that ends at `end` (end > 0).
std::size_t char_start_before(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool is_soft(const SoftWrapped& w, std::size_t shown_at) { return std::binary_search(w.soft.begin(), w.soft.end(), shown_at); }

}  // namespace

SoftWrapped soft_wrap(std::string_view text, float width, const CharWidth& char_width) {
  std::vector<std::size_t> breaks;  // offsets in `text` where a soft break goes before
  std::size_t line_start = 0;
  std::size_t after_space = std::string_view::npos;  // break candidate on this line
  float line_width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_length(text, i);
    const std::string_view c = text.substr(i, n);
    if (c == "\n") {
      line_start = i + 1;
      after_space = std::string_view::npos;
      line_width = 0;
      i += n;
      continue;
    }
    const float w = char_width(c);
    if (c != " " && line_width + w > width && i > line_start) {
      const std::size_t at = after_space != std::string_view::npos && after_space > line_start ? after_space : i;
      breaks.push_back(at);
      line_start = at;
      after_space = std::string_view::npos;
      line_width = 0;
      for (std::size_t k = at; k < i; k += char_length(text, k)) line_width += char_width(text.substr(k, char_length(text, k)));
    }
    line_width += w;
    if (c == " ") after_space = i + n;
    i += n;
  }
  SoftWrapped out;
  out.shown.reserve(text.size() + breaks.size());
  std::size_t from = 0;
  for (std::size_t at : breaks) {
    out.shown.append(text.substr(from, at - from));
    out.soft.push_back(out.shown.size());
    out.shown.push_back('\n');
    from = at;
  }
  out.shown.append(text.substr(from));
  return out;
}

Unwrapped soft_unwrap(const SoftWrapped& before, std::string_view edited, std::size_t cursor) {
  const std::string_view old = before.shown;
  // The edit ends at the cursor: the unchanged end is sought first, up to the cursor, so that a
  // break typed beside a soft one is told apart from it.
  cursor = std::min(cursor, edited.size());
  std::size_t suffix = 0;
  const std::size_t most_suffix = std::min(old.size(), edited.size() - cursor);
  while (suffix < most_suffix && old[old.size() - 1 - suffix] == edited[edited.size() - 1 - suffix]) ++suffix;
  std::size_t prefix = 0;
  const std::size_t most_prefix = std::min(old.size(), edited.size()) - suffix;
  while (prefix < most_prefix && old[prefix] == edited[prefix]) ++prefix;
  const std::size_t removed_end = old.size() - suffix;  // old[prefix, removed_end) was replaced
  const std::string_view inserted = edited.substr(prefix, edited.size() - suffix - prefix);

  Unwrapped out;
  out.text.reserve(edited.size());
  std::size_t soft_before_cursor = 0;
  auto keep = [&](std::size_t from, std::size_t to, std::ptrdiff_t shift) {
    for (std::size_t k = from; k < to; ++k) {
      if (is_soft(before, k)) {
        if (static_cast<std::ptrdiff_t>(k) + shift < static_cast<std::ptrdiff_t>(cursor)) ++soft_before_cursor;
        continue;
      }
      out.text.push_back(old[k]);
    }
  };
  keep(0, prefix, 0);
  out.text.append(inserted);
  keep(removed_end, old.size(), static_cast<std::ptrdiff_t>(edited.size()) - static_cast<std::ptrdiff_t>(old.size()));
  out.cursor = std::min(cursor - std::min(cursor, soft_before_cursor), out.text.size());

  bool only_soft = inserted.empty() && removed_end > prefix;
  for (std::size_t k = prefix; only_soft && k < removed_end; ++k) only_soft = is_soft(before, k);
  if (only_soft) {
    const std::size_t at = out.cursor;  // where the soft breaks stood, in the text
    if (at > 0) {
      const std::size_t start = char_start_before(out.text, at);
      out.text.erase(start, at - start);
      out.cursor = start;
    }
  }
  return out;
}

std::size_t shown_offset(const SoftWrapped& wrapped, std::size_t text_offset) {
  std::size_t shown = text_offset;
  for (std::size_t k = 0; k < wrapped.soft.size(); ++k)
    if (wrapped.soft[k] - k <= text_offset) ++shown;
  return shown;
}

}  // namespace qx
