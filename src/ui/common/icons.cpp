/*
 * Builds complete SVG documents for a fixed table of named drawings and answers lookups by name or
 * by position. A table entry holds just the inner shapes; full_svg puts the shared root element
 * and the paint for the entry's style around them. The finished strings are made together on the
 * first request and then kept, so later requests hand out references. A table position is the
 * common handle: find_icon turns a name into one, and icon_svg and icon_source_id accept it.
 * Position 0 doubles as the fallback for unknown names and positions past the end.
 */
#include "ui/common/icons.h"

#include <vector>

namespace qx {

namespace {

struct IconDef {
  std::string_view name;
  // Shapes without a fill or stroke of their own: they inherit the paint that full_svg sets on the
  // root element. A shape that set its own would no longer follow its style.
  std::string_view body;
  enum Style { Line, Chevron, Dots } style = Line;
};

// Line drawings on a 24 × 24 grid; strokes 1.8 wide (chevrons 2), round caps and joins.
constexpr IconDef ICONS[ICON_COUNT] = {
    {"home", R"(<path d="M3 11 12 3.5 21 11"/><path d="M5.5 9.5V20h13V9.5"/><path d="M10 20v-5.5h4V20"/>)"},
    {"devices", R"(<rect x="2.5" y="4" width="14" height="10" rx="1.5"/><path d="M7 18h5M9.5 14v4"/><rect x="17.5" y="9" width="4.5" height="10" rx="1"/>)"},
    {"monitor", R"(<rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M8 20h8M12 16v4"/>)"},
    {"laptop", R"(<rect x="5" y="5" width="14" height="10" rx="1.2"/><path d="M2.5 19h19l-2-4h-15z"/>)"},
    {"chat", R"(<path d="M4 5h16v11H10l-4.5 4v-4H4z"/>)"},
    {"settings", R"(<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/><circle cx="12" cy="12" r="6.5"/>)"},
    {"palette", R"(<path d="M12 3a9 9 0 1 0 0 18c1.4 0 2-1 1.6-2.1-.5-1.3.3-2.4 1.7-2.4H18a3 3 0 0 0 3-3C21 7 17 3 12 3z"/><circle cx="7.5" cy="11" r="1"/><circle cx="10" cy="7" r="1"/><circle cx="15" cy="7.5" r="1"/>)"},
    {"search", R"(<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.5 15.5 21 21"/>)"},
    {"mic", R"(<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M9 21h6"/>)"},
    {"mic-off", R"(<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M9 21h6M3 3l18 18"/>)"},
    {"sound", R"(<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/><path d="M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11"/>)"},
    {"sound-off", R"(<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/><path d="M16 9.5l5 5M21 9.5l-5 5"/>)"},
    {"files", R"(<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/>)"},
    {"keyboard", R"(<rect x="2.5" y="6" width="19" height="12" rx="1.5"/><path d="M6 10h.01M9 10h.01M12 10h.01M15 10h.01M18 10h.01M6 13h.01M18 13h.01M8 15h8"/>)"},
    {"gamepad", R"(<path d="M7 7h10a4.5 4.5 0 0 1 4.4 5.4l-.8 4A2.5 2.5 0 0 1 16.3 17L14.5 15h-5l-1.8 2a2.5 2.5 0 0 1-4.3-.6l-.8-4A4.5 4.5 0 0 1 7 7z"/><path d="M7.5 10v3M6 11.5h3M15.5 11h.01M17.5 12.5h.01"/>)"},
    {"trash", R"(<path d="M4 6.5h16M9.5 6.5V4h5v2.5M6 6.5 7 20h10l1-13.5M10 10.5v6M14 10.5v6"/>)"},
    {"meet", R"(<rect x="2.5" y="6" width="13" height="12" rx="2"/><path d="M15.5 10.5 21.5 7v10l-6-3.5"/>)"},
    {"plus", R"(<path d="M12 5v14M5 12h14"/>)"},
    {"dots", R"(<circle cx="12" cy="5" r="1.9"/><circle cx="12" cy="12" r="1.9"/><circle cx="12" cy="19" r="1.9"/>)", IconDef::Dots},
    {"chevron-down", R"(<path d="M6 9l6 6 6-6"/>)", IconDef::Chevron},
    {"chevron-right", R"(<path d="M9 6l6 6-6 6"/>)", IconDef::Chevron},
    {"copy", R"(<rect x="8.5" y="8.5" width="12" height="12" rx="1.5"/><path d="M15.5 8.5V5a1.5 1.5 0 0 0-1.5-1.5H5A1.5 1.5 0 0 0 3.5 5v9A1.5 1.5 0 0 0 5 15.5h3.5"/>)"},
    {"refresh", R"(<path d="M20 11.5A8 8 0 1 0 17.7 17.7"/><path d="M20 4.5v7h-7"/>)"},
    {"connect", R"(<path d="M14 4h4.5A1.5 1.5 0 0 1 20 5.5v13a1.5 1.5 0 0 1-1.5 1.5H14"/><path d="M3.5 12H15M11 8l4 4-4 4"/>)"},
    {"shield", R"(<path d="M12 3 4.5 6v5.5c0 4.5 3.2 8 7.5 9.5 4.3-1.5 7.5-5 7.5-9.5V6z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>)"},
    {"star", R"(<path d="M12 3l2.7 5.6 6.1.8-4.5 4.2 1.1 6.1L12 16.8l-5.4 2.9 1.1-6.1-4.5-4.2 6.1-.8z"/>)"},
    {"user", R"(<circle cx="12" cy="8" r="4"/><path d="M4 20.5a8 8 0 0 1 16 0"/>)"},
    {"pin", R"(<path d="M9 3.5h6l-1 5 3.5 3.5v1.5h-11V12L10 8.5zM12 13.5V21"/>)"},
    {"expand", R"(<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5M4 4l6 6M20 4l-6 6M4 20l6-6M20 20l-6-6"/>)"},
    {"shrink", R"(<path d="M10 5v5H5M14 5v5h5M10 19v-5H5M14 19v-5h5M4 4l6 6M20 4l-6 6M4 20l6-6M20 20l-6-6"/>)"},
    {"grip", R"(<circle cx="9" cy="6" r="1.7"/><circle cx="15" cy="6" r="1.7"/><circle cx="9" cy="12" r="1.7"/><circle cx="15" cy="12" r="1.7"/><circle cx="9" cy="18" r="1.7"/><circle cx="15" cy="18" r="1.7"/>)", IconDef::Dots},
    {"power", R"(<path d="M12 3v8.5"/><path d="M7 6.2a7.5 7.5 0 1 0 10 0"/>)"},
    {"eye-off", R"(<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/><path d="M3.5 3.5l17 17"/>)"},
    {"eye", R"(<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>)"},
    {"cam", R"(<path d="M3 8.5A1.5 1.5 0 0 1 4.5 7H8l1.5-2.5h5L16 7h3.5A1.5 1.5 0 0 1 21 8.5v10a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/><circle cx="12" cy="13" r="3.5"/>)"},
    {"cam-off", R"(<path d="M3 8.5A1.5 1.5 0 0 1 4.5 7H8l1.5-2.5h5L16 7h3.5A1.5 1.5 0 0 1 21 8.5v10a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/><circle cx="12" cy="13" r="3.5"/><path d="M3 3l18 18"/>)"},
    {"screen", R"(<rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M8 20h8M12 16v4M12 13V7.5M9.5 10 12 7.5 14.5 10"/>)"},
    {"screen-off", R"(<rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M8 20h8M12 16v4M3 3l18 18"/>)"},
    {"hand", R"(<path d="M8 12V5.5a1.5 1.5 0 0 1 3 0V11M11 10V4a1.5 1.5 0 0 1 3 0v6M14 10V5.5a1.5 1.5 0 0 1 3 0V13a7 7 0 0 1-7 7H9.5A5.5 5.5 0 0 1 5 17.5L3.5 14a1.5 1.5 0 0 1 2.6-1.5L8 15"/>)"},
    {"leave", R"(<path d="M3 14.5c5-4.7 13-4.7 18 0l-2 2.5-3.5-1.2v-2.6a9.5 9.5 0 0 0-7 0v2.6L5 17z"/>)"},
    {"end", R"(<circle cx="12" cy="12" r="9"/><path d="M9 9l6 6M15 9l-6 6"/>)"},
    {"crown", R"(<path d="M3.5 8l4.5 4 4-6.5 4 6.5 4.5-4-1.5 10h-14z"/><path d="M5 20h14"/>)"},
    {"signal", R"(<path d="M5 20v-3M10 20v-7M15 20v-11M20 20V4"/>)"},
    {"pip", R"(<rect x="2.5" y="4.5" width="19" height="15" rx="1.5"/><rect x="12" y="11.5" width="7" height="5.5" rx="1"/>)"},
    {"pip-off", R"(<rect x="2.5" y="4.5" width="19" height="15" rx="1.5"/><rect x="12" y="11.5" width="7" height="5.5" rx="1"/><path d="M3 3l18 18"/>)"},
    {"layout", R"(<rect x="3" y="4" width="11" height="16" rx="1.5"/><rect x="16" y="4" width="5" height="7" rx="1"/><rect x="16" y="13" width="5" height="7" rx="1"/>)"},
    {"full", R"(<path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5"/>)"},
    {"people", R"(<circle cx="9" cy="8.5" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/><path d="M15.5 5.2a3.5 3.5 0 0 1 0 6.6M17.5 14.2A6.5 6.5 0 0 1 21.5 20"/>)"},
    {"info", R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5h.01"/>)"},
    {"send", R"(<path d="M21 3 10.5 13.5M21 3l-6.5 18-4-7.5L3 9.5z"/>)"},
    {"muteall", R"(<path d="M3 9.5h3.5L11 5.5v13l-4.5-4H3z"/><path d="M15 9.5l5 5M20 9.5l-5 5"/><path d="M2 3.5h20"/>)"},
    {"check", R"(<path d="M4.5 12.5l5 5 10-11"/>)"},
    {"back", R"(<path d="M20 12H4.5M10.5 6l-6 6 6 6"/>)"},
    {"x", R"(<path d="M6 6l12 12M18 6 6 18"/>)"},
    {"link", R"(<path d="M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1.2 1.2"/><path d="M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1.2-1.2"/>)"},
    {"enter", R"(<path d="M13 3.5h5.5A1.5 1.5 0 0 1 20 5v14a1.5 1.5 0 0 1-1.5 1.5H13M3.5 12H14M10 8l4 4-4 4"/><path d="M13 3.5v3M13 17.5v3"/>)"},
    {"bild", R"(<rect x="3" y="4" width="18" height="16" rx="1.5"/><path d="M3.5 18l5.5-6.5 4 4.5 2.5-3 5 5"/><circle cx="15.5" cy="8.5" r="1.5"/>)"},
};

// Joins the root tag, the shapes and the closing tag. The head starts with its tag still open, and
// the chosen case adds the paint and the closing bracket, so a new Style needs a case here or its
// SVG would be malformed.
std::string full_svg(const IconDef& d) {
  std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" )";
  switch (d.style) {
    case IconDef::Line:
      // Round caps also draw the small dots in this style: a step of .01, as in the keyboard
      // entry, is too short to see as a line, but its caps make a spot about 1.8 wide.
      head += R"(fill="none" stroke="#ffffff" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)";
      break;
    case IconDef::Chevron:
      head += R"(fill="none" stroke="#ffffff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)";
      break;
    case IconDef::Dots:
      head += R"(fill="#ffffff" stroke="none">)";
      break;
  }
  return head + std::string(d.body) + "</svg>";
}

// The static is filled on the first call, and the language guards its initialisation, so threads
// arriving together still build it once. Nothing changes the vector afterwards, which is why
// references to its strings stay valid until the program exits.
const std::vector<std::string>& all_svgs() {
  static const std::vector<std::string> svgs = [] {
    std::vector<std::string> out;
    // Pushing in table order keeps svgs[i] the drawing of ICONS[i]; icon_svg depends on that
    // match.
    for (const auto& d : ICONS) out.push_back(full_svg(d));
    return out;
  }();
  return svgs;
}

}  // namespace

// Copies the names out so that they can be walked without access to IconDef. The order matches the
// table, so a name's position here is also its index for icon_svg and icon_source_id: "mic" stands
// at 8 in both. The views refer to string literals and stay valid for the whole run.
const std::array<std::string_view, ICON_COUNT> ICON_NAMES = [] {
  std::array<std::string_view, ICON_COUNT> names{};
  for (std::size_t i = 0; i < ICON_COUNT; ++i) names[i] = ICONS[i].name;
  return names;
}();

// Scans the table and returns the first match. The comparison is exact, including case, and the
// length is checked first, so "mic" (3) is told from "mic-off" (7) without looking at the
// characters.
std::size_t find_icon(std::string_view name) {
  for (std::size_t i = 0; i < ICON_COUNT; ++i)
    if (ICONS[i].name.size() == name.size() && ICONS[i].name == name) return i;
  // The result is always a valid index, so callers need no error branch, but they cannot tell an
  // unknown or empty name from a real request for "home".
  return 0;  // "home"
}

// An index past the end is replaced by 0 before the access, so at() does not throw: 56 is the last
// entry, "bild", and 57 gives "home". The index is unsigned, so a negative number converted to it
// becomes huge and takes the same path.
const std::string& icon_svg(std::size_t index) { return all_svgs().at(index < ICON_COUNT ? index : 0); }

// Applies the same replacement as icon_svg, so identifier and drawing belong to the same entry for
// any index. Index 9 puts "mic-off" into the identifier, and 57 puts "home" there.
std::string icon_source_id(std::size_t index) {
  return "bytes://qx-icon-" + std::string(ICONS[index < ICON_COUNT ? index : 0].name) + ".svg";
}

}  // namespace qx
