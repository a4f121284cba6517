#include "core/stun.h"

#include <fmt/format.h>

#include <cstdlib>

namespace qx {

namespace {

constexpr std::uint16_t BINDING_REQUEST = 0x0001;
constexpr std::uint16_t BINDING_SUCCESS = 0x0101;
constexpr std::uint16_t BINDING_ERROR = 0x0111;
constexpr std::uint16_t ATTR_MAPPED_ADDRESS = 0x0001;
constexpr std::uint16_t ATTR_XOR_MAPPED_ADDRESS = 0x0020;
constexpr std::uint16_t ATTR_ERROR_CODE = 0x0009;
constexpr std::uint8_t FAMILY_IPV4 = 0x01;

const char* const NO_ADDRESS = "keine Adresse in der STUN-Antwort";

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::vector<std::string>> stun_override() {
  const char* env = std::getenv("QX_STUN");
  if (!env) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest(env);
  while (true) {
    auto comma = rest.find(',');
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
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::array<std::uint8_t, STUN_HEADER_LEN> stun_binding_request(const StunTxId& id) {
  std::array<std::uint8_t, STUN_HEADER_LEN> req{};
  req[0] = 0x00;
  req[1] = 0x01;
  // length 0 (bytes 2..3)
  req[4] = 0x21;
  req[5] = 0x12;
  req[6] = 0xA4;
  req[7] = 0x42;
  for (std::size_t i = 0; i < id.size(); ++i) req[8 + i] = id[i];
  return req;
}

bool stun_reply_matches(std::span<const std::uint8_t> d, const StunTxId& id) {
  if (d.size() < STUN_HEADER_LEN) return false;
  if (d[0] != 0x01 || d[1] != 0x01) return false;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (d[8 + i] != id[i]) return false;
  return true;
}

Result<Ipv4Endpoint> stun_mapped_address(std::span<const std::uint8_t> reply) {
  if (reply.size() < 24) return fail(NO_ADDRESS);
  std::size_t pos = STUN_HEADER_LEN;
  // Sizes are 64-bit and compared by what remains, so no sum can wrap.
  while (reply.size() - pos >= 4) {
    const std::uint16_t type = be16(reply, pos);
    const std::size_t len = be16(reply, pos + 2);
    const std::size_t value = pos + 4;
    if (len > reply.size() - value) break;  // runs past the received bytes: stop the walk
    if ((type == ATTR_XOR_MAPPED_ADDRESS || type == ATTR_MAPPED_ADDRESS) && len >= 8 &&
        reply[value + 1] == FAMILY_IPV4) {
      Ipv4Endpoint out;
      out.port = be16(reply, value + 2);
      for (std::size_t i = 0; i < 4; ++i) out.ip[i] = reply[value + 4 + i];
      if (type == ATTR_XOR_MAPPED_ADDRESS) {
        out.port ^= static_cast<std::uint16_t>(STUN_MAGIC_COOKIE >> 16);
        for (std::size_t i = 0; i < 4; ++i)
          out.ip[i] ^= static_cast<std::uint8_t>(STUN_MAGIC_COOKIE >> (24 - 8 * i));
      }
      return out;
    }
    const std::size_t step = 4 + ((len + 3) & ~std::size_t{3});
    if (step > reply.size() - pos) break;
    pos += step;
  }
  return fail(NO_ADDRESS);
}

std::optional<StunTxId> stun_request_id(std::span<const std::uint8_t> d) {
  if (d.size() < STUN_HEADER_LEN) return std::nullopt;
  if (be16(d, 0) != BINDING_REQUEST) return std::nullopt;
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return std::nullopt;
  StunTxId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = d[8 + i];
  return id;
}

std::optional<Bytes> stun_classic_binding_reply(std::span<const std::uint8_t> d, const Ipv4Endpoint& mapped) {
  if (d.size() < STUN_HEADER_LEN) return std::nullopt;
  if (be16(d, 0) != BINDING_REQUEST) return std::nullopt;
  if (d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42) return std::nullopt;
  // The length counts whole 4-byte words of attributes that follow.
  const std::size_t length = be16(d, 2);
  if (length % 4 != 0 || STUN_HEADER_LEN + length > d.size()) return std::nullopt;
  Bytes out;
  put16(out, BINDING_SUCCESS);
  put16(out, 12);
  out.insert(out.end(), d.begin() + 4, d.begin() + STUN_HEADER_LEN);
  put16(out, ATTR_MAPPED_ADDRESS);
  put16(out, 8);
  out.push_back(0);
  out.push_back(FAMILY_IPV4);
  put16(out, mapped.port);
  out.insert(out.end(), mapped.ip.begin(), mapped.ip.end());
  return out;
}

Bytes stun_binding_reply(const StunTxId& id, const Ipv4Endpoint& mapped, StunReplyStyle style) {
  Bytes attrs;
  std::uint16_t type = BINDING_SUCCESS;
  auto address_attr = [&](std::uint16_t attr, bool xored, std::uint16_t claimed_len) {
    put16(attrs, attr);
    put16(attrs, claimed_len);
    attrs.push_back(0);
    attrs.push_back(FAMILY_IPV4);
    std::uint16_t port = mapped.port;
    if (xored) port ^= static_cast<std::uint16_t>(STUN_MAGIC_COOKIE >> 16);
    put16(attrs, port);
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint8_t b = mapped.ip[i];
      if (xored) b ^= static_cast<std::uint8_t>(STUN_MAGIC_COOKIE >> (24 - 8 * i));
      attrs.push_back(b);
    }
  };
  switch (style) {
    case StunReplyStyle::XorMapped:
    case StunReplyStyle::WrongTransaction:
      address_attr(ATTR_XOR_MAPPED_ADDRESS, true, 8);
      break;
    case StunReplyStyle::MappedOnly:
      address_attr(ATTR_MAPPED_ADDRESS, false, 8);
      break;
    case StunReplyStyle::TruncatedAttribute:
      address_attr(ATTR_XOR_MAPPED_ADDRESS, true, 12);  // claims 4 bytes more than are sent
      break;
    case StunReplyStyle::ErrorResponse: {
      type = BINDING_ERROR;
      const std::string_view reason = "Bad Request";
      put16(attrs, ATTR_ERROR_CODE);
      put16(attrs, static_cast<std::uint16_t>(4 + reason.size()));
      put32(attrs, (4u << 8) | 0u);  // class 4, number 00
      attrs.insert(attrs.end(), reason.begin(), reason.end());
      while (attrs.size() % 4) attrs.push_back(0);
      break;
    }
  }
  Bytes out;
  out.reserve(STUN_HEADER_LEN + attrs.size());
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(attrs.size()));
  put32(out, STUN_MAGIC_COOKIE);
  StunTxId tid = id;
  if (style == StunReplyStyle::WrongTransaction) tid[11] ^= 0xFF;
  out.insert(out.end(), tid.begin(), tid.end());
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

std::string nat_server_line(std::string_view server, const Result<Ipv4Endpoint>& result,
                            std::uint64_t millis) {
  if (result) return fmt::format("{:<28} -> oeffentlich {} ({} ms)", server, format_candidate(*result), millis);
  return fmt::format("{:<28} -> {}", server, result.error());
}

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
