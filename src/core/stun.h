// STUN (RFC 5389) Binding messages as bytes, and the texts built from their results.
// Pure: no sockets, no clock. The queries themselves run in p2p (stun_query, stun_discover).
//
//   Servers:          STUN_SERVERS, stun_servers (QX_STUN replaces the built-in list)
//   Addresses:        Ipv4Endpoint, format_candidate, candidate_list_text
//   Client side:      stun_binding_request, stun_reply_matches, stun_mapped_address
//   Responder side:   stun_request_id, stun_binding_reply, StunReplyStyle
//   NAT report lines: nat_server_line, nat_verdict_line
#ifndef QX_CORE_STUN_H
#define QX_CORE_STUN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qx {

using Bytes = std::vector<std::uint8_t>;

// The built-in servers, asked in this order. Names under the reserved ".example" domain:
// a deployment names its own servers with QX_STUN.
inline constexpr std::array<std::string_view, 3> STUN_SERVERS = {
    "stun1.provider-a.example:19302",
    "stun2.provider-a.example:19302",
    "stun.provider-b.example:3478",
};

// The servers to ask: the comma-separated host:port list of QX_STUN when it is set (blank
// entries skipped), else STUN_SERVERS.
std::vector<std::string> stun_servers();

// The QX_STUN list when it is set, else nothing.
std::optional<std::vector<std::string>> stun_override();

inline constexpr std::uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
inline constexpr std::size_t STUN_HEADER_LEN = 20;
inline constexpr std::size_t STUN_RECV_BUFFER = 1024;

using StunTxId = std::array<std::uint8_t, 12>;

// An IPv4 address and port, as a STUN server reports it.
struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

// "a.b.c.d:port", the candidate text form.
std::string format_candidate(const Ipv4Endpoint& address);

// ["a", "b"]: texts in double quotes, comma and blank between, [] when empty.
std::string candidate_list_text(const std::vector<std::string>& candidates);

// ---------------------------------------------------------------------------------------------
// Client side

// The 20-byte Binding request: type 0x0001, length 0, magic cookie, transaction id.
std::array<std::uint8_t, STUN_HEADER_LEN> stun_binding_request(const StunTxId& id);

// True for a Binding success response (bytes 0..1 = 01 01) of at least 20 bytes carrying
// this transaction id. Cookie and length field are not looked at.
bool stun_reply_matches(std::span<const std::uint8_t> datagram, const StunTxId& id);

// The first IPv4 XOR-MAPPED-ADDRESS or MAPPED-ADDRESS of an accepted reply, attributes read
// up to the received bytes. "keine Adresse in der STUN-Antwort" when there is none.
Result<Ipv4Endpoint> stun_mapped_address(std::span<const std::uint8_t> reply);

// ---------------------------------------------------------------------------------------------
// Responder side

// The transaction id of a Binding request (type 0x0001, at least 20 bytes, the magic
// cookie); nothing for anything else.
std::optional<StunTxId> stun_request_id(std::span<const std::uint8_t> datagram);

// What a reply carries: the normal XOR-MAPPED-ADDRESS, or one of the faults a test plays.
enum class StunReplyStyle {
  XorMapped,           // success, XOR-MAPPED-ADDRESS
  MappedOnly,          // success, only the plain MAPPED-ADDRESS
  ErrorResponse,       // Binding error response (0x0111), ERROR-CODE 400
  WrongTransaction,    // success with the transaction id changed
  TruncatedAttribute,  // success whose XOR-MAPPED-ADDRESS claims more bytes than follow
};

// The reply to a Binding request with this transaction id, reporting `mapped`.
Bytes stun_binding_reply(const StunTxId& id, const Ipv4Endpoint& mapped, StunReplyStyle style);

// The reply to an old-style Binding request (RFC 3489: no magic cookie, the 16 bytes after
// the length are the transaction id): a success response echoing those 16 bytes, with
// MAPPED-ADDRESS only (RFC 5389, 12.2). Nothing for any other datagram, a request with the
// magic cookie included.
std::optional<Bytes> stun_classic_binding_reply(std::span<const std::uint8_t> datagram, const Ipv4Endpoint& mapped);

// ---------------------------------------------------------------------------------------------
// NAT report lines (without the line feed)

// "{server padded to 28} -> oeffentlich {ip:port} ({ms} ms)" or "{server padded} -> {error}".
std::string nat_server_line(std::string_view server, const Result<Ipv4Endpoint>& result,
                            std::uint64_t millis);

// The verdict on the distinct public addresses of the second round.
std::string nat_verdict_line(const std::vector<Ipv4Endpoint>& distinct);

}  // namespace qx

#endif
