// The STUN codec against the published sample messages, and the ICE attributes round trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/stun_message.h"

namespace qx {
namespace {

using B = std::vector<std::uint8_t>;

// Borrows the string's bytes without copying them. A literal argument makes a temporary string
// that lives to the end of the full expression, long enough for a call argument; a span kept in a
// variable needs a named string behind it.
std::span<const std::uint8_t> key_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RFC 5769 2.1: a request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME, integrity and
// fingerprint.
const B SAMPLE_REQUEST = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// RFC 5769 2.3: an IPv6 success response.
const B SAMPLE_V6_RESPONSE = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// Serves both samples; its characters are used directly as the key bytes.
const std::string SAMPLE_PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunMessage, SampleRequestParsesWithIntegrityAndFingerprint) {
  auto m = parse_stun(SAMPLE_REQUEST);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->method, STUN_METHOD_BINDING);
  EXPECT_EQ(m->klass, StunClass::Request);
  EXPECT_TRUE(m->has_integrity);
  EXPECT_TRUE(m->has_fingerprint);
  // USERNAME is nine bytes long with three blanks of padding behind it, so the reader has to go by
  // the length field and leave the padding out.
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
  // The sample carries the controlled role only, so the reader for the other role has to come back
  // empty.
  EXPECT_FALSE(m->ice_controlling());
  EXPECT_FALSE(m->use_candidate());
  // Integrity is checked on the raw datagram and not on the parsed message, since padding bytes
  // count towards it as well.
  EXPECT_TRUE(stun_integrity_ok(SAMPLE_REQUEST, key_of(SAMPLE_PASSWORD)));
  EXPECT_FALSE(stun_integrity_ok(SAMPLE_REQUEST, key_of("VOkJxbRl1RmTxUk/WvJxBu")));
}

TEST(StunMessage, SampleV6ResponseAddress) {
  auto m = parse_stun(SAMPLE_V6_RESPONSE);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->klass, StunClass::Success);
  auto a = m->xor_mapped_address();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->v6);
  // The attribute holds 0xA147, and 0xA147 ^ 0x2112 is 0x8055, which is 32853.
  EXPECT_EQ(a->port, 32853);
  // The first four bytes are unmasked with the cookie, the other twelve with the transaction id.
  // Byte 0 is 0x01 ^ 0x21 = 0x20, and byte 4 is 0xA5 ^ 0xB7 = 0x12.
  const std::array<std::uint8_t, 16> ip = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                                           0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(a->ip, ip);
  EXPECT_TRUE(stun_integrity_ok(SAMPLE_V6_RESPONSE, key_of(SAMPLE_PASSWORD)));
}

TEST(StunMessage, EncodingReproducesTheSampleRequest) {
  auto parsed = parse_stun(SAMPLE_REQUEST);
  ASSERT_TRUE(parsed);
  // The sample pads USERNAME with blanks; ours pads with zeros, so compare after re-parsing.
  auto bytes = encode_stun(*parsed, key_of(SAMPLE_PASSWORD), true);
  // USERNAME takes twelve bytes with either kind of padding, so the sizes must agree. A second
  // integrity or fingerprint attribute, added beside the parsed one, would make the result longer.
  ASSERT_EQ(bytes.size(), SAMPLE_REQUEST.size());
  EXPECT_TRUE(stun_integrity_ok(bytes, key_of(SAMPLE_PASSWORD)));
  EXPECT_TRUE(stun_fingerprint_ok(bytes));
  auto again = parse_stun(bytes);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->username(), "evtj:h6vY");
}

TEST(StunMessage, IceAttributesRoundTrip) {
  // Puts every attribute writer into one message, including some that would not meet in a real
  // exchange, so that each reader must find its own among the others.
  StunMessage m;
  m.klass = StunClass::Request;
  m.transaction = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  m.add_username("abcd:efgh");
  m.add_priority(0x7e0000ff);
  m.add_ice_controlling(0x0102030405060708ull);
  m.add_use_candidate();
  StunAddress v4;
  // The ip field has room for sixteen bytes, so this assignment leaves the last twelve zero.
  v4.ip = {127, 0, 0, 1};
  v4.port = 5000;
  m.add_xor_mapped_address(v4);
  m.add_mapped_address(v4);
  // The value is four bytes plus the thirteen of the text, 17 in all, and needs three bytes of
  // padding. The reason must come back without them.
  m.add_error_code(487, "Role Conflict");
  const std::string key = "secret";
  auto bytes = encode_stun(m, key_of(key), true);
  auto p = parse_stun(bytes);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->type(), m.type());
  EXPECT_EQ(p->transaction, m.transaction);
  EXPECT_EQ(p->username(), "abcd:efgh");
  EXPECT_EQ(p->priority(), 0x7e0000ffu);
  EXPECT_EQ(p->ice_controlling(), 0x0102030405060708ull);
  EXPECT_TRUE(p->use_candidate());
  EXPECT_EQ(p->xor_mapped_address(), v4);
  EXPECT_EQ(p->mapped_address(), v4);
  EXPECT_EQ(p->error_code(), (StunErrorCode{487, "Role Conflict"}));
  EXPECT_TRUE(stun_integrity_ok(bytes, key_of(key)));
  EXPECT_FALSE(stun_integrity_ok(bytes, key_of("other")));
}

