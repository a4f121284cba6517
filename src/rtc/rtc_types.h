// Shared small types of the WebRTC stack: time points, IPv4 socket addresses, random tokens.
#ifndef QX_RTC_RTC_TYPES_H
#define QX_RTC_RTC_TYPES_H

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::rtc {

// Time as the caller gives it; the stack never reads a clock itself.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

struct SocketAddr {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
  bool operator<(const SocketAddr& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
};

// "a.b.c.d:port"
std::string to_string(const SocketAddr& a);
// "a.b.c.d" alone; nothing for anything else.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

// Random bytes from the crypto library; random text from [A-Za-z0-9].
void random_fill(std::uint8_t* out, std::size_t n);
std::string random_token(std::size_t n);
std::uint32_t random_u32();
std::uint64_t random_u64();

}  // namespace qx::rtc

#endif
