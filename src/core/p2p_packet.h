// What travels inside the sealed datagrams of the direct path, and the bookkeeping that
// turns fragments back into messages. Pure: bytes and time points in, bytes and events out.
//
//   Addresses:   SocketAddr, parse_socket_addr, socket_addr_list_text
//   Packets:     ProbeKind, encode_probe, FragmentView, DirectPacketView, decode_direct_packet
//   Sending:     FRAGMENT_PIECE, MAX_FRAGMENTS, fragment_count, encode_fragment
//   Receiving:   Reassembler (on_fragment, drop_stale), ReassemblyOutcome, ReassemblyLimits
//   Ids:         id_not_older (modulo-2^32 order of message ids)
#ifndef QX_CORE_P2P_PACKET_H
#define QX_CORE_P2P_PACKET_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/stun.h"

namespace qx {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Addresses

// An IPv4 or IPv6 address with a port. IPv4 uses the first four bytes.
struct SocketAddr {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  bool v6 = false;
  bool operator==(const SocketAddr&) const = default;

  static SocketAddr from(const Ipv4Endpoint& e);
  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
};

// "a.b.c.d:port" or "[v6]:port" (dotted decimal without leading zeros, port 0..65535).
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// [a:1, b:2]: the addresses, comma and blank between, [] when empty.
std::string socket_addr_list_text(const std::vector<SocketAddr>& list);

// ---------------------------------------------------------------------------------------------
// Packets (plaintext of one datagram; integers big-endian)

enum class ProbeKind : std::uint8_t { Probe = 0x00, ProbeReply = 0x01 };
inline constexpr std::uint8_t FRAGMENT_KIND = 0x02;
inline constexpr std::size_t FRAGMENT_HEADER = 9;     // kind, u32 id, u16 index, u16 count
inline constexpr std::size_t FRAGMENT_PIECE = 1200;   // every piece but the last, exactly
inline constexpr std::size_t MAX_FRAGMENTS = 4096;    // most pieces a receiver takes per message

// The 9-byte Probe or ProbeReply.
std::array<std::uint8_t, 9> encode_probe(ProbeKind kind, std::uint64_t value);

struct ProbeView {
  ProbeKind kind;
  std::uint64_t value = 0;
};

// A fragment as received; `piece` points into the decoded plaintext.
struct FragmentView {
  std::uint32_t id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::span<const std::uint8_t> piece;
};

using DirectPacketView = std::variant<ProbeView, FragmentView>;

// Reads one plaintext. Nothing for an empty one, an unknown kind and a fragment shorter than
// its header. A probe value is read from at most 8 bytes; missing bytes count as zeros at the
// low end.
std::optional<DirectPacketView> decode_direct_packet(std::span<const std::uint8_t> plaintext);

// Pieces of a message of `len` bytes: len / 1200 rounded up (64-bit, never wraps).
std::uint64_t fragment_count(std::uint64_t len);

// Fragment `index` of `count` of message `id`: header and the bytes index*1200 up to the
// lesser of the message length and (index+1)*1200.
Bytes encode_fragment(std::uint32_t id, std::uint16_t index, std::uint16_t count,
                      std::span<const std::uint8_t> message);

// True when id `a` is `b` or newer than `b`: (a - b) mod 2^32 <= 0x7FFFFFFE.
bool id_not_older(std::uint32_t a, std::uint32_t b);

// ---------------------------------------------------------------------------------------------
// Reassembly (one per receiving task)

struct ReassemblyLimits {
  // Partial messages older than this (from their first fragment) are dropped.
  std::chrono::milliseconds stale_after{400};
  // Bytes all partial messages may hold together, their slot tables included. A new piece
  // that does not fit pushes out the oldest partial messages.
  std::size_t max_partial_bytes = 16u << 20;
};

// What one fragment led to, in the order the receiver acts on it: a loss before the
// complete message (partial messages overtaken, a late message, room made), the complete
// message for the handler, and a loss found by the expiry that follows.
struct ReassemblyOutcome {
  bool loss_before = false;
  std::optional<Bytes> complete;
  bool loss_after = false;
};

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Reassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Takes one fragment that arrived at `now`. A malformed fragment (index not below count,
  // count above 4096, a piece other than 1200 bytes before the last, an empty or oversized
  // last piece, a count that differs from its message's first fragment) changes nothing.
  ReassemblyOutcome on_fragment(const FragmentView& fragment, Clock::time_point now);

  // Drops partial messages whose first fragment came stale_after or longer ago; true when
  // any went.
  bool drop_stale(Clock::time_point now);

  std::size_t partial_messages() const { return partials_.size(); }
  std::size_t partial_bytes() const { return partial_bytes_; }
  // The newest completed id; nothing before the first message completed.
  std::optional<std::uint32_t> newest_complete_id() const { return newest_; }

 private:
  struct Partial {
    std::vector<Bytes> slots;  // an empty slot has no piece yet (pieces are never empty)
    std::size_t filled = 0;
    std::size_t charge = 0;    // bytes counted against max_partial_bytes
    Clock::time_point first;
  };

  void remove(std::map<std::uint32_t, Partial>::iterator it);
  bool make_room(std::size_t need, std::uint32_t keep_id);

  ReassemblyLimits limits_;
  std::map<std::uint32_t, Partial> partials_;
  std::size_t partial_bytes_ = 0;
  std::optional<std::uint32_t> newest_;
};

}  // namespace qx

#endif
