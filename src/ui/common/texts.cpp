/*
 * Looks up texts by key in a fixed table, picks the language from one atomic byte, and fills in
 * arguments on top of that lookup. ui_count_text goes through ui_text_fmt, which goes through
 * ui_text, so an unknown key shows itself in each.
 */
#include "ui/common/texts.h"

#include <deque>
#include <mutex>

namespace qx {

std::atomic<std::uint8_t> ui_language{0};

std::uint8_t language_from_lang(std::string_view lang) {
  return lang.size() >= 2 && lang.substr(0, 2) == "en" ? 1 : 0;
}

namespace {

// Unknown keys are shown as themselves; each copy lives for the run (the set of keys in the
// code is finite, so this stays small).
std::string_view kept_copy(std::string_view key) {
  static std::mutex lock;
  static std::deque<std::string> kept;
  std::lock_guard guard(lock);
  for (const auto& k : kept)
    if (k == key) return k;
  // A deque leaves existing elements in place when it grows at the end, so views returned earlier
  // remain valid.
  return kept.emplace_back(key);
}

}  // namespace

std::string_view ui_text(std::string_view key) {
  const bool english = ui_language.load(std::memory_order_relaxed) == 1;
  for (const auto& row : TRANSLATIONS)
    if (row.key.size() == key.size() && row.key == key) return english ? row.en : row.de;
  return kept_copy(key);
}

std::string ui_text_fmt(std::string_view key, std::string_view argument) {
  const std::string_view text = ui_text(key);
  std::string out;
  out.reserve(text.size() + argument.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find("{}", at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(argument);
    // The search resumes in the template, so a "{}" inside the argument is not expanded.
    at = hit + 2;
  }
  out.append(text.substr(at));
  return out;
}

std::string ui_count_text(std::string_view key, std::uint64_t count) {
  const std::string number = std::to_string(count);
  // Zero takes the plain row as well.
  if (count != 1) return ui_text_fmt(key, number);
  return ui_text_fmt(std::string(key) + "_one", number);
}

}  // namespace qx
