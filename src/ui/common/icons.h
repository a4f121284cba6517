// The 57 built-in line icons: 24 × 24 white drawings that take the colour they are drawn with.
//
//   ICON_NAMES          the names in table order
//   icon_svg            the SVG text of a table entry
//   find_icon           exact name lookup; "home" for anything else
//   icon_source_id      "bytes://qx-icon-{}.svg" with the found name
#ifndef QX_UI_COMMON_ICONS_H
#define QX_UI_COMMON_ICONS_H

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

inline constexpr std::size_t ICON_COUNT = 57;
extern const std::array<std::string_view, ICON_COUNT> ICON_NAMES;

// Index of the entry with exactly this name, scanning in order; the index of "home" otherwise.
std::size_t find_icon(std::string_view name);
const std::string& icon_svg(std::size_t index);
std::string icon_source_id(std::size_t index);

}  // namespace qx

#endif
