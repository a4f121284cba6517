// The meetings this program created, kept with their passwords so that a click on one of them
// in the running-meetings list joins it at once; a meeting created elsewhere asks for its
// password. The file "meet_rooms.json" in the configuration folder (0600) holds each password
// sealed under this installation's key; entries sealed by another installation are kept as
// they are. Only a regular file of a bounded size is read: a link, a FIFO or a device there
// makes the file unreadable, which is reported and never overwritten.
//
//   KeptRooms, load_kept_rooms, keep_room   the kept rooms, read and extended
//   RowJoin, row_join                       what a click on a listed meeting does
//   MeetListState, running_meetings_card    the Meet page's list of running meetings
//   meeting_ended                           an ended meeting is offered no more
//   meet_failure_sentence                   a failure of the meeting server in the person's words
#ifndef QX_MEETUI_MEET_ROOMS_H
#define QX_MEETUI_MEET_ROOMS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
  // Meeting ID -> its sealed text, for entries this installation cannot open (sealed by
  // another one): written back unchanged.
  std::map<std::string, std::string> sealed_elsewhere;
  std::vector<std::string> order;  // oldest first, over both maps
};

inline constexpr std::size_t kKeptRoomsMax = 50;
// The file is read only up to this size; kKeptRoomsMax entries of the largest kind take
// less than half of it.
inline constexpr std::size_t kKeptRoomsFileMax = 128 * 1024;
// An entry with a longer ID or sealed text is damaged.
inline constexpr std::size_t kKeptRoomIdMax = 64;
inline constexpr std::size_t kKeptRoomSecretMax = 1024;

// The kept rooms; none when there is no file. A file that exists but cannot be read (no
// regular file, too large, not JSON of this form) fails with the reason, and is never
// replaced by keep_room; a damaged entry is skipped.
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
  std::string file_problem;                           // why not, shown on the card
  std::set<std::string> ended;  // meetings seen ending (IDs as normalize_meeting_id gives them)
  std::string logged_error;                           // the list failure last written to the log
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

// The meeting `id` has ended: the list no longer shows it, the new-meeting card says it ended
// instead of offering it, and the join card's fields are emptied when they hold it.
void meeting_ended(MeetListState& list, const std::string& id, std::string& room_input, std::string& password_input);
// True when the meeting `id` was seen ending.
bool has_ended(const MeetListState& list, const std::string& id);

// A failure text of the meeting server's API as the Meet page shows it: one sentence in the
// person's words. The HTTP library's own texts (English, technical) and the service layer's
// short forms become a sentence saying what happened; any other text (already a sentence of
// the server's or the service layer's) is shown as it is.
std::string meet_failure_sentence(std::string_view raw);

}  // namespace qx::meetui

#endif
