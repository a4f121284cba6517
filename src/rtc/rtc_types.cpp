/*
 * Turns IPv4 addresses into text and back and draws random bytes, from which tokens and integers
 * are built. The token and integer helpers all go through random_fill, so the byte source is
 * chosen in one place. Nothing here keeps state between calls.
 */
#include "rtc/rtc_types.h"

#include <openssl/rand.h>

#include <charconv>

#include <fmt/format.h>

namespace qx::rtc {

std::string to_string(const SocketAddr& a) {
  return fmt::format("{}.{}.{}.{}:{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port);
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    // from_chars stops at the first non-digit, so next marks the end of the octet. The length
    // limit refuses 0001, whose value alone would pass, while 001 is accepted as 1.
    if (ec != std::errc() || next == p || v > 255 || next - p > 3) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    p = next;
    if (i < 3) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return out;
}

void random_fill(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The generator of the crypto library does not fail on a working system; keep going with
    // a weaker source rather than with zeros.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(std::rand());
  }
}

std::string random_token(std::size_t n) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::uint8_t> raw(n);
  random_fill(raw.data(), n);
  std::string out;
  for (auto b : raw) out += ALPHABET[b % 62];
  return out;
}

std::uint32_t random_u32() {
  std::uint32_t v;
  random_fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

}  // namespace qx::rtc
