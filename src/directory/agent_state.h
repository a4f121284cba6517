// The agent's published state: "--agent" writes its device number and session password to
// "state.json" (0600); other instances on the same account adopt them while the record is
// younger than 90 seconds, and "--status" shows them.
#ifndef QX_DIRECTORY_AGENT_STATE_H
#define QX_DIRECTORY_AGENT_STATE_H

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/shared.h"

namespace qx {

struct Published {
  std::string id;
  std::string password;
  std::uint64_t at = 0;
  std::string desktop;
  bool operator==(const Published&) const = default;
};

inline constexpr std::uint64_t PUBLISHED_MAX_AGE = 90;
inline constexpr std::uint64_t PUBLISH_REFRESH_SECONDS = 60;

// The file's text: one key a line, no final line end.
std::string published_text(const Published& record);
std::optional<Published> parse_published(std::string_view text);

// "state.json" when it is a regular file of this user that nobody else may write, and a
// valid record; nothing otherwise.
std::optional<Published> read_published_state();

// One publisher round: writes when the key (id|password) changed or `refresh` seconds have
// passed since the last write. Returns true when it wrote.
struct PublisherMemory {
  std::string key;
  std::uint64_t written_at = 0;
  bool written = false;
};
bool publish_round(SharedState& shared, PublisherMemory& memory, std::uint64_t now);

// One adopter round against a clock; true when the shared state took the record.
bool adopt_round(SharedState& shared, std::uint64_t now);

// The two loops on threads owned by the returned handles (3 s and 2 s apart); releasing a
// handle stops and joins its thread.
std::jthread start_state_publisher(SharedHandle shared);
std::jthread start_state_adopter(SharedHandle shared);

}  // namespace qx

#endif
