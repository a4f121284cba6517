/*
 * Pins the wire format that relay, host and viewer share: JSON text for the relay, binary
 * handshake frames, and the reading of names and password lists that come from outside. Builders
 * are compared with literal text or bytes, so a changed key order, kind byte or length fails here.
 * Readers run through tables of inputs at and around their limits, where refused input gives an
 * empty optional, false or an empty list. The tests share no state and need neither a session nor
 * a runtime.
 */
#include "session/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

// The length includes the kind byte, so frame_of(0x01, 33) is one kind byte and 32 payload bytes.
// Length 0 gives an empty frame, whatever the kind.
Bytes frame_of(std::uint8_t kind, std::size_t length, std::uint8_t fill = 0xAB) {
  Bytes f(length, fill);
  // An empty vector has no element 0 to write to.
  if (length) f[0] = kind;
  return f;
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The whole text is compared, not the parsed object, so a JSON writer that sorts its keys would
// fail: "t", "secret", "name" is not alphabetical.
TEST(RelayText, TemplatesHaveFixedKeyOrderAndEscapeValues) {
  EXPECT_EQ(host_register_message("ab12", "Büro \"1\""),
            R"({"t":"host_register","secret":"ab12","name":"Büro \"1\""})");
  // Grouping blanks are dropped, since users type IDs in blocks of three. Input without digits
  // still builds a message, with an empty id.
  EXPECT_EQ(connect_message("123 456 789"), R"({"t":"connect","id":"123456789"})");
  EXPECT_EQ(connect_message("abc"), R"({"t":"connect","id":""})");
  EXPECT_EQ(connect_message("１２3"), R"({"t":"connect","id":"3"})");  // full-width digits are no ASCII digits
  EXPECT_EQ(bye_message().size(), 11u);
  EXPECT_EQ(bye_message(), R"({"t":"bye"})");
}

// A message needs a complete JSON object whose "t" is a string. Further keys of whatever type do
// no harm, as the array under "x" shows.
TEST(RelayText, ParsingIgnoresWhatIsNotAnObjectWithStringType) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
  } cases[] = {
      {R"({"t":"paired"})", true, "paired"},
      {R"({"t":"registered","id":"123456789","x":[1]})", true, "registered"},
      {R"({"t":5})", false, ""},
      {R"({"x":"paired"})", false, ""},
      {R"(["t","paired"])", false, ""},
      {R"("paired")", false, ""},
      {"not json", false, ""},
      {"", false, ""},
      {R"({"t":"paired")", false, ""},
  };
  for (const auto& c : cases) {
    auto m = parse_relay_message(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    // A wrong has_value() is already recorded above; the guard keeps the type check from reading
    // an empty optional.
    if (m && c.ok) {
      EXPECT_EQ(m->type, c.type) << c.text;
    }
  }
}

