// STUN Binding messages: what a client sends, which replies it accepts, which address it
// reads, and the texts built from the results.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/stun.h"

namespace qx {
namespace {

// The twelve bytes all differ, so a codec that copied the id from a shifted position would fail
// the comparisons.
const StunTxId TX = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A Binding success response header with the given attribute bytes appended.
Bytes reply_with(const Bytes& attrs, std::uint16_t type = 0x0101) {
  // Builds the twenty-byte header in network byte order: type, attribute length, cookie, then TX.
  // The length counts only the attributes, so twelve bytes of them give 00 0C in a message of 32
  // bytes. The casts keep sixteen bits, so attrs must stay below 65536 bytes.
  Bytes r;
  r.reserve(20 + attrs.size());
  for (std::uint8_t b : {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                         static_cast<std::uint8_t>(attrs.size() >> 8), static_cast<std::uint8_t>(attrs.size()),
                         std::uint8_t{0x21}, std::uint8_t{0x12}, std::uint8_t{0xA4}, std::uint8_t{0x42}}) {
    r.push_back(b);
  }
  r.insert(r.end(), TX.begin(), TX.end());
  r.insert(r.end(), attrs.begin(), attrs.end());
  return r;
}

// One address attribute: type, length 8, reserved, family, port and address as given.
Bytes addr_attr(std::uint16_t type, std::uint8_t family, std::uint16_t port,
                std::array<std::uint8_t, 4> ip) {
  // Port and address go in as given, so for an XOR attribute the caller has to mask them first.
  // Port 5000 is 0x1388 and becomes 13 88. The length is 8 for either family, so a family 2
  // attribute made here still carries only four address bytes.
  return {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 8, 0, family,
          static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), ip[0], ip[1], ip[2], ip[3]};
}

// Keeps the order given, which matters because the address reader takes the first usable
// attribute. Nothing is added between parts, so each must already be padded to a multiple of four.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(StunCodec, BindingRequestIsTwentyBytesWithCookieAndId) {
  auto req = stun_binding_request(TX);
  const std::array<std::uint8_t, 20> expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42,
                                                 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(req, expected);
  EXPECT_EQ(stun_request_id(req), TX);
}

TEST(StunCodec, ReplyAcceptanceChecksTypeLengthAndTransactionOnly) {
  Bytes ok = reply_with({});
  EXPECT_TRUE(stun_reply_matches(ok, TX));
  Bytes wrong_cookie = ok;
  wrong_cookie[4] = 0;  // the cookie of a reply is not checked
  EXPECT_TRUE(stun_reply_matches(wrong_cookie, TX));
  EXPECT_FALSE(stun_reply_matches(reply_with({}, 0x0111), TX));  // error response
  Bytes other_tx = ok;
  // The id fills bytes 8 to 19, so this changes its last byte from 12 to 13. A comparison that
  // stopped early would let the reply through.
  other_tx[19] ^= 1;
  EXPECT_FALSE(stun_reply_matches(other_tx, TX));
  // One byte short of a header. The size has to be checked before the id is compared, because the
  // id reaches index 19.
  EXPECT_FALSE(stun_reply_matches(std::span(ok).first(19), TX));
}

struct MappedCase {
  const char* name;
  Bytes attrs;
  std::optional<std::string> address;  // nothing: "keine Adresse in der STUN-Antwort"
};

