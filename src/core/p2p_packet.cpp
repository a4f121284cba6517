/*
 * Turns probes and fragments into datagram plaintexts and back, converts addresses to and from
 * text, and joins fragments into whole messages. A sender takes its piece count from
 * fragment_count and calls encode_fragment for each index; a receiver passes plaintext to
 * decode_direct_packet and fragments on to Reassembler::on_fragment. The reassembler keeps partial
 * messages in a map by id, with partial_bytes_ equal to the sum of their charges, so entries must
 * leave through remove. Ids are compared modulo 2^32, while eviction and expiry go by the arrival
 * of the first fragment.
 */
#include "core/p2p_packet.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qx {

// ---------------------------------------------------------------------------------------------
// Addresses

SocketAddr SocketAddr::from(const Ipv4Endpoint& e) {
  SocketAddr a;
  std::copy(e.ip.begin(), e.ip.end(), a.ip.begin());
  a.port = e.port;
  return a;
}

std::string SocketAddr::to_string() const {
  if (!v6) return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, ip.data(), buf, sizeof buf)) return fmt::format("[?]:{}", port);
  return fmt::format("[{}]:{}", buf, port);
}

// Brackets decide the family: a text starting with '[' is parsed as IPv6, everything else as IPv4,
// so an IPv6 address without brackets fails in inet_pton.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep p at or below 99999, so the sum cannot overflow before the 65535
  // check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(p);
  // The host must be shorter than the buffer, so that the zero byte inet_pton needs remains behind
  // it.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, host.data(), host.size());
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, buf, out.ip.data()) != 1) return std::nullopt;
  return out;
}

std::string socket_addr_list_text(const std::vector<SocketAddr>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].to_string();
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Packets

std::array<std::uint8_t, 9> encode_probe(ProbeKind kind, std::uint64_t value) {
  std::array<std::uint8_t, 9> out{};
  out[0] = static_cast<std::uint8_t>(kind);
  // High byte first: i = 0 shifts by 56 and i = 7 by 0, so value 1 ends up as seven zero bytes and
  // a 1.
  for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return out;
}

std::optional<DirectPacketView> decode_direct_packet(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  switch (p[0]) {
    case static_cast<std::uint8_t>(ProbeKind::Probe):
    case static_cast<std::uint8_t>(ProbeKind::ProbeReply): {
      ProbeView probe{static_cast<ProbeKind>(p[0]), 0};
      for (std::size_t i = 0; i < 8; ++i) {
        // A short probe is padded, not refused: after the kind byte, 12 34 (hex) alone gives
        // 0x1234000000000000.
        std::uint8_t b = 1 + i < p.size() ? p[1 + i] : 0;
        probe.value = (probe.value << 8) | b;
      }
      return probe;
    }
    case FRAGMENT_KIND: {
      if (p.size() < FRAGMENT_HEADER) return std::nullopt;
      FragmentView f;
      f.id = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 8) | p[4];
      f.index = static_cast<std::uint16_t>((p[5] << 8) | p[6]);
      f.count = static_cast<std::uint16_t>((p[7] << 8) | p[8]);
      // A plaintext of exactly 9 bytes yields an empty piece here; on_fragment refuses it later.
      // The view is valid only as long as the plaintext buffer.
      f.piece = p.subspan(FRAGMENT_HEADER);
      return f;
    }
    default:
      return std::nullopt;
  }
}

// 2400 bytes give 2 pieces, 2500 give 3 and 0 give none. Adding the remainder test instead of 1199
// avoids overflow near the top of the range.
std::uint64_t fragment_count(std::uint64_t len) { return len / FRAGMENT_PIECE + (len % FRAGMENT_PIECE ? 1 : 0); }

