// Bounds on the relay's text messages (registration, connect, control), checked before any
// of them is parsed.
#ifndef QX_SERVER_TEXT_LIMITS_H
#define QX_SERVER_TEXT_LIMITS_H

#include <cstddef>
#include <string_view>

namespace qx::server {

// The largest text message a client may send; a longer one ends its connection.
inline constexpr std::size_t kRelayTextLimit = 64 * 1024;
// The deepest nesting of arrays and objects a text message may have; a deeper one is ignored.
inline constexpr std::size_t kRelayTextDepth = 16;

// True when the JSON text nests arrays and objects at most `max_depth` deep (brackets inside
// strings do not count). Looks at the bytes only; malformed text is left to the parser.
bool json_nesting_within(std::string_view text, std::size_t max_depth);

}  // namespace qx::server

#endif
