// A row of controls fitted into the width it has: what stands in the row in full, what in its
// short form, and what moves into the row's overflow menu. Pure: widths in, places out.
//
//   RowItem, RowPlace, RowFit   one control of the row; where it ends up; the whole answer
//   fit_row                     the decision
#ifndef QX_UI_COMMON_ROW_FIT_H
#define QX_UI_COMMON_ROW_FIT_H

#include <vector>

namespace qx {

struct RowItem {
  float width = 0;          // in full form, the space before it included
  float short_width = -1;   // in short form, the space before it included; negative: none
  int priority = 0;         // lower gives way first (ties: the one further right)
  int short_priority = 0;   // order among the short forms, taken before anything moves
  bool movable = true;      // may move into the overflow menu
};

enum class RowPlace { Full, Short, Overflow };

struct RowFit {
  std::vector<RowPlace> places;  // one per item, in the row's order
  bool overflow = false;         // the overflow button stands in the row
};

// Everything in full form when it fits. Otherwise the short forms are taken one by one, lowest
// short_priority first, until the row fits; then movable items go into the overflow menu,
// lowest priority first, until the row with the overflow button (`overflow_width`, its space
// included) fits. Last, short forms whose full form fits again in the room left are given back,
// highest short_priority first. A row that cannot fit at all keeps what cannot move.
RowFit fit_row(const std::vector<RowItem>& items, float available, float overflow_width);

}  // namespace qx

#endif
