// Command line of the meeting signalling, taken out before the other switches ("--meet"
// itself belongs to the server's options):
//   --room ID:PASSWORT      a room that can be joined (repeatable; the password may be empty)
//   --room-title ID:TITEL   the title of a room given with --room
//   --waiting-room          rooms start with the waiting room switched on
//   --meet-drop KIND        signalling messages of this "t" are never sent (test switch)
#ifndef QX_SERVER_MEET_OPTIONS_H
#define QX_SERVER_MEET_OPTIONS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "meet_signal.h"
#include "server/listener/options.h"

namespace qx::server {

struct MeetSwitches {
  std::vector<RoomConfig> rooms;
  bool waiting_room = false;
  std::vector<std::string> dropped;
  std::vector<std::string_view> rest;  // every argument that is not ours
};

Result<MeetSwitches> take_meet_switches(const std::vector<std::string_view>& args);

// Applies the rooms and switches to a hub.
void configure_hub(SignalHub& hub, const MeetSwitches& switches);

}  // namespace qx::server

#endif