TEST(StunMessage, ClassAndMethodBitsInterleave) {
  StunMessage m;
  m.method = STUN_METHOD_BINDING;
  // The class occupies bits 4 and 8 of the type, between the method bits: Binding alone is 0x0001,
  // bit 4 makes it 0x0011, bit 8 makes it 0x0101, and both give 0x0111.
  for (auto [klass, type] : {std::pair{StunClass::Request, 0x0001}, std::pair{StunClass::Indication, 0x0011},
                             std::pair{StunClass::Success, 0x0101}, std::pair{StunClass::Error, 0x0111}}) {
    m.klass = klass;
    EXPECT_EQ(m.type(), type);
    // Encoded without a key, so this also shows that a message needs no integrity attribute to
    // parse.
    auto p = parse_stun(encode_stun(m));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->klass, klass);
    EXPECT_EQ(p->method, STUN_METHOD_BINDING);
  }
}

TEST(StunMessage, MalformedMessagesAreRefused) {
  // Takes its argument by value, so the shared sample stays unchanged for the other cases.
  auto flip = [](B b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  B short_len = SAMPLE_REQUEST;
  // The field drops from 0x58 to 0x54: it announces 84 bytes while 88 follow the header.
  short_len[3] -= 4;
  B trailing = SAMPLE_REQUEST;
  // Four bytes keep the total a multiple of four, so the mismatch with the length field is what is
  // wrong here, not the alignment.
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  B attr_after_integrity = SAMPLE_REQUEST;
  // Eight bytes go and eight come back with the PRIORITY attribute below, so the header's length
  // of 88 stays correct and the order of attributes is what is tested.
  attr_after_integrity.resize(attr_after_integrity.size() - 8);  // drop FINGERPRINT
  attr_after_integrity.insert(attr_after_integrity.end(), {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4});
  struct Case {
    const char* name;
    B bytes;
  } cases[] = {
      {"too short", B(SAMPLE_REQUEST.begin(), SAMPLE_REQUEST.begin() + 19)},
      {"wrong cookie", flip(SAMPLE_REQUEST, 4)},
      {"length field short", short_len},
      {"bytes after the length", trailing},
      {"fingerprint broken", flip(SAMPLE_REQUEST, SAMPLE_REQUEST.size() - 1)},
      {"attribute after integrity", attr_after_integrity},
      {"first bits set", flip(SAMPLE_REQUEST, 0) /* 0x01 first byte stays STUN-like */},
  };
  // Replaces the flipped first byte with one whose top bit is set. The index is fixed, so this
  // case has to stay the seventh when rows are added.
  cases[6].bytes[0] = 0x80;
  for (const auto& c : cases) EXPECT_FALSE(parse_stun(c.bytes)) << c.name;
  // A body changed under the integrity no longer matches (the fingerprint is refreshed).
  auto body_changed = flip(SAMPLE_REQUEST, 45);
  // Byte 45 lies in the PRIORITY value, which turns from 0x6e0001ff into 0x6e0101ff. The key is
  // the right one, so the refusal comes from the changed content.
  EXPECT_FALSE(stun_integrity_ok(body_changed, key_of(SAMPLE_PASSWORD)));
}

// Only the first byte is altered, so it alone decides. 0x80 fails on its top bits; 22 has both top
// bits clear, like STUN, so testing those two bits would not be enough.
TEST(StunMessage, DatagramSorting) {
  EXPECT_TRUE(is_stun_datagram(SAMPLE_REQUEST));
  B rtp(SAMPLE_REQUEST);
  rtp[0] = 0x80;
  EXPECT_FALSE(is_stun_datagram(rtp));
  B dtls(SAMPLE_REQUEST);
  dtls[0] = 22;
  EXPECT_FALSE(is_stun_datagram(dtls));
}

}  // namespace
}  // namespace qx
