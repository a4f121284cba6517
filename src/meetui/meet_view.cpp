/*
 * Trims a chat log in place: of 2003 lines with keep 2000, the oldest three go.
 */
#include "meetui/meet_view.h"

namespace qx::meetui {

bool keep_recent_chat(std::vector<MeetChatLine>& log, std::size_t keep) {
  if (log.size() <= keep) return false;
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - keep));
  return true;
}

}  // namespace qx::meetui