Bytes encode_fragment(std::uint32_t id, std::uint16_t index, std::uint16_t count,
                      std::span<const std::uint8_t> message) {
  // For a 2500-byte message, index 2 covers bytes 2400 to 2500, a piece of 100. An index past the
  // end gives a bare header, because len stays 0.
  const std::uint64_t begin = std::uint64_t{index} * FRAGMENT_PIECE;
  const std::uint64_t end = std::min<std::uint64_t>(message.size(), begin + FRAGMENT_PIECE);
  const std::uint64_t len = begin < end ? end - begin : 0;
  Bytes out;
  out.reserve(FRAGMENT_HEADER + len);
  out.push_back(FRAGMENT_KIND);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
  out.push_back(static_cast<std::uint8_t>(index >> 8));
  out.push_back(static_cast<std::uint8_t>(index));
  out.push_back(static_cast<std::uint8_t>(count >> 8));
  out.push_back(static_cast<std::uint8_t>(count));
  if (len) out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(begin),
                      message.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

// The unsigned difference wraps, so id 1 counts as newer than 0xFFFFFFFF (difference 2). Ids that
// lie 0x7FFFFFFF or 0x80000000 apart are not newer in either direction.
bool id_not_older(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint32_t>(a - b) <= 0x7FFFFFFEu; }

// ---------------------------------------------------------------------------------------------
// Reassembly

namespace {
// What a partial message costs before any piece: its record and its slot table.
std::size_t base_charge(std::size_t count) { return 64 + count * sizeof(Bytes); }
}  // namespace

void Reassembler::remove(std::map<std::uint32_t, Partial>::iterator it) {
  partial_bytes_ -= it->second.charge;
  partials_.erase(it);
}

// Evicts by arrival time of the first fragment, not by id, until `need` fits. The message keep_id
// is spared because the caller is about to add to it. The loop also ends when nothing else is left
// to evict, so the caller must check the room again.
bool Reassembler::make_room(std::size_t need, std::uint32_t keep_id) {
  bool evicted = false;
  while (partial_bytes_ + need > limits_.max_partial_bytes) {
    auto oldest = partials_.end();
    for (auto it = partials_.begin(); it != partials_.end(); ++it) {
      if (it->first == keep_id) continue;
      if (oldest == partials_.end() || it->second.first < oldest->second.first) oldest = it;
    }
    if (oldest == partials_.end()) break;
    remove(oldest);
    evicted = true;
  }
  return evicted;
}

ReassemblyOutcome Reassembler::on_fragment(const FragmentView& f, Clock::time_point now) {
  ReassemblyOutcome out;
  const std::size_t count = f.count;
  // Index below count also rules out count 0, which the size arithmetic further down relies on.
  if (f.index >= count || count > MAX_FRAGMENTS) return out;
  const bool last = f.index + 1u == count;
  // The fixed size of the earlier pieces lets a message be joined without offsets, and refusing
  // empty ones keeps an empty slot meaning "not received yet".
  if (last ? (f.piece.empty() || f.piece.size() > FRAGMENT_PIECE) : f.piece.size() != FRAGMENT_PIECE) return out;

  auto it = partials_.find(f.id);
  if (it != partials_.end() && it->second.slots.size() != count) return out;
  if (it != partials_.end() && !it->second.slots[f.index].empty()) {
    // A repeated piece: stored once already.
    out.loss_after = drop_stale(now);
    return out;
  }

  // A message's first fragment pays for record and table as well as its piece; later fragments pay
  // for the piece only.
  const std::size_t need = f.piece.size() + (it == partials_.end() ? base_charge(count) : 0);
  if (partial_bytes_ + need > limits_.max_partial_bytes) {
    out.loss_before = make_room(need, f.id);
    if (partial_bytes_ + need > limits_.max_partial_bytes) return out;  // cannot fit at all
    it = partials_.find(f.id);
  }
  if (it == partials_.end()) {
    Partial p;
    p.slots.resize(count);
    p.first = now;
    p.charge = base_charge(count);
    partial_bytes_ += p.charge;
    it = partials_.emplace(f.id, std::move(p)).first;
  }
  Partial& p = it->second;
  p.slots[f.index].assign(f.piece.begin(), f.piece.end());
  p.filled += 1;
  p.charge += f.piece.size();
  partial_bytes_ += f.piece.size();

  if (p.filled < count) {
    out.loss_after = drop_stale(now);
    return out;
  }

  // Complete: join in index order.
  Bytes message;
  // count is at least 1 here. Three pieces with a last one of 100 bytes reserve 2 * 1200 + 100 =
  // 2500.
  message.reserve((count - 1) * FRAGMENT_PIECE + p.slots.back().size());
  for (const auto& piece : p.slots) message.insert(message.end(), piece.begin(), piece.end());
  // Must come before the sweep below: id_not_older(id, id) is true, so the finished message would
  // otherwise be swept as a loss. `p` dangles from here on.
  remove(it);

  const std::uint32_t id = f.id;
  if (newest_ && !id_not_older(id, *newest_)) {
    // Completed after a newer one: too late for the picture it belongs to.
    out.loss_before = true;
  } else {
    newest_ = id;
    // If 7 completes while 5 and 9 are partial, 5 is dropped and reported as loss, and 9 stays.
    for (auto o = partials_.begin(); o != partials_.end();) {
      if (id_not_older(id, o->first)) {
        auto gone = o++;
        remove(gone);
        out.loss_before = true;
      } else {
        ++o;
      }
    }
    out.complete = std::move(message);
  }
  out.loss_after = drop_stale(now);
  return out;
}

bool Reassembler::drop_stale(Clock::time_point now) {
  bool dropped = false;
  for (auto it = partials_.begin(); it != partials_.end();) {
    // Age counts from the first fragment, so later pieces do not extend a message's life. The
    // iterator moves on before remove erases the entry it pointed to.
    if (now - it->second.first >= limits_.stale_after) {
      auto gone = it++;
      remove(gone);
      dropped = true;
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace qx
