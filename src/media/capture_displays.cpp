// The display list: order, names, and the monitor lists offered to users.
#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "core/config.h"
#include "media/capture.h"

namespace qx {

// Turns the platform's raw displays into the ordered lists that users pick from. displays_in_order
// cuts the input to the display limit, sorts positions with display_order and converts the
// floating-point geometry to integers; the monitor lists are built from its result. Nothing is
// kept between calls, so each new list reads the displays again.
std::int32_t coord_to_i32(double value) {
  if (std::isnan(value)) return 0;
  // The clamp has to precede the cast, because converting a double outside the target range is
  // undefined: 3e9 ends as 2147483647, -1.7 as -1.
  return static_cast<std::int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

std::uint32_t size_to_u32(double value) {
  if (!(value > 0.0)) return 0;  // negative and NaN
  return static_cast<std::uint32_t>(std::min(value, 4294967295.0));
}

DisplayOrderKey display_order_key(std::span<const platform::RawDisplay> list, std::size_t index) {
  const platform::RawDisplay& d = list[index];
  return {!d.main, coord_to_i32(d.x), coord_to_i32(d.y)};
}

std::vector<std::size_t> display_order(std::span<const platform::RawDisplay> list) {
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (order.size() > 1) {
    // Positions are sorted rather than displays, so each result still indexes the caller's list.
    // With x values 0, 1920 (main) and -1920 the order is 1, 2, 0.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return display_order_key(list, a) < display_order_key(list, b);
    });
  }
  return order;
}

std::vector<DisplayInfo> displays_in_order(const std::optional<std::vector<platform::RawDisplay>>& active) {
  std::vector<DisplayInfo> out;
  if (!active) return out;
  // Cutting before sorting means a main display in 17th place is dropped, not moved to the front.
  const std::span<const platform::RawDisplay> list(active->data(),
                                                   std::min(active->size(), MAX_ACTIVE_DISPLAYS));
  for (const std::size_t i : display_order(list)) {
    const platform::RawDisplay& d = list[i];
    out.push_back({fmt::format("Display #{}", d.model), size_to_u32(d.width), size_to_u32(d.height),
                   coord_to_i32(d.x), coord_to_i32(d.y), d.main});
  }
  return out;
}

std::vector<DisplayInfo> list_displays() { return displays_in_order(platform::read_x11_displays()); }

std::vector<MonitorEntry> list_monitors() {
  std::vector<MonitorEntry> out;
  for (DisplayInfo& d : list_displays()) out.push_back({std::move(d.name), d.width, d.height, d.primary});
  return out;
}

std::vector<MonitorEntry> shareable_names(std::vector<MonitorEntry> monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (trim(monitors[i].name).empty()) monitors[i].name = fmt::format("Bildschirm {}", i + 1);
  }
  return monitors;
}

std::vector<MonitorEntry> list_shareable_monitors() { return shareable_names(list_monitors()); }

}  // namespace qx
