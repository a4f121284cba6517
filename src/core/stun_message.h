// The one STUN codec of the program (RFC 5389 with the ICE attributes of RFC 8445): messages as
// values, encoded to bytes with MESSAGE-INTEGRITY and FINGERPRINT, parsed strictly for ICE and
// walked leniently for the plain Binding queries of the direct path. Pure: no sockets, no clock.
//
//   Message:      StunMessage, StunClass, StunAddress, StunErrorCode
//   Bytes:        encode_stun, parse_stun, is_stun_datagram
//   Checks:       stun_integrity_ok, stun_fingerprint_ok
//   Lenient walk: read_stun_header, walk_stun_attributes, decode_stun_address
#ifndef QX_CORE_STUN_MESSAGE_H
#define QX_CORE_STUN_MESSAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qx {

namespace stun_attr {
inline constexpr std::uint16_t MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t USERNAME = 0x0006;
inline constexpr std::uint16_t MESSAGE_INTEGRITY = 0x0008;
inline constexpr std::uint16_t ERROR_CODE = 0x0009;
inline constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t PRIORITY = 0x0024;
inline constexpr std::uint16_t USE_CANDIDATE = 0x0025;
inline constexpr std::uint16_t SOFTWARE = 0x8022;
inline constexpr std::uint16_t FINGERPRINT = 0x8028;
inline constexpr std::uint16_t ICE_CONTROLLED = 0x8029;
inline constexpr std::uint16_t ICE_CONTROLLING = 0x802A;
}  // namespace stun_attr

inline constexpr std::uint16_t STUN_METHOD_BINDING = 0x0001;
inline constexpr std::uint32_t STUN_COOKIE = 0x2112A442;
inline constexpr std::size_t STUN_HEADER_SIZE = 20;

enum class StunClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

// An IPv4 (4 bytes used) or IPv6 address with its port.
struct StunAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  bool operator==(const StunAddress&) const = default;
};

struct StunErrorCode {
  int code = 0;  // 300..699
  std::string reason;
  bool operator==(const StunErrorCode&) const = default;
};

struct StunAttribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
};

// A message without its MESSAGE-INTEGRITY and FINGERPRINT (encode_stun adds them, parse_stun
// reports them in `has_integrity` / `has_fingerprint`).
struct StunMessage {
  std::uint16_t method = STUN_METHOD_BINDING;
  StunClass klass = StunClass::Request;
  std::array<std::uint8_t, 12> transaction{};
  std::vector<StunAttribute> attributes;
  bool has_integrity = false;    // set by parse_stun
  bool has_fingerprint = false;  // set by parse_stun (only when it matched)

  std::uint16_t type() const;
  const StunAttribute* find(std::uint16_t type) const;

  // Typed readers: nothing when the attribute is missing or malformed.
  std::optional<StunAddress> xor_mapped_address() const;
  std::optional<StunAddress> mapped_address() const;
  std::optional<std::string> username() const;
  std::optional<std::uint32_t> priority() const;
  std::optional<std::uint64_t> ice_controlling() const;
  std::optional<std::uint64_t> ice_controlled() const;
  bool use_candidate() const;
  std::optional<StunErrorCode> error_code() const;

  // Writers append the attribute.
  void add(std::uint16_t type, std::span<const std::uint8_t> value);
  void add_xor_mapped_address(const StunAddress& a);
  void add_mapped_address(const StunAddress& a);
  void add_username(std::string_view name);
  void add_priority(std::uint32_t priority);
  void add_ice_controlling(std::uint64_t tie_breaker);
  void add_ice_controlled(std::uint64_t tie_breaker);
  void add_use_candidate();
  void add_error_code(int code, std::string_view reason);
};

// The bytes of `m`; with a non-empty key a MESSAGE-INTEGRITY (HMAC-SHA1) follows the
// attributes, then a FINGERPRINT when asked.
std::vector<std::uint8_t> encode_stun(const StunMessage& m, std::span<const std::uint8_t> integrity_key = {},
                                      bool fingerprint = false);

// Strict parse: header with the magic cookie, length field equal to the bytes that follow and
// a multiple of 4, every attribute inside, MESSAGE-INTEGRITY followed by at most FINGERPRINT,
// FINGERPRINT last and correct. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are
// refused.
Result<StunMessage> parse_stun(std::span<const std::uint8_t> datagram);

// True when the datagram carries a MESSAGE-INTEGRITY that matches `key` (the short-term
// password in ICE). The datagram should have passed parse_stun.
bool stun_integrity_ok(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> key);

// True when the datagram ends in a correct FINGERPRINT.
bool stun_fingerprint_ok(std::span<const std::uint8_t> datagram);

// First byte 0..3, at least 20 bytes and the magic cookie: what RFC 7983 sorts as STUN.
bool is_stun_datagram(std::span<const std::uint8_t> datagram);

// ---------------------------------------------------------------------------------------------
// Lenient reading, for replies of servers that may bend the rules

struct StunHeader {
  std::uint16_t type = 0;
  std::uint16_t length = 0;
  std::uint32_t cookie = 0;
  std::array<std::uint8_t, 12> transaction{};
};

// The header fields of at least 20 bytes; nothing when shorter. Nothing is checked.
std::optional<StunHeader> read_stun_header(std::span<const std::uint8_t> datagram);

// Calls `visit(type, value)` for each attribute after the header in order, up to the received
// bytes (the length field is not looked at); stops at an attribute that runs past the end or
// when `visit` returns false.
void walk_stun_attributes(std::span<const std::uint8_t> datagram,
                          const std::function<bool(std::uint16_t, std::span<const std::uint8_t>)>& visit);

// The address of a (XOR-)MAPPED-ADDRESS value; `xored` undoes the XOR with the cookie and
// transaction id.
std::optional<StunAddress> decode_stun_address(std::span<const std::uint8_t> value, bool xored,
                                               const std::array<std::uint8_t, 12>& transaction);

// CRC-32 (IEEE 802.3), as FINGERPRINT uses it before the XOR.
std::uint32_t stun_crc32(std::span<const std::uint8_t> data);

}  // namespace qx

#endif
