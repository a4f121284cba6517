// Application links ("quorvantel://meet/...", "setup/...", "control/..."), the hand-over of a
// link to the running window through "inbox.txt", and the setup marker at the end of a setup
// download's executable.
#ifndef QX_DIRECTORY_APP_LINKS_H
#define QX_DIRECTORY_APP_LINKS_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qx {

struct MeetLink {
  std::string room;
  std::string pass;
  bool operator==(const MeetLink&) const = default;
};
struct SetupLink {
  std::string code;
  bool operator==(const SetupLink&) const = default;
};
struct ControlLink {
  std::string id;
  bool operator==(const ControlLink&) const = default;
};
using AppLink = std::variant<MeetLink, SetupLink, ControlLink>;

inline constexpr std::string_view SETUP_MARKER = "QXSETUP1:";
inline constexpr std::size_t SETUP_MARKER_WINDOW = 4096;

std::optional<AppLink> parse_link(std::string_view text);

// The marker of the running executable: (code as stored, name or empty).
std::optional<std::pair<std::string, std::string>> setup_link_from_executable();
// The same for any file (tests, and the executable's own path).
std::optional<std::pair<std::string, std::string>> setup_link_from_file(const std::filesystem::path& file);
// The same for the tail bytes of a file.
std::optional<std::pair<std::string, std::string>> setup_link_from_tail(std::string_view tail);

// The trimmed text into "inbox.txt" (atomically); failures are ignored.
void write_inbox_link(std::string_view text);
// The link text handed over, removed from the inbox; nothing when there is none.
std::optional<std::string> take_inbox_link();

// Percent-decoding of a query value: "+" is a blank, bad escapes stay, invalid UTF-8 becomes U+FFFD.
std::string decode_query_value(std::string_view value);

// A marker code already redeemed on this installation is not claimed again.
bool setup_code_redeemed(std::string_view code);
void remember_redeemed_setup_code(std::string_view code);

}  // namespace qx

#endif
