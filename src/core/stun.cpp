/*
 * Builds and reads STUN Binding datagrams and turns the results into text. On the asking side, a
 * request is built from a transaction id, stun_reply_matches ties a datagram to that id, and only
 * then should stun_mapped_address take the address out, since it checks neither type nor id. On
 * the answering side, stun_request_id accepts requests with the magic cookie and
 * stun_classic_binding_reply those without, so at most one of them takes a given datagram. Byte
 * layout is left to the stun_message functions, except for the classic reply, which is written by
 * hand.
 */
#include "core/stun.h"

#include "core/stun_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace qx {

namespace {

constexpr std::uint16_t BINDING_REQUEST = 0x0001;
constexpr std::uint16_t BINDING_SUCCESS = 0x0101;

const char* const NO_ADDRESS = "keine Adresse in der STUN-Antwort";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A variable that is set but holds only blanks and commas gives an empty list, not nullopt, and
// stun_servers then returns that empty list instead of the built-in one. " a:1, ,b:2" gives a:1
// and b:2.
std::optional<std::vector<std::string>> stun_override() {
  const char* env = std::getenv("QX_STUN");
  if (!env) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest(env);
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma, comma is npos and substr takes all that is left, so the last entry
    // is handled before the loop ends.
    auto entry = trim(rest.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> stun_servers() {
  if (auto list = stun_override()) return *list;
  return {STUN_SERVERS.begin(), STUN_SERVERS.end()};
}

std::string format_candidate(const Ipv4Endpoint& a) {
  return fmt::format("{}.{}.{}.{}:{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port);
}

std::string candidate_list_text(const std::vector<std::string>& candidates) {
  std::string out = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : candidates[i]) {
      // Quotes and backslashes get a backslash in front, so a quote inside a text cannot be taken
      // for its end.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::array<std::uint8_t, STUN_HEADER_LEN> stun_binding_request(const StunTxId& id) {
  StunMessage m;
  m.method = STUN_METHOD_BINDING;
  m.klass = StunClass::Request;
  m.transaction = id;
  const auto bytes = encode_stun(m);
  std::array<std::uint8_t, STUN_HEADER_LEN> req{};
  // No attribute was added, so the header at the front is the whole request.
  std::copy_n(bytes.begin(), STUN_HEADER_LEN, req.begin());
  return req;
}

bool stun_reply_matches(std::span<const std::uint8_t> d, const StunTxId& id) {
  const auto header = read_stun_header(d);
  return header && header->type == BINDING_SUCCESS && header->transaction == id;
}

Result<Ipv4Endpoint> stun_mapped_address(std::span<const std::uint8_t> reply) {
  const auto header = read_stun_header(reply);
  // 24 bytes are the 20-byte header plus one attribute header; anything shorter cannot hold an
  // address.
  if (!header || reply.size() < 24) return fail(NO_ADDRESS);
  std::optional<Ipv4Endpoint> found;
  walk_stun_attributes(reply, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    // Returning true goes on to the next attribute, false stops the walk. The first IPv4 address
    // wins, whichever of the two types carries it; IPv6 and undecodable ones are passed over.
    if (type != stun_attr::XOR_MAPPED_ADDRESS && type != stun_attr::MAPPED_ADDRESS) return true;
    const auto a = decode_stun_address(value, type == stun_attr::XOR_MAPPED_ADDRESS, header->transaction);
    if (!a || a->v6) return true;
    Ipv4Endpoint out;
    std::copy_n(a->ip.begin(), 4, out.ip.begin());
    out.port = a->port;
    found = out;
    return false;
  });
  if (!found) return fail(NO_ADDRESS);
  return *found;
}

std::optional<StunTxId> stun_request_id(std::span<const std::uint8_t> d) {
  const auto header = read_stun_header(d);
  if (!header || header->type != BINDING_REQUEST || header->cookie != STUN_COOKIE) return std::nullopt;
  return header->transaction;
}

std::optional<Bytes> stun_classic_binding_reply(std::span<const std::uint8_t> d, const Ipv4Endpoint& mapped) {
  auto be16_at = [&](std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); };
  auto put16 = [](Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  };
  if (d.size() < STUN_HEADER_LEN) return std::nullopt;
  if (be16_at(0) != BINDING_REQUEST) return std::nullopt;
  // A request with the magic cookie belongs to stun_request_id and stun_binding_reply.
  if (d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42) return std::nullopt;
  // The length counts whole 4-byte words of attributes that follow.
  const std::size_t length = be16_at(2);
  if (length % 4 != 0 || STUN_HEADER_LEN + length > d.size()) return std::nullopt;
  constexpr std::uint16_t kMappedAddress = 0x0001;
  constexpr std::uint8_t kFamilyIpv4 = 0x01;
  Bytes out;
  put16(out, BINDING_SUCCESS);
  // 12 is the 4-byte attribute header plus the 8-byte value: a zero byte, the family, the port and
  // four address bytes. The whole reply has 32 bytes.
  put16(out, 12);
  out.insert(out.end(), d.begin() + 4, d.begin() + STUN_HEADER_LEN);
  put16(out, kMappedAddress);
  put16(out, 8);
  out.push_back(0);
  out.push_back(kFamilyIpv4);
  put16(out, mapped.port);
  out.insert(out.end(), mapped.ip.begin(), mapped.ip.end());
  return out;
}

Bytes stun_binding_reply(const StunTxId& id, const Ipv4Endpoint& mapped, StunReplyStyle style) {
  StunMessage m;
  m.method = STUN_METHOD_BINDING;
  m.klass = StunClass::Success;
  m.transaction = id;
  StunAddress address;
  std::copy_n(mapped.ip.begin(), 4, address.ip.begin());
  address.port = mapped.port;
  switch (style) {
    case StunReplyStyle::XorMapped:
    case StunReplyStyle::TruncatedAttribute:
      m.add_xor_mapped_address(address);
      break;
    case StunReplyStyle::WrongTransaction:
      // Flipping all bits of the last byte makes the id differ from the requested one for sure, so
      // stun_reply_matches turns the reply down.
      m.transaction[11] ^= 0xFF;
      m.add_xor_mapped_address(address);
      break;
    case StunReplyStyle::MappedOnly:
      m.add_mapped_address(address);
      break;
    case StunReplyStyle::ErrorResponse:
      m.klass = StunClass::Error;
      m.add_error_code(400, "Bad Request");
      break;
  }
  Bytes out = encode_stun(m);
  // The address is the first attribute, so its length field sits at bytes 22 and 23. It is changed
  // after encoding, because encode_stun writes the true size of 8; walk_stun_attributes then stops
  // before visiting it.
  if (style == StunReplyStyle::TruncatedAttribute) {
    // The address attribute claims 4 bytes more than are sent.
    out[STUN_HEADER_LEN + 2] = 0;
    out[STUN_HEADER_LEN + 3] = 12;
  }
  return out;
}

std::string nat_server_line(std::string_view server, const Result<Ipv4Endpoint>& result,
                            std::uint64_t millis) {
  // 28 is a minimum width: longer server names are printed in full and push the rest to the right.
  if (result) return fmt::format("{:<28} -> oeffentlich {} ({} ms)", server, format_candidate(*result), millis);
  return fmt::format("{:<28} -> {}", server, result.error());
}

// The entries must already be distinct, as only their number is looked at. The port counts too:
// one IP seen with two ports makes two entries and gives the symmetric verdict.
std::string nat_verdict_line(const std::vector<Ipv4Endpoint>& distinct) {
  if (distinct.size() == 1)
    return "NAT-Verhalten: gleiche Aussenadresse fuer alle Ziele - Hole Punching moeglich";
  std::string list = "[";
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (i) list += ", ";
    list += format_candidate(distinct[i]);
  }
  list += ']';
  return fmt::format("NAT-Verhalten: symmetrisch ({}) - direkter Weg unwahrscheinlich, Relay bleibt", list);
}

}  // namespace qx