// The viewer replaces the two codes "busy" and "offline" with its own sentences and passes other
// text through. The host puts its prefix before the raw code in each case, so "busy" stays "busy"
// there.
TEST(RelayText, ErrorTextsForViewerAndHost) {
  struct Case {
    const char* text;
    const char* viewer;
    const char* host;
  } cases[] = {
      {R"({"t":"error","msg":"busy"})", "Host hat bereits eine Sitzung", "Relay meldet: busy"},
      {R"({"t":"error","msg":"offline"})", "ID ist nicht online", "Relay meldet: offline"},
      {R"({"t":"error","msg":"Kontingent erschoepft"})", "Kontingent erschoepft",
       "Relay meldet: Kontingent erschoepft"},
      {R"({"t":"error"})", "?", "Relay meldet: ?"},
      {R"({"t":"error","msg":7})", "?", "Relay meldet: ?"},  // non-string value counts as missing
  };
  for (const auto& c : cases) {
    auto m = parse_relay_message(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(viewer_relay_error_text(*m), c.viewer);
    EXPECT_EQ(host_relay_error_text(*m), c.host);
  }
}

TEST(HandshakeFrames, BuildersHaveTheirFixedLayouts) {
  Key32 key{};
  key.fill(7);
  Salt salt{};
  salt.fill(9);
  Proof proof{};
  proof.fill(3);
  // 33 is the kind byte plus a 32-byte value.
  EXPECT_EQ(hello_frame(proof).size(), 33u);
  EXPECT_EQ(hello_frame(proof)[0], 0x01);
  EXPECT_EQ(hello_key_frame(key).size(), 33u);
  EXPECT_EQ(hello_key_frame(key)[0], 0x07);
  auto reply = hello_reply_frame(key, salt);
  // 1 kind byte + 32 key bytes + 16 salt bytes = 49. The ASSERT guards the indexing below: index
  // 32 is the last key byte (7) and index 33 the first salt byte (9), which fixes the border
  // between the two.
  ASSERT_EQ(reply.size(), 49u);
  EXPECT_EQ(reply[0], 0x02);
  EXPECT_EQ(reply[32], 7);
  EXPECT_EQ(reply[33], 9);
  EXPECT_EQ(auth_proof_frame(proof), (Bytes{0x03, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                            3,    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
  // Braces make a vector with the one element 0x04; parentheses would make four zero bytes.
  EXPECT_EQ(accepted_frame(), Bytes{0x04});
  // The proof is optional: without it Accepted is the bare kind byte, with it 33 bytes.
  EXPECT_EQ(accepted_frame(proof).size(), 33u);
  EXPECT_EQ(rejected_frame(), Bytes{0x05});
  EXPECT_EQ(access_request_frame("PC"), (Bytes{0x06, 'P', 'C'}));
  EXPECT_EQ(access_request_frame(""), Bytes{0x06});
}

// Every length rule of the handshake at its boundary, in one table.
TEST(HandshakeFrames, LengthBoundaries) {
  Proof p{};
  // The same value as the default fill of frame_of, so the proof bytes match in the AuthProof and
  // Accepted rows and the length alone decides.
  p.fill(0xAB);
  struct Case {
    const char* what;
    Bytes frame;
    bool accepted;
  } cases[] = {
      {"Hello 32", frame_of(0x01, 32), false},
      {"Hello 33", frame_of(0x01, 33), true},
      {"Hello 40", frame_of(0x01, 40), true},
      {"HelloKey 32", frame_of(0x07, 32), false},
      {"HelloKey 33", frame_of(0x07, 33), true},
      {"HelloReply 48", frame_of(0x02, 48), false},
      {"HelloReply 49", frame_of(0x02, 49), true},
      {"HelloReply 60", frame_of(0x02, 60), true},
      {"AuthProof 32", frame_of(0x03, 32), false},
      {"AuthProof 33", frame_of(0x03, 33), true},
      {"AuthProof 34", frame_of(0x03, 34), false},
      {"Accepted 1 with proof required", frame_of(0x04, 1), false},
      {"Accepted 33", frame_of(0x04, 33), true},
      {"Accepted 34", frame_of(0x04, 34), false},
  };
  // Hello and HelloReply take longer frames and ignore the tail, which leaves room for added
  // fields. AuthProof and Accepted must be exactly 33 bytes, so 34 fails although the first 32
  // proof bytes match.
  for (const auto& c : cases) {
    bool ok = false;
    // Reading the kind directly needs a frame of at least one byte, which holds for each row of
    // the table. A new row with another kind would leave ok false.
    switch (c.frame[0]) {
      case 0x01: ok = parse_hello(c.frame).has_value(); break;
      case 0x07: ok = parse_hello_key(c.frame).has_value(); break;
      case 0x02: ok = parse_hello_reply(c.frame).has_value(); break;
      case 0x03: ok = auth_proof_matches(c.frame, p); break;
      case 0x04: ok = accepted_proof_matches(c.frame, p); break;
    }
    EXPECT_EQ(ok, c.accepted) << c.what;
  }
}

TEST(HandshakeFrames, ReadersTakeTheBytesRightAfterTheKind) {
  Bytes hello = frame_of(0x01, 40, 0);
  // Each byte holds its own index, so an offset error shows in the value: the commitment covers
  // indexes 1 to 32, and bytes 33 to 39 are tail.
  for (int i = 1; i < 40; ++i) hello[i] = static_cast<std::uint8_t>(i);
  auto commitment = parse_hello(hello);
  ASSERT_TRUE(commitment);
  EXPECT_EQ((*commitment)[0], 1);
  EXPECT_EQ((*commitment)[31], 32);

  Key32 key{};
  // The key runs from 100 to 131 and the salt from 200 to 215. The ranges do not overlap, so bytes
  // taken from the wrong field cannot compare equal.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(100 + i);
  Salt salt{};
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::uint8_t>(200 + i);
  Bytes reply = hello_reply_frame(key, salt);
  // Adds 11 bytes of 0xEE behind the 49 real ones; none of them may reach the key or the salt.
  reply.resize(60, 0xEE);
  auto parsed = parse_hello_reply(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host_public_key, key);
  EXPECT_EQ(parsed->salt, salt);
}

TEST(HandshakeFrames, ProofMustMatchInEveryByte) {
  Proof p{};
  for (int i = 0; i < 32; ++i) p[i] = static_cast<std::uint8_t>(i);
  Bytes frame = auth_proof_frame(p);
  EXPECT_TRUE(auth_proof_matches(frame, p));
  // With 33 bytes the step of 31 visits indexes 1 and 32, the first and last proof byte, so a
  // comparison that starts late or stops early is caught.
  for (std::size_t i = 1; i < frame.size(); i += 31) {
    Bytes bad = frame;
    // Flips one bit, the smallest possible difference.
    bad[i] ^= 1;
    EXPECT_FALSE(auth_proof_matches(bad, p)) << i;
  }
  EXPECT_FALSE(frame_kind_of(Bytes{}).has_value());
  EXPECT_EQ(frame_kind_of(frame), 0x03);
}

TEST(RequestName, Cleaning) {
  const std::string a47(47, 'a'), b48(48, 'b');
  struct Case {
    std::string raw;
    // The limit is 48 characters, not bytes: 47 letters and two euro signs become 47 letters and
    // one euro sign, which is 50 bytes. Controls go first, then the cut, then the trim, so 47
    // letters, a blank and "b" are cut to 48 and trimmed to 47. If nothing is left, the fallback
    // name is shown.
    std::string shown;
  } cases[] = {
      {std::string(60, 'x'), std::string(48, 'x')},
      {"\x01\x02 \t \x7f", "Unbekanntes Geraet"},
      {"", "Unbekanntes Geraet"},
      {"Lap\ntop", "Laptop"},
      {"  Büro-PC  ", "Büro-PC"},
      {"A\xC3\x28", "A\xEF\xBF\xBD("},                        // invalid UTF-8 → U+FFFD
      {"\xC2\x85name\xC2\x9F", "name"},                       // C1 controls dropped
      {"\xC2\xA0 x \xE3\x80\x80", "x"},                       // Unicode blanks trimmed
      {a47 + "\xE2\x82\xAC\xE2\x82\xAC", a47 + "\xE2\x82\xAC"},
      {"\x01" + b48 + 'c', b48},  // dropped controls do not count
      {a47 + " b", a47},           // cut, then trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(clean_request_name(as_bytes(c.raw)), c.shown) << c.raw;
}

TEST(PasswordList, ReadingRules) {
  struct Case {
    const char* what;
    // Input that is not a UTF-8 JSON array gives an empty list instead of an error. The limit of
    // ten applies to array positions, not to usable entries: in the row with skipped entries the
    // first seven positions yield nothing, positions 8 to 10 yield "", "9" and "10", and position
    // 11 is past the limit.
    std::string text;
    // Labels lose control characters and are cut to 40 characters: "ab" and 50 times "c" keep 38
    // of the "c". Passwords stay as they are, blanks and the empty string included, because a
    // changed password would no longer match.
    std::vector<std::pair<std::string, std::string>> expected;  // (label, pw)
  } cases[] = {
      {"plain", R"([{"label":"a","pw":"x"},{"label":"b","pw":"y"}])", {{"a", "x"}, {"b", "y"}}},
      {"one BOM", "\xEF\xBB\xBF[{\"pw\":\"x\"}]", {{"", "x"}}},
      {"several BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF[{\"pw\":\"x\"}]", {{"", "x"}}},
      {"object instead of array", R"({"label":"a","pw":"x"})", {}},
      {"invalid json", "[{", {}},
      {"not UTF-8", "[{\"pw\":\"\xFF\"}]", {}},
      {"empty file", "", {}},
      {"skipped entries still count",
       R"([1,{"label":"no pw"},{"pw":5},"s",null,[],{},{"pw":""},{"pw":"9"},{"pw":"10"},{"pw":"11"}])",
       {{"", ""}, {"", "9"}, {"", "10"}}},
      {"label cleaned", "[{\"label\":\"a\\u0001b\\u0085" + std::string(50, 'c') + "\",\"pw\":\"p\"}]",
       {{"ab" + std::string(38, 'c'), "p"}}},
      {"label not a string", R"([{"label":3,"pw":"p"}])", {{"", "p"}}},
      {"pw untouched", R"([{"pw":"  spaced  "}])", {{"", "  spaced  "}}},
  };
  for (const auto& c : cases) {
    auto list = parse_password_list(c.text);
    // Stops on a wrong count, as the loop below indexes both lists with the same i.
    ASSERT_EQ(list.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].label, c.expected[i].first) << c.what;
      EXPECT_EQ(list[i].password, c.expected[i].second) << c.what;
    }
  }
}

TEST(PasswordList, OnlyTheFirstTenOfTwelve) {
  std::string text = "[";
  // Builds p0 to p11 with a comma before each entry but the first.
  for (int i = 0; i < 12; ++i) text += (i ? "," : "") + std::string(R"({"pw":"p)") + std::to_string(i) + "\"}";
  text += "]";
  auto list = parse_password_list(text);
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().password, "p0");
  EXPECT_EQ(list.back().password, "p9");
}

}  // namespace
}  // namespace qx
