/*
 * Fits a row by keeping one running total, used, that each pass adjusts as it changes an item's
 * place. The passes shorten, move and restore, in that order, and the first two stop as soon as
 * the row fits. Restoring comes last because moving a wide item can free more room than was
 * missing.
 */
#include "ui/common/row_fit.h"

#include <algorithm>
#include <numeric>

namespace qx {

namespace {
// Measured widths carry rounding of their own.
constexpr float SLACK = 0.5f;

// Item indices, the first to give way first: by rank, then the one further right.
std::vector<std::size_t> giving_way(const std::vector<RowItem>& items, int RowItem::*rank) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (items[a].*rank != items[b].*rank) return items[a].*rank < items[b].*rank;
    return a > b;
  });
  return order;
}
}  // namespace

RowFit fit_row(const std::vector<RowItem>& items, float available, float overflow_width) {
  RowFit fit;
  fit.places.assign(items.size(), RowPlace::Full);
  float used = 0;
  for (const RowItem& item : items) used += item.width;
  auto fits = [&] { return used + (fit.overflow ? overflow_width : 0.0f) <= available + SLACK; };
  if (fits()) return fit;

  const std::vector<std::size_t> shortening = giving_way(items, &RowItem::short_priority);
  for (std::size_t i : shortening) {
    if (fits()) break;
    if (items[i].short_width < 0) continue;
    used += items[i].short_width - items[i].width;
    fit.places[i] = RowPlace::Short;
  }

  // The first move also brings in the overflow button's width. With 100 available, a button of 20
  // and three equal-priority movable items of 40, the rightmost leaves: 80 + 20 fits, so the other
  // two stay.
  for (std::size_t i : giving_way(items, &RowItem::priority)) {
    if (fits()) break;
    if (!items[i].movable) continue;
    used -= fit.places[i] == RowPlace::Short ? items[i].short_width : items[i].width;
    fit.places[i] = RowPlace::Overflow;
    fit.overflow = true;
  }

  for (auto it = shortening.rbegin(); it != shortening.rend(); ++it) {
    const std::size_t i = *it;
    if (fit.places[i] != RowPlace::Short) continue;
    used += items[i].width - items[i].short_width;
    if (fits()) fit.places[i] = RowPlace::Full;
    else used -= items[i].width - items[i].short_width;
  }
  return fit;
}

}  // namespace qx
