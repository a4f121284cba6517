/*
 * Encodes STUN messages to bytes and reads them back, making and checking MESSAGE-INTEGRITY and
 * FINGERPRINT. There are two ways to read: parse_stun refuses a datagram whose length, cookie or
 * attribute order is wrong and fills a StunMessage, while read_stun_header and
 * walk_stun_attributes work on the raw bytes and leave the judging to the caller. parse_stun
 * checks the fingerprint itself but only notes that an integrity attribute is present; whoever
 * holds the key has to call stun_integrity_ok on the same bytes. Encoding and decoding of
 * addresses use the same XOR mask of cookie and transaction id.
 */
#include "core/stun_message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace qx {

namespace {

// Mixed into the CRC by both encode_stun and stun_fingerprint_ok; the two must use the same value.
constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554E;
constexpr std::size_t INTEGRITY_SIZE = 20;

// Big-endian reads without a bounds check: callers test the size first.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void set16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

// Rounds up to a multiple of 4: 5 gives 8, while 0 and 8 stay as they are.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Type bits: M11..M0 interleaved with the class bits C1 (bit 8) and C0 (bit 4).
std::uint16_t make_type(std::uint16_t method, StunClass klass) {
  // Method 1 with class value 2 gives 0x0001 | 0x0100 = 0x0101, the Binding success type; class
  // value 3 also sets bit 4 and gives 0x0111.
  const unsigned c = static_cast<unsigned>(klass);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

// Undoes make_type by moving the three method groups back over the gaps left by the class bits.
std::uint16_t type_method(std::uint16_t t) {
  return static_cast<std::uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
}

// For 0x0111, bit 4 gives 1 and bit 8 gives 2, so the class value is 3.
StunClass type_class(std::uint16_t t) {
  return static_cast<StunClass>(((t >> 4) & 1) | ((t >> 7) & 2));
}

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  // An empty span may have a null data pointer, so the address of this byte is passed with length
  // 0 in its place.
  static const std::uint8_t empty = 0;
  HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

// Takes the result of find as it is: a missing attribute and one that is not exactly 8 bytes long
// both read as nullopt.
std::optional<std::uint64_t> read64(const StunAttribute* a) {
  if (!a || a->value.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : a->value) v = (v << 8) | b;
  return v;
}

void add64(StunMessage& m, std::uint16_t type, std::uint64_t v) {
  std::uint8_t b[8];
  // Highest byte first: the shift runs from 56 down to 0, matching read64.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  m.add(type, b);
}

std::vector<std::uint8_t> encode_address(const StunAddress& a, bool xored,
                                         const std::array<std::uint8_t, 12>& transaction) {
  std::vector<std::uint8_t> v;
  v.push_back(0);
  v.push_back(a.v6 ? 0x02 : 0x01);
  std::uint16_t port = a.port;
  // The port is XORed with the upper half of the cookie, 0x2112: port 3478 (0x0D96) is sent as
  // 0x2C84.
  if (xored) port ^= static_cast<std::uint16_t>(STUN_COOKIE >> 16);
  put16(v, port);
  const std::size_t n = a.v6 ? 16 : 4;
  // The mask is the cookie in network byte order followed by the transaction id. IPv4 uses just
  // its first four bytes, so the transaction id matters for IPv6 only.
  std::array<std::uint8_t, 16> mask{};
  mask[0] = 0x21;
  mask[1] = 0x12;
  mask[2] = 0xA4;
  mask[3] = 0x42;
  std::memcpy(mask.data() + 4, transaction.data(), 12);
  for (std::size_t i = 0; i < n; ++i) v.push_back(xored ? static_cast<std::uint8_t>(a.ip[i] ^ mask[i]) : a.ip[i]);
  return v;
}

}  // namespace

std::uint32_t stun_crc32(std::span<const std::uint8_t> data) {
  // Built once, on the first call; each entry is the CRC of one byte value, worked out bit by bit
  // with the lowest bit first.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (auto b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::uint16_t StunMessage::type() const { return make_type(method, klass); }

// The first attribute of the type wins when there are several. The pointer goes into the
// attributes vector, so adding another attribute can make it invalid. Messages from parse_stun
// keep MESSAGE-INTEGRITY and FINGERPRINT out of this list and show them through the has_ flags
// instead.
const StunAttribute* StunMessage::find(std::uint16_t t) const {
  for (const auto& a : attributes)
    if (a.type == t) return &a;
  return nullptr;
}

std::optional<StunAddress> StunMessage::xor_mapped_address() const {
  const auto* a = find(stun_attr::XOR_MAPPED_ADDRESS);
  if (!a) return std::nullopt;
  return decode_stun_address(a->value, true, transaction);
}

std::optional<StunAddress> StunMessage::mapped_address() const {
  const auto* a = find(stun_attr::MAPPED_ADDRESS);
  if (!a) return std::nullopt;
  return decode_stun_address(a->value, false, transaction);
}

std::optional<std::string> StunMessage::username() const {
  const auto* a = find(stun_attr::USERNAME);
  // A name of more than 513 bytes reads as if it were absent.
  if (!a || a->value.size() > 513) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

std::optional<std::uint32_t> StunMessage::priority() const {
  const auto* a = find(stun_attr::PRIORITY);
  if (!a || a->value.size() != 4) return std::nullopt;
  return be32(a->value, 0);
}

std::optional<std::uint64_t> StunMessage::ice_controlling() const { return read64(find(stun_attr::ICE_CONTROLLING)); }
std::optional<std::uint64_t> StunMessage::ice_controlled() const { return read64(find(stun_attr::ICE_CONTROLLED)); }
// Presence alone counts; a value, if there is one, is ignored.
bool StunMessage::use_candidate() const { return find(stun_attr::USE_CANDIDATE) != nullptr; }

std::optional<StunErrorCode> StunMessage::error_code() const {
  const auto* a = find(stun_attr::ERROR_CODE);
  if (!a || a->value.size() < 4) return std::nullopt;
  StunErrorCode e;
  // The hundreds digit is in the low three bits of byte 2 and the rest in byte 3: 4 and 20 make
  // 420.
  e.code = (a->value[2] & 0x07) * 100 + a->value[3];
  e.reason.assign(a->value.begin() + 4, a->value.end());
  return e;
}

void StunMessage::add(std::uint16_t t, std::span<const std::uint8_t> value) {
  attributes.push_back({t, std::vector<std::uint8_t>(value.begin(), value.end())});
}

// Set the transaction id before this call: it is part of the mask for IPv6, and a later change
// would leave the stored bytes masked with the old id.
void StunMessage::add_xor_mapped_address(const StunAddress& a) {
  attributes.push_back({stun_attr::XOR_MAPPED_ADDRESS, encode_address(a, true, transaction)});
}

void StunMessage::add_mapped_address(const StunAddress& a) {
  attributes.push_back({stun_attr::MAPPED_ADDRESS, encode_address(a, false, transaction)});
}

void StunMessage::add_username(std::string_view name) {
  attributes.push_back({stun_attr::USERNAME, std::vector<std::uint8_t>(name.begin(), name.end())});
}

void StunMessage::add_priority(std::uint32_t p) {
  std::vector<std::uint8_t> v;
  put32(v, p);
  attributes.push_back({stun_attr::PRIORITY, std::move(v)});
}

void StunMessage::add_ice_controlling(std::uint64_t t) { add64(*this, stun_attr::ICE_CONTROLLING, t); }
void StunMessage::add_ice_controlled(std::uint64_t t) { add64(*this, stun_attr::ICE_CONTROLLED, t); }
void StunMessage::add_use_candidate() { attributes.push_back({stun_attr::USE_CANDIDATE, {}}); }

void StunMessage::add_error_code(int code, std::string_view reason) {
  // Two zero bytes, then the code split into hundreds and remainder, as error_code reads it: 438
  // becomes 4 and 38.
  std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>((code / 100) & 0x07),
                              static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  attributes.push_back({stun_attr::ERROR_CODE, std::move(v)});
}

// An empty key leaves out MESSAGE-INTEGRITY. With one attribute of 4 value bytes, a key and a
// fingerprint, the length field is 32 for the HMAC, then 40 for the CRC, and the message ends at
// 60 bytes with 40 in the field.
std::vector<std::uint8_t> encode_stun(const StunMessage& m, std::span<const std::uint8_t> key, bool fingerprint) {
  std::vector<std::uint8_t> out;
  out.reserve(STUN_HEADER_SIZE + 64);
  put16(out, m.type());
  // Placeholder for the length, filled in once the size is known.
  put16(out, 0);
  put32(out, STUN_COOKIE);
  out.insert(out.end(), m.transaction.begin(), m.transaction.end());
  for (const auto& a : m.attributes) {
    put16(out, a.type);
    // The length field gives the size without padding: a 5-byte value writes 5 and is followed by
    // three zero bytes. It has 16 bits, so a value must stay below 65536 bytes.
    put16(out, static_cast<std::uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    while (out.size() % 4) out.push_back(0);
  }
  if (!key.empty()) {
    // The length field counts up to the end of MESSAGE-INTEGRITY while it is computed.
    set16(out, 2, static_cast<std::uint16_t>(out.size() - STUN_HEADER_SIZE + 4 + INTEGRITY_SIZE));
    const auto mac = hmac_sha1(key, out);
    put16(out, stun_attr::MESSAGE_INTEGRITY);
    put16(out, INTEGRITY_SIZE);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    // The CRC is taken over a header that already counts the 8 bytes of the FINGERPRINT attribute,
    // though they are appended afterwards. The integrity attribute comes before it and is covered
    // as well.
    set16(out, 2, static_cast<std::uint16_t>(out.size() - STUN_HEADER_SIZE + 8));
    const std::uint32_t crc = stun_crc32(out) ^ FINGERPRINT_XOR;
    put16(out, stun_attr::FINGERPRINT);
    put16(out, 4);
    put32(out, crc);
  }
  // Needed when neither a key nor a fingerprint was asked for; otherwise it writes the value that
  // is already there.
  set16(out, 2, static_cast<std::uint16_t>(out.size() - STUN_HEADER_SIZE));
  return out;
}

// Narrower than parse_stun on the first byte, which must be 0 to 3 here. The size is tested first,
// so the cookie read stays inside the datagram.
bool is_stun_datagram(std::span<const std::uint8_t> d) {
  return d.size() >= STUN_HEADER_SIZE && d[0] < 4 && be32(d, 4) == STUN_COOKIE;
}

Result<StunMessage> parse_stun(std::span<const std::uint8_t> d) {
  if (d.size() < STUN_HEADER_SIZE) return fail("STUN-Nachricht zu kurz");
  if (d[0] & 0xC0) return fail("keine STUN-Nachricht");
  if (be32(d, 4) != STUN_COOKIE) return fail("STUN: falsches Magic Cookie");
  const std::size_t length = be16(d, 2);
  // The field has to match the received size exactly, so bytes after the message are refused, not
  // skipped.
  if (length % 4 != 0 || length != d.size() - STUN_HEADER_SIZE) return fail("STUN: Laengenfeld passt nicht");
  StunMessage m;
  const std::uint16_t type = be16(d, 0);
  m.method = type_method(type);
  m.klass = type_class(type);
  std::memcpy(m.transaction.data(), d.data() + 8, 12);
  std::size_t pos = STUN_HEADER_SIZE;
  while (pos < d.size()) {
    if (d.size() - pos < 4) return fail("STUN: Attribut abgeschnitten");
    const std::uint16_t at = be16(d, pos);
    const std::size_t len = be16(d, pos + 2);
    const std::size_t value = pos + 4;
    // The padding must have arrived too: a length of 5 needs 8 more bytes. This also keeps pos
    // from passing the end, on which the subtractions in this loop rely.
    if (padded(len) > d.size() - value) return fail("STUN: Attribut abgeschnitten");
    // Tested before the type is looked at, so FINGERPRINT can only be the last attribute and
    // cannot appear twice.
    if (m.has_fingerprint) return fail("STUN: Attribut nach FINGERPRINT");
    if (at == stun_attr::FINGERPRINT) {
      if (len != 4) return fail("STUN: FINGERPRINT ungueltig");
      // The span ends right behind this attribute, because stun_fingerprint_ok expects it in the
      // last 8 bytes.
      if (!stun_fingerprint_ok(d.first(value + 4))) return fail("STUN: FINGERPRINT falsch");
      m.has_fingerprint = true;
    } else if (m.has_integrity) {
      // The FINGERPRINT branch comes first, so it is the one type still allowed here; a second
      // MESSAGE-INTEGRITY is refused.
      return fail("STUN: Attribut nach MESSAGE-INTEGRITY");
    } else if (at == stun_attr::MESSAGE_INTEGRITY) {
      if (len != INTEGRITY_SIZE) return fail("STUN: MESSAGE-INTEGRITY ungueltig");
      // Says only that the attribute is there with the right size. The HMAC is not checked, as no
      // key is known here.
      m.has_integrity = true;
    } else {
      m.attributes.push_back({at, std::vector<std::uint8_t>(d.begin() + value, d.begin() + value + len)});
    }
    pos = value + padded(len);
  }
  return m;
}

// Expects the attribute at the very end of the span and computes the CRC over everything in front
// of it, with the length field set to include it, as encode_stun does.
bool stun_fingerprint_ok(std::span<const std::uint8_t> d) {
  if (d.size() < STUN_HEADER_SIZE + 8) return false;
  const std::size_t at = d.size() - 8;
  if (be16(d, at) != stun_attr::FINGERPRINT || be16(d, at + 2) != 4) return false;
  std::vector<std::uint8_t> copy(d.begin(), d.begin() + at);
  set16(copy, 2, static_cast<std::uint16_t>(d.size() - STUN_HEADER_SIZE));
  return (stun_crc32(copy) ^ FINGERPRINT_XOR) == be32(d, at + 4);
}

bool stun_integrity_ok(std::span<const std::uint8_t> d, std::span<const std::uint8_t> key) {
  if (d.size() < STUN_HEADER_SIZE) return false;
  std::size_t pos = STUN_HEADER_SIZE;
  while (d.size() - pos >= 4) {
    const std::uint16_t at = be16(d, pos);
    const std::size_t len = be16(d, pos + 2);
    if (padded(len) > d.size() - pos - 4) return false;
    if (at == stun_attr::MESSAGE_INTEGRITY) {
      if (len != INTEGRITY_SIZE) return false;
      // Rebuilds what encode_stun hashed: the bytes before this attribute, with the length counted
      // to its end. At pos 28 that is 32, whatever the header says, so a FINGERPRINT behind it
      // does not disturb the result.
      std::vector<std::uint8_t> copy(d.begin(), d.begin() + pos);
      set16(copy, 2, static_cast<std::uint16_t>(pos + 4 + INTEGRITY_SIZE - STUN_HEADER_SIZE));
      const auto mac = hmac_sha1(key, copy);
      // CRYPTO_memcmp takes the same time wherever the bytes differ, so the duration does not show
      // how much of the code matched.
      return CRYPTO_memcmp(mac.data(), d.data() + pos + 4, INTEGRITY_SIZE) == 0;
    }
    pos += 4 + padded(len);
  }
  // Without a MESSAGE-INTEGRITY attribute the answer is false, the same as for a wrong one.
  return false;
}

// Checks the size alone. Type, length and cookie are handed over as received, so callers test the
// ones they depend on.
std::optional<StunHeader> read_stun_header(std::span<const std::uint8_t> d) {
  if (d.size() < STUN_HEADER_SIZE) return std::nullopt;
  StunHeader h;
  h.type = be16(d, 0);
  h.length = be16(d, 2);
  h.cookie = be32(d, 4);
  std::memcpy(h.transaction.data(), d.data() + 8, 12);
  return h;
}

void walk_stun_attributes(std::span<const std::uint8_t> d,
                          const std::function<bool(std::uint16_t, std::span<const std::uint8_t>)>& visit) {
  if (d.size() < STUN_HEADER_SIZE) return;
  std::size_t pos = STUN_HEADER_SIZE;
  // Sizes are compared by what remains, so no sum can wrap.
  while (d.size() - pos >= 4) {
    const std::uint16_t type = be16(d, pos);
    const std::size_t len = be16(d, pos + 2);
    const std::size_t value = pos + 4;
    // Compared without padding, unlike in parse_stun: a last value of 5 bytes with no padding
    // behind it is still visited, and the step check below then ends the walk.
    if (len > d.size() - value) return;  // runs past the received bytes
    if (!visit(type, d.subspan(value, len))) return;
    const std::size_t step = 4 + padded(len);
    if (step > d.size() - pos) return;
    pos += step;
  }
}

std::optional<StunAddress> decode_stun_address(std::span<const std::uint8_t> v, bool xored,
                                               const std::array<std::uint8_t, 12>& transaction) {
  // 8 bytes are the least for IPv4: one ignored byte, the family, two for the port and four for
  // the address. IPv6 needs 20.
  if (v.size() < 8) return std::nullopt;
  StunAddress a;
  if (v[1] == 0x01) {
    a.v6 = false;
  } else if (v[1] == 0x02 && v.size() >= 20) {
    a.v6 = true;
  } else {
    return std::nullopt;
  }
  a.port = be16(v, 2);
  const std::size_t n = a.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) a.ip[i] = v[4 + i];
  // XOR undoes itself, so applying the mask of encode_address again gives back the plain port and
  // address. The transaction id must be the one of the message the value came from.
  if (xored) {
    a.port ^= static_cast<std::uint16_t>(STUN_COOKIE >> 16);
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask.data() + 4, transaction.data(), 12);
    for (std::size_t i = 0; i < n; ++i) a.ip[i] ^= mask[i];
  }
  return a;
}

}  // namespace qx
