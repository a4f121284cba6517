/*
 * Parses the script in two levels: the text is cut at each ';', and each piece is matched by its
 * first word against a table of steps that holds the number ranges and a function building the
 * message or pause. Numbers are checked against the table before that function runs, so the
 * builders cast without checks of their own. The first error ends the parsing, and no steps are
 * returned.
 */
#include "send_script.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace qx::testtools {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at runs of spaces and tabs: " Sleep  5 " gives "Sleep" and "5". The views point into the
// caller's text and live no longer than it.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!(s = trim(s)).empty()) {
    auto end = s.find_first_of(" \t");
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return out;
}

// The whole word must be a decimal number: "12x" stops before its end, and a value too large for
// long long sets ec, so both are refused like one outside lo..hi.
Result<long long> number(std::string_view word, long long lo, long long hi) {
  long long v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size() || v < lo || v > hi) {
    return fail(fmt::format("bad number '{}' (allowed {}..{})", word, lo, hi));
  }
  return v;
}

struct Range {
  long long lo, hi;
};
constexpr Range U32{0, 0xFFFFFFFFll};
constexpr Range I32{-2147483648ll, 2147483647ll};
constexpr Range U8{0, 255};
constexpr Range FLAG{0, 1};
constexpr Range MILLIS{0, 600000};

// A step with numbers only: its ranges and how the numbers become the step.
struct NumericStep {
  std::string_view name;
  std::vector<Range> ranges;
  // Expects one value per entry of ranges, in that order and already within them. A plain function
  // pointer, so the lambdas in the table cannot capture anything.
  ScriptStep (*make)(const std::vector<long long>& v);
};

template <class T>
T as(long long v) {
  return static_cast<T>(v);
}

const std::vector<NumericStep>& numeric_steps() {
  static const std::vector<NumericStep> steps = {
      {"PointerAbs", {U32, U32}, [](const auto& v) -> ScriptStep {
         return SessionMsg{msg::PointerAbs{as<std::uint32_t>(v[0]), as<std::uint32_t>(v[1])}};
       }},
      {"PointerRel", {I32, I32}, [](const auto& v) -> ScriptStep {
         return SessionMsg{msg::PointerRel{as<std::int32_t>(v[0]), as<std::int32_t>(v[1])}};
       }},
      {"PointerButton", {U8, FLAG}, [](const auto& v) -> ScriptStep {
         return SessionMsg{msg::PointerButton{as<std::uint8_t>(v[0]), v[1] == 1}};
       }},
      {"WheelScroll", {I32}, [](const auto& v) -> ScriptStep {
         return SessionMsg{msg::WheelScroll{as<std::int32_t>(v[0])}};
       }},
      {"KeyEvent", {U32, FLAG, FLAG}, [](const auto& v) -> ScriptStep {
         return SessionMsg{msg::KeyEvent{as<std::uint32_t>(v[0]), v[1] == 1, v[2] == 1}};
       }},
      {"SetMode", {U8}, [](const auto& v) -> ScriptStep { return SessionMsg{msg::SetMode{as<std::uint8_t>(v[0])}}; }},
      {"SelectMonitor", {U8}, [](const auto& v) -> ScriptStep {
         return SessionMsg{msg::SelectMonitor{as<std::uint8_t>(v[0])}};
       }},
      {"KeyFrameRequest", {}, [](const auto&) -> ScriptStep { return SessionMsg{msg::KeyFrameRequest{}}; }},
      {"Sleep", {MILLIS}, [](const auto& v) -> ScriptStep { return Pause{as<std::uint32_t>(v[0])}; }},
  };
  return steps;
}

// The step must be trimmed and not empty: the first word is taken without a check, and the
// clipboard text is found by cutting the name's length off the front.
Result<ScriptStep> parse_step(std::string_view step) {
  auto w = words(step);
  std::string_view name = w.front();
  // Handled before the table because its text is free: it is cut from the step itself, not joined
  // from words, so inner spaces stay. A ';' cannot be part of it, as the script was split there
  // before.
  if (name == "ClipboardText") {
    return SessionMsg{msg::ClipboardText{std::string(trim(step.substr(name.size())))}};
  }
  for (const auto& known : numeric_steps()) {
    if (known.name != name) continue;
    // One word more than the ranges, for the name: "PointerAbs 10 20" has three words for two
    // ranges.
    if (w.size() != known.ranges.size() + 1) {
      return fail(fmt::format("'{}' takes {} number(s)", name, known.ranges.size()));
    }
    std::vector<long long> values;
    for (std::size_t i = 0; i < known.ranges.size(); ++i) {
      auto v = number(w[i + 1], known.ranges[i].lo, known.ranges[i].hi);
      if (!v) return fail(fmt::format("{}: {}", name, v.error()));
      values.push_back(*v);
    }
    return known.make(values);
  }
  return fail(fmt::format("unknown step '{}'", name));
}

}  // namespace

Result<std::vector<ScriptStep>> parse_send_script(std::string_view script) {
  std::vector<ScriptStep> steps;
  while (!script.empty()) {
    auto end = script.find(';');
    std::string_view step = trim(script.substr(0, end));
    script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);
    // Lets a trailing ';' or a doubled one pass; an empty script gives an empty list.
    if (step.empty()) continue;
    auto parsed = parse_step(step);
    if (!parsed) return fail(fmt::format("--send: {}", parsed.error()));
    steps.push_back(std::move(*parsed));
  }
  return steps;
}

}  // namespace qx::testtools
