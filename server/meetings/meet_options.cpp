/*
 * Takes the meeting switches out of an argument list and applies them to a signalling hub. Unknown
 * arguments pass through in order in `rest`, as views into the caller's strings, so those must
 * outlive it. The first bad switch ends the parse with an error.
 */
#include "meet_options.h"

#include <fmt/format.h>

#include <algorithm>

namespace qx::server {

Result<MeetSwitches> take_meet_switches(const std::vector<std::string_view>& args) {
  MeetSwitches out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--waiting-room") {
      out.waiting_room = true;
      continue;
    }
    const bool ours = flag == "--room" || flag == "--room-title" || flag == "--meet-drop";
    if (!ours) {
      out.rest.push_back(flag);
      continue;
    }
    if (i + 1 >= args.size()) return fail(fmt::format("{}: Wert fehlt", flag));
    // The next argument is the value whatever it looks like, even one that starts with "--".
    const std::string_view value = args[++i];
    if (flag == "--meet-drop") {
      if (value.empty()) return fail("--meet-drop: Art fehlt");
      out.dropped.emplace_back(value);
    } else {
      // Splits at the first colon: "a:b:c" gives the id "a" and the rest "b:c", "a:" gives an
      // empty rest, ":b" is refused.
      auto colon = value.find(':');
      if (colon == std::string_view::npos || colon == 0)
        return fail(fmt::format("{}: erwartet ID:WERT: {}", flag, value));
      std::string id(value.substr(0, colon));
      std::string rest(value.substr(colon + 1));
      if (flag == "--room") {
        out.rooms.push_back(RoomConfig{id, fmt::format("Meeting {}", id), rest});
      } else {
        auto it = std::find_if(out.rooms.begin(), out.rooms.end(), [&](const RoomConfig& r) { return r.id == id; });
        if (it == out.rooms.end()) return fail(fmt::format("--room-title: Raum {} vorher mit --room angeben", id));
        it->titel = rest;
      }
    }
  }
  return out;
}

void configure_hub(SignalHub& hub, const MeetSwitches& switches) {
  for (const auto& room : switches.rooms) hub.add_room(room);
  hub.set_waiting_room_default(switches.waiting_room);
  for (const auto& kind : switches.dropped) hub.drop_kind(kind);
}

}  // namespace qx::server
