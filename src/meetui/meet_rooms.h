// The meetings this program created, kept with their passwords so that a click on one of them
// in the running-meetings list joins it at once; a meeting created elsewhere asks for its
// password. The file "meet_rooms.json" in the configuration folder (0600) holds each password
// sealed under this installation's key.
//
//   KeptRooms, load_kept_rooms, keep_room   the kept rooms, read and extended
//   RowJoin, row_join                       what a click on a listed meeting does
//   MeetListState, running_meetings_card    the Meet page's list of running meetings
#ifndef QX_MEETUI_MEET_ROOMS_H
#define QX_MEETUI_MEET_ROOMS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "directory/meetings.h"

namespace qx {
struct App;
}

namespace qx::meetui {

// Meeting ID -> password, in plain text only in memory.
struct KeptRooms {
  std::map<std::string, std::string> passwords;
  std::vector<std::string> order;  // oldest first
};

inline constexpr std::size_t kKeptRoomsMax = 50;

// The kept rooms; none when there is no file. A file that exists but cannot be read fails
// (and is never replaced by keep_room); an entry whose password no longer opens is skipped.
Result<KeptRooms> load_kept_rooms();

// Adds (or renews) the meeting in `rooms` and writes the file; the oldest go beyond kKeptRoomsMax.
Status keep_room(KeptRooms& rooms, const MeetingInfo& meeting);

struct RowJoin {
  MeetingInfo meeting;        // ID and title of the row; the kept password, if any
  bool ask_password = false;  // no kept password: the join card asks for it
};

// A click on a listed meeting. The list's own password field is never used.
RowJoin row_join(const MeetingInfo& listed, const KeptRooms& rooms);

// While the Meet page shows, the list is fetched again this often.
inline constexpr auto kMeetingListRefresh = std::chrono::seconds(5);

struct MeetListState {
  std::optional<KeptRooms> kept;                      // loaded on first use
  bool file_readable = true;                          // false: kept rooms stay in memory only
  std::chrono::steady_clock::time_point refresh_at{};  // the next fetch while the page shows
  std::string ask_password_for;                       // a clicked meeting whose password is asked
  bool focus_password = false;                        // the password field takes the next typing
};

// The running-meetings card. A click on a row (or its join button) fills the join card and
// joins with the kept password, else asks for the password; `join` opens the meeting window.
void running_meetings_card(App& app, MeetListState& list, const MeetingListSlots& slots, bool& refresh,
                           const std::function<void(const MeetingInfo&)>& join);
// A meeting this window created: kept with its password (in the file when it can be read).
void remember_created_room(MeetListState& list, const MeetingInfo& meeting);
// Called beside the join card's password field: focuses it when asked and says why.
void ask_password_note(const App& app, MeetListState& list);

}  // namespace qx::meetui

#endif
