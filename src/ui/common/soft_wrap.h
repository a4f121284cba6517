// A multi-line field's text shown wrapped at the field's width while the text itself keeps only
// the line breaks that were typed. The shown text carries extra ("soft") breaks; an edit of the
// shown text is turned back into an edit of the text. Pure: widths come from the caller.
//
//   SoftWrapped, soft_wrap    the shown text and where its soft breaks stand
//   Unwrapped, soft_unwrap    the text after an edit of the shown text, and its cursor
//   shown_offset              an offset in the text as an offset in the shown text
#ifndef QX_UI_COMMON_SOFT_WRAP_H
#define QX_UI_COMMON_SOFT_WRAP_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// Width of one character (its UTF-8 bytes) in points.
using CharWidth = std::function<float(std::string_view one_char)>;

struct SoftWrapped {
  std::string shown;              // the text with a line break at each soft break
  std::vector<std::size_t> soft;  // offsets of the soft breaks in `shown`, ascending
};

// Lines break after the last space that keeps the line within `width`, or inside a word that
// is wider than the line on its own; spaces may stand past the end. Typed breaks start a line.
SoftWrapped soft_wrap(std::string_view text, float width, const CharWidth& char_width);

struct Unwrapped {
  std::string text;
  std::size_t cursor = 0;  // offset in `text`
};

// `edited` is `before.shown` changed in one place (typed, deleted or pasted over a selection);
// `cursor` is an offset in `edited`. Breaks in the new part count as typed; soft breaks outside
// it are dropped. An edit that took only soft breaks (Backspace at the start of a wrapped line)
// takes the character before them instead.
Unwrapped soft_unwrap(const SoftWrapped& before, std::string_view edited, std::size_t cursor);

// Where an offset of the text stands in the shown text: after the soft breaks at that place.
std::size_t shown_offset(const SoftWrapped& wrapped, std::size_t text_offset);

}  // namespace qx

#endif