TEST(StunCodec, MappedAddressTable) {
  // Masks the expected address with the cookie so that the decoder has to undo it. The port takes
  // the cookie's first two bytes: 40111 is 0x9CAF, and 0x9CAF ^ 0x2112 is 0xBDBD.
  const std::uint16_t xport = 40111 ^ 0x2112;
  const std::array<std::uint8_t, 4> xip = {203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 7 ^ 0x42};
  const Bytes xor_v4 = addr_attr(0x0020, 1, xport, xip);
  const Bytes plain_v4 = addr_attr(0x0001, 1, 5000, {192, 168, 1, 20});
  // Differs from xor_v4 in the family byte alone, so skipping it can depend on nothing else.
  const Bytes xor_v6 = addr_attr(0x0020, 2, xport, xip);
  // The length field says 5, yet the next attribute starts 4 + 8 = 12 bytes on. A walk that moved
  // 4 + 5 = 9 bytes would read a header out of the padding.
  const Bytes software = {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};  // padded to 8
  // With xor_v4 behind it, 16 bytes remain after this header. That is still fewer than 64, so the
  // walk stops and the good address is not reached.
  Bytes overlong = {0x80, 0x22, 0x00, 0x40, 'x', 'y', 'z', 'w'};  // claims 64 bytes, has 4

  const std::vector<MappedCase> cases = {
      {"xor mapped", xor_v4, "203.0.113.7:40111"},
      {"mapped only, taken without xor", plain_v4, "192.168.1.20:5000"},
      {"first address attribute wins", cat({plain_v4, xor_v4}), "192.168.1.20:5000"},
      {"ipv6 skipped for a later ipv4", cat({xor_v6, xor_v4}), "203.0.113.7:40111"},
      {"only ipv6", xor_v6, std::nullopt},
      {"unknown attribute skipped with padding", cat({software, xor_v4}), "203.0.113.7:40111"},
      {"overlong attribute ends the walk", cat({overlong, xor_v4}), std::nullopt},
      {"no attributes", {}, std::nullopt},
      {"address value shorter than 8",
       {0x00, 0x20, 0x00, 0x04, 0, 1, 0x9C, 0xBD}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = stun_mapped_address(reply_with(c.attrs));
    if (c.address) {
      // Must come before *r is read. The error text is only streamed when the check fails, which
      // is when there is one.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(format_candidate(*r), *c.address) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), "keine Adresse in der STUN-Antwort") << c.name;
    }
  }
}

TEST(StunCodec, ResponderRepliesReadBackAsTheClientSeesThem) {
  const Ipv4Endpoint mapped{{127, 0, 0, 1}, 54321};
  // The two flags are independent: acceptance looks at the header, address reading at the
  // attributes. A reply with the wrong transaction still yields its address, and one with a
  // truncated attribute is still accepted, so a client needs both calls.
  struct Row {
    StunReplyStyle style;
    bool accepted;
    bool has_address;
  };
  const Row rows[] = {
      {StunReplyStyle::XorMapped, true, true},
      {StunReplyStyle::MappedOnly, true, true},
      {StunReplyStyle::ErrorResponse, false, false},
      {StunReplyStyle::WrongTransaction, false, true},
      {StunReplyStyle::TruncatedAttribute, true, false},
  };
  for (const auto& row : rows) {
    Bytes reply = stun_binding_reply(TX, mapped, row.style);
    EXPECT_EQ(stun_reply_matches(reply, TX), row.accepted) << static_cast<int>(row.style);
    auto addr = stun_mapped_address(reply);
    EXPECT_EQ(addr.has_value(), row.has_address) << static_cast<int>(row.style);
    if (addr) {
      EXPECT_EQ(*addr, mapped);
    }
  }
}

TEST(StunCodec, RequestIdRefusesWhatIsNoBindingRequest) {
  auto req = stun_binding_request(TX);
  Bytes bad_type(req.begin(), req.end());
  bad_type[1] = 0x02;
  Bytes bad_cookie(req.begin(), req.end());
  // Clears the last cookie byte, 0x42. A request is refused for this, while a reply with a wrong
  // cookie is accepted.
  bad_cookie[7] = 0;
  EXPECT_FALSE(stun_request_id(bad_type));
  EXPECT_FALSE(stun_request_id(bad_cookie));
  EXPECT_FALSE(stun_request_id(std::span(req).first(19)));
}

TEST(StunCodec, NatReportLines) {
  const Ipv4Endpoint a{{198, 51, 100, 2}, 40000};
  const Ipv4Endpoint b{{198, 51, 100, 2}, 40001};
  EXPECT_EQ(nat_server_line("127.0.0.1:3478", a, 12),
            "127.0.0.1:3478               -> oeffentlich 198.51.100.2:40000 (12 ms)");
  // A failure text takes the place of the address, and the 1200 ms are left out.
  EXPECT_EQ(nat_server_line("127.0.0.1:3478", fail("deadline has elapsed"), 1200),
            "127.0.0.1:3478               -> deadline has elapsed");
  const std::string long_name = "a-very-long-stun-server-name.example:3478";
  // A name longer than the padded column is printed whole, followed by a single blank.
  EXPECT_EQ(nat_server_line(long_name, fail("x"), 0), long_name + " -> x");
  EXPECT_EQ(nat_verdict_line({a}),
            "NAT-Verhalten: gleiche Aussenadresse fuer alle Ziele - Hole Punching moeglich");
  // The two addresses differ only in the port, 40000 against 40001, and that is enough for the
  // symmetric verdict.
  EXPECT_EQ(nat_verdict_line({a, b}),
            "NAT-Verhalten: symmetrisch ([198.51.100.2:40000, 198.51.100.2:40001]) - direkter Weg "
            "unwahrscheinlich, Relay bleibt");
  // An empty list gets the symmetric text too, not the favourable one for a single address.
  EXPECT_EQ(nat_verdict_line({}),
            "NAT-Verhalten: symmetrisch ([]) - direkter Weg unwahrscheinlich, Relay bleibt");
}

TEST(StunCodec, CandidateListText) {
  EXPECT_EQ(candidate_list_text({}), "[]");
  EXPECT_EQ(candidate_list_text({"10.0.0.2:5000", "198.51.100.2:40000"}),
            "[\"10.0.0.2:5000\", \"198.51.100.2:40000\"]");
}

TEST(StunCodec, ServerListComesFromQxStunWhenSet) {
  const char* saved = std::getenv("QX_STUN");
  // Copied because the pointer from getenv may go stale once the environment changes. After this,
  // saved serves only to tell "was set" from "was not set".
  std::string keep = saved ? saved : "";
  ::unsetenv("QX_STUN");
  auto builtin = stun_servers();
  ASSERT_EQ(builtin.size(), 3u);
  EXPECT_TRUE(builtin[0].ends_with(":19302"));
  EXPECT_TRUE(builtin[1].ends_with(":19302"));
  EXPECT_TRUE(builtin[2].ends_with(":3478"));
  for (const auto& s : builtin) EXPECT_NE(s.find(".example:"), std::string::npos) << s;

  ::setenv("QX_STUN", "127.0.0.1:4000, 127.0.0.1:4001,,", 1);
  // The blank after the comma is trimmed and the empty pieces behind the last commas are dropped,
  // so four pieces give two servers.
  EXPECT_EQ(stun_servers(), (std::vector<std::string>{"127.0.0.1:4000", "127.0.0.1:4001"}));
  ::setenv("QX_STUN", "", 1);
  // A variable that is set but empty means no servers at all; the built-in list is used only when
  // it is unset.
  EXPECT_TRUE(stun_servers().empty());
  if (saved) ::setenv("QX_STUN", keep.c_str(), 1); else ::unsetenv("QX_STUN");
}

}  // namespace
}  // namespace qx
