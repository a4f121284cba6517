// Session message codec: a sample of every kind, the limits, the refusals, and truncated input.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/session_msg.h"
#include "wire_test_util.h"

namespace qx {
namespace {

using test::unhex;

// Encodes and decodes session messages and compares the results with the original values, with
// exact bytes and with hand-made input. One list of samples serves both the round trip and the
// truncation test, so a row added there is covered by both. Small helpers build raw input piece by
// piece for the decoder's refusals. The two sides treat limits differently: the encoder shortens
// what is too long and the decoder refuses it, so encoded output must still decode after
// shortening. The last test checks the replacement of invalid UTF-8 on its own.
Bytes filled(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  // Stepping by 7 runs through all 256 byte values before repeating, so a shifted or shortened
  // copy does not compare equal. With seed 1 it begins 1, 8, 15.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

std::vector<MonitorEntry> monitors(std::size_t n) {
  std::vector<MonitorEntry> out;
  // Name and width depend on the index alone, so monitors(32) equals the first 32 entries of
  // monitors(40). The encoder cap test relies on that.
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({"Monitor " + std::to_string(i), static_cast<std::uint32_t>(1920 + i), 1080, i == 0});
  return out;
}

// One named message per row; every row must survive encode and decode unchanged.
struct Sample {
  // Appears in failure messages and also names the seed written for the fuzzer, so names should
  // stay unique.
  std::string name;
  SessionMsg message;
};

std::vector<Sample> samples() {
  using namespace msg;
  // A new message kind needs a row here, or the kind count in the round trip test fails. The
  // smallest 32-bit integer is written as a subtraction because 2147483648 does not fit an int.
  // One file name is split into two literals because the letter b after \xBC would be read as
  // another hex digit.
  std::vector<Sample> s = {
      {"ScreenSize", ScreenSize{2560, 1440}},
      {"JpegFrame", JpegFrame{800, 600, filled(300)}},
      {"JpegFrameEmpty", JpegFrame{0, 0, {}}},
      {"H264Frame", H264Frame{1920, 1080, true, filled(1000)}},
      {"AllowH264", AllowH264{true}},
      {"DeltaTiles", DeltaTiles{1920, 1080, {Tile{filled(50), 0, 0, 64, 64}, Tile{{}, 64, 128, 64, 32}}}},
      {"DeltaTilesNone", DeltaTiles{640, 480, {}}},
      {"CursorPos", CursorPos{17, 4000000000u, true}},
      {"PointerAbs", PointerAbs{5000, 2500}},
      {"PointerRel", PointerRel{-3, 2147483647}},
      {"PointerButton", PointerButton{4, true}},
      {"WheelScroll", WheelScroll{-2147483647 - 1}},
      {"KeyEvent", KeyEvent{0x1F600, false, true}},
      {"VirtualKeyEvent", VirtualKeyEvent{144, true, false}},
      {"SpecialAction", SpecialAction{6}},
      {"ClipboardText", ClipboardText{"Hallo \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"}},
      {"ClipboardEmpty", ClipboardText{""}},
      {"SetMode", SetMode{1}},
      {"MonitorList", MonitorList{1, monitors(3)}},
      {"SelectMonitor", SelectMonitor{2}},
      {"ResolutionRequest", ResolutionRequest{1280, 720}},
      {"ResolutionList", ResolutionList{{{1920, 1080}, {1280, 720}, {800, 600}}}},
      {"FileOffer", FileOffer{7, 1ull << 40, "Bericht \xC3\xBC" "ber.pdf"}},
      {"FileChunk", FileChunk{7, 524288, filled(4096)}},
      {"FileEnd", FileEnd{7, false, "abgebrochen"}},
      {"FileAck", FileAck{7, 0xFFFFFFFFFFFFFFFFull}},
      {"P2pCandidates", P2pCandidates{0x0102030405060708ull, {"192.168.1.5:40000", "[::1]:5000"}}},
      {"Reserved61", Reserved61{true, 0xDEADBEEF}},
      {"AudioPacket", AudioPacket{99, filled(243)}},
      {"KeyFrameRequest", KeyFrameRequest{}},
      {"Ping", Ping{1234567890123ull}},
      {"Pong", Pong{1234567890123ull}},
      // Limit edges: exactly at each limit.
      {"H264AtLimit", H264Frame{16, 16, false, filled(H264_MAX_UNIT)}},
      {"DeltaTilesAtLimit", DeltaTiles{1, 1, std::vector<Tile>(DELTA_MAX_TILES, Tile{{0xFF, 0xD8}, 1, 2, 3, 4})}},
      {"ClipboardAtLimit", ClipboardText{std::string(CLIPBOARD_MAX, 'a')}},
      {"MonitorsAtLimit", MonitorList{31, monitors(MONITORS_MAX)}},
      {"MonitorNameAtLimit", MonitorList{0, {{std::string(NAME_MAX_BYTES, 'n'), 1, 1, true}}}},
      {"ResolutionsAtLimit", ResolutionList{std::vector<std::pair<std::uint32_t, std::uint32_t>>(RESOLUTIONS_MAX, {3, 4})}},
      {"FileNameAtLimit", FileOffer{1, 2, std::string(NAME_MAX_BYTES, 'f')}},
      {"ChunkAtLimit", FileChunk{1, 2, filled(FILE_CHUNK_MAX)}},
      {"ReasonAtLimit", FileEnd{1, true, std::string(NAME_MAX_BYTES, 'r')}},
      {"CandidatesAtLimit", P2pCandidates{5, std::vector<std::string>(CANDIDATES_MAX, std::string(CANDIDATE_MAX_BYTES, '1'))}},
      {"AudioAtLimit", AudioPacket{1, filled(AUDIO_PACKET_MAX)}},
  };
  return s;
}

TEST(SessionMsgCodec, EveryKindRoundTrips) {
  std::set<std::size_t> kinds;
  std::set<std::uint8_t> tags;
  for (const Sample& s : samples()) {
    Bytes wire = encode_session_msg(s.message);
    ASSERT_FALSE(wire.empty()) << s.name;
    // The first byte on the wire is the tag, and the decoder has nothing else to tell the kinds
    // apart.
    EXPECT_EQ(wire[0], session_msg_tag(s.message)) << s.name;
    auto back = decode_session_msg(wire);
    ASSERT_TRUE(back) << s.name;
    EXPECT_TRUE(*back == s.message) << s.name;
    kinds.insert(s.message.index());
    tags.insert(wire[0]);
    // Keeps the samples that fill the large limits out of the fuzzer's seeds.
    if (wire.size() <= 8192) test::write_seed("session_msg", s.name, wire);
  }
  // The set holds variant indices, so it reaches the number of alternatives only if each one has
  // at least one sample. The tag set below it then reaches the same size only if no two kinds
  // share a tag.
  EXPECT_EQ(kinds.size(), std::variant_size_v<SessionMsg>) << "a kind has no sample";
  EXPECT_EQ(tags.size(), std::variant_size_v<SessionMsg>) << "two kinds share a tag";
}

TEST(SessionMsgCodec, EveryCutOfAValidEncodingIsRefused) {
  // Each cut lives in a buffer of exactly its length, so the sanitizer build catches any read
  // past the end. No kind has optional trailing fields, so every strict prefix is refused.
  for (const Sample& s : samples()) {
    Bytes wire = encode_session_msg(s.message);
    // Copying every prefix costs time with the square of the size: 70000 bytes would mean 70000
    // copies of 35000 bytes on average. The delta sample at its limit, with 4096 tiles of 22
    // bytes, is already above this bound.
    if (wire.size() > 70000) {
      // The large limit samples: the cuts around the fixed fields and near the end only.
      for (std::size_t n = 0; n < 64; ++n)
        EXPECT_FALSE(decode_session_msg(std::span(wire.data(), n))) << s.name << " cut to " << n;
      for (std::size_t n = wire.size() - 64; n < wire.size(); ++n)
        EXPECT_FALSE(decode_session_msg(std::span(wire.data(), n))) << s.name << " cut to " << n;
      continue;
    }
    for (std::size_t n = 0; n < wire.size(); ++n) {
      Bytes cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(decode_session_msg(cut)) << s.name << " cut to " << n;
    }
  }
}

TEST(SessionMsgCodec, FixedSizeKindsEncodeToTheirLength) {
  using namespace msg;
  // One tag byte plus the fixed fields: CursorPos is 1 + 4 + 4 + 1 = 10, FileAck 1 + 4 + 8 = 13
  // and KeyEvent 1 + 4 + 1 + 1 = 7.
  const std::pair<SessionMsg, std::size_t> cases[] = {
      {ScreenSize{}, 9}, {PointerAbs{}, 9}, {PointerRel{}, 9}, {ResolutionRequest{}, 9}, {Ping{}, 9},
      {Pong{}, 9},       {CursorPos{}, 10}, {FileAck{}, 13},   {KeyEvent{}, 7},           {Reserved61{}, 6},
      {WheelScroll{}, 5}, {VirtualKeyEvent{}, 5}, {PointerButton{}, 3}, {AllowH264{}, 2}, {SpecialAction{}, 2},
      {SetMode{}, 2},    {SelectMonitor{}, 2}, {KeyFrameRequest{}, 1},
  };
  for (const auto& [m, len] : cases) EXPECT_EQ(encode_session_msg(m).size(), len) << "tag " << int(session_msg_tag(m));
}

TEST(SessionMsgCodec, ExactBytes) {
  // Integers are little-endian here: 5000 is 0x1388 and becomes 88 13 00 00. The frame counter and
  // the direct-path packets use the opposite order.
  EXPECT_EQ(encode_session_msg(msg::PointerAbs{5000, 2500}), unhex("30 88130000 C4090000"));
  EXPECT_EQ(encode_session_msg(msg::KeyEvent{65, false, true}), unhex("33 41000000 00 01"));
  // Negative values travel as two's complement, so -1 is four FF bytes.
  EXPECT_EQ(encode_session_msg(msg::PointerRel{-1, 2}), unhex("34 FFFFFFFF 02000000"));
  EXPECT_EQ(encode_session_msg(msg::VirtualKeyEvent{0x1234, true, false}), unhex("35 3412 01 00"));
  // Lists start with a 32-bit count, and a string carries its own 32-bit byte length in front.
  EXPECT_EQ(encode_session_msg(msg::MonitorList{2, {{"A", 3, 4, true}}}),
            unhex("24 02 01000000 01000000 41 03000000 04000000 01"));
  EXPECT_EQ(encode_session_msg(msg::P2pCandidates{1, {"ab"}}),
            unhex("60 0100000000000000 01000000 02000000 6162"));
  // On the wire a tile is its four numbers, then the data length, then the data, although the
  // initializer names the data first.
  EXPECT_EQ(encode_session_msg(msg::DeltaTiles{1, 2, {Tile{{0xEE}, 3, 4, 5, 6}}}),
            unhex("22 01000000 02000000 01000000 03000000 04000000 05000000 06000000 01000000 EE"));
  EXPECT_EQ(encode_session_msg(msg::FileEnd{9, true, "x"}), unhex("52 09000000 01 01000000 78"));
}

// Decoding of hand-made bytes: nothing means the invalid result.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::optional<SessionMsg> expected;
};

Bytes cat(std::initializer_list<Bytes> parts) {
  // The parts are joined without any separators or lengths, so a caller must spell out each count
  // itself and can make it disagree with the data.
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The casts keep the low byte of each shift: 0x0201 becomes 01 02 00 00.
Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

Bytes monitor_entry(std::size_t name_len) {
  // A valid entry takes 13 bytes plus the name. The closing 0 is its flag.
  return cat({le32(static_cast<std::uint32_t>(name_len)), Bytes(name_len, 'm'), le32(640), le32(480), {0}});
}

TEST(SessionMsgCodec, DecoderVerdicts) {
  using namespace msg;
  // Rows meant to hit a limit mostly bring all the data they announce, so that the limit and not a
  // shortage causes the refusal. Counts near 2^32 test the bounds arithmetic: in 32 bits, 5 +
  // 0xFFFFFFFF wraps to 4 and would seem to fit. Extra bytes after a complete ScreenSize are
  // ignored. In C3 28 the first byte lacks its continuation and is replaced, while 28 stays as a
  // bracket.
  std::vector<DecodeCase> cases = {
      {"empty input", {}, std::nullopt},
      {"KeyFrameRequest alone", {0x62}, KeyFrameRequest{}},
      {"ScreenSize tag alone", {0x20}, std::nullopt},
      {"unknown tag 0x27", cat({{0x27}, Bytes(20, 0)}), std::nullopt},
      {"unknown tag 0x42", cat({{0x42}, Bytes(20, 0)}), std::nullopt},
      {"unknown tag 0x00", Bytes(20, 0), std::nullopt},
      {"unknown tag 0xFF", Bytes(20, 0xFF), std::nullopt},
      {"ScreenSize with trailing bytes", unhex("20 01000000 02000000 AABBCC"), ScreenSize{1, 2}},
      {"PointerButton any non-zero is pressed", unhex("31 07 02"), PointerButton{7, true}},
      {"bools read as non-zero", unhex("23 01000000 02000000 80"), CursorPos{1, 2, true}},
      {"invalid UTF-8 replaced", unhex("37 02000000 C328"), ClipboardText{"\xEF\xBF\xBD("}},
      {"clipboard count over limit", cat({{0x37}, le32(CLIPBOARD_MAX + 1), Bytes(CLIPBOARD_MAX + 1, 'a')}), std::nullopt},
      {"clipboard count past the end", cat({{0x37}, le32(5), Bytes(4, 'a')}), std::nullopt},
      {"clipboard count near 2^32", cat({{0x37}, le32(0xFFFFFFFF), Bytes(8, 'a')}), std::nullopt},
      {"jpeg count near 2^32", cat({{0x21}, le32(1), le32(1), le32(0xFFFFFFFF), Bytes(8, 0)}), std::nullopt},
      {"jpeg count past the end", cat({{0x21}, le32(1), le32(1), le32(3), Bytes(2, 0)}), std::nullopt},
      {"h264 count over limit", cat({{0x25}, le32(1), le32(1), {1}, le32(H264_MAX_UNIT + 1), Bytes(16, 0)}), std::nullopt},
      {"monitor count 33 with 33 entries", [] {
         Bytes b = cat({{0x24, 0}, le32(33)});
         // All 33 entries are well formed, so only their number can be the reason for refusal.
         for (int i = 0; i < 33; ++i) b = cat({b, monitor_entry(1)});
         return b;
       }(), std::nullopt},
      {"monitor name over 512", cat({{0x24, 0}, le32(1), monitor_entry(NAME_MAX_BYTES + 1)}), std::nullopt},
      {"monitor entry cut", [] {
         Bytes b = cat({{0x24, 0}, le32(2), monitor_entry(3), monitor_entry(3)});
         // Takes away the flag of the second entry; everything before it is complete.
         b.pop_back();
         return b;
       }(), std::nullopt},
      {"resolution count over 64", cat({{0x3B}, le32(65), Bytes(65 * 8, 1)}), std::nullopt},
      {"resolution list short", cat({{0x3B}, le32(2), Bytes(15, 1)}), std::nullopt},
      {"resolution count near 2^32", cat({{0x3B}, le32(0xFFFFFFFF), Bytes(64, 1)}), std::nullopt},
      {"file name over 512", cat({{0x50}, le32(1), Bytes(8, 0), le32(513), Bytes(513, 'a')}), std::nullopt},
      {"file chunk over 512 KiB", cat({{0x51}, le32(1), Bytes(8, 0), le32(FILE_CHUNK_MAX + 1), Bytes(FILE_CHUNK_MAX + 1, 0)}), std::nullopt},
      {"file end reason over 512", cat({{0x52}, le32(1), {1}, le32(513), Bytes(513, 'a')}), std::nullopt},
      {"candidates count 9", [] {
         Bytes b = cat({{0x60}, Bytes(8, 0), le32(9)});
         // Nine one-byte candidates are each far below the length limit, which leaves the count as
         // the only fault.
         for (int i = 0; i < 9; ++i) b = cat({b, le32(1), {'x'}});
         return b;
       }(), std::nullopt},
      {"candidate over 64 bytes", cat({{0x60}, Bytes(8, 0), le32(1), le32(65), Bytes(65, '1')}), std::nullopt},
      {"audio over 4096", cat({{0x70}, le32(1), le32(4097), Bytes(4097, 0)}), std::nullopt},
      {"tile count over 4096", cat({{0x22}, le32(1), le32(1), le32(4097)}), std::nullopt},
      {"tile count near 2^32 with nothing behind", cat({{0x22}, le32(1), le32(1), le32(0xFFFFFFFF)}), std::nullopt},
      {"last tile one byte short", [] {
         Bytes tile = cat({le32(0), le32(0), le32(8), le32(8), le32(3), {1, 2, 3}});
         Bytes b = cat({{0x22}, le32(16), le32(8), le32(2), tile, tile});
         // The second tile still announces three bytes but only two remain. The intact first tile
         // must not lead to a partial result.
         b.pop_back();
         return b;
       }(), std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    auto got = decode_session_msg(c.bytes);
    // Must be fatal: with differing verdicts, the comparison below could read an empty expected
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_TRUE(*got == *c.expected) << c.name;
    }
  }
}

TEST(SessionMsgCodec, H264UnitAtAndOverTheLimit) {
  Bytes at = cat({{0x25}, le32(640), le32(360), {1}, le32(H264_MAX_UNIT)});
  // The header already states the length, so exactly that many bytes have to follow it.
  at.resize(at.size() + H264_MAX_UNIT, 0x42);
  auto ok = decode_session_msg(at);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<msg::H264Frame>(*ok).data.size(), H264_MAX_UNIT);

  Bytes over = cat({{0x25}, le32(640), le32(360), {1}, le32(H264_MAX_UNIT + 1)});
  // The announced bytes are really there, so only the limit can refuse this unit.
  over.resize(over.size() + H264_MAX_UNIT + 1, 0x42);
  EXPECT_FALSE(decode_session_msg(over));
}

TEST(SessionMsgCodec, EncoderCaps) {
  using namespace msg;
  {
    // The encoder shortens the text without reporting it, and the result has to be acceptable to
    // the decoder.
    auto back = decode_session_msg(encode_session_msg(ClipboardText{std::string(300000, 'z')}));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<ClipboardText>(*back).text, std::string(CLIPBOARD_MAX, 'z'));
  }
  {
    Bytes wire = encode_session_msg(MonitorList{0, monitors(40)});
    // The count follows the tag and the index byte. It must be the shortened 32, since a count of
    // 40 would make the decoder refuse the message.
    EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 6), le32(32));
    auto back = decode_session_msg(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<MonitorList>(*back).monitors, monitors(32));
  }
  {
    // A name cut inside a two-byte character arrives with U+FFFD in its place.
    std::string name = std::string(NAME_MAX_BYTES - 1, 'a') + "\xC3\xA4" + "tail";
    auto back = decode_session_msg(encode_session_msg(MonitorList{0, {{name, 1, 2, false}}}));
    ASSERT_TRUE(back);
    // The limit applies to bytes on the wire. The cut leaves 511 letters and a lone C3, which
    // decodes to three bytes, so the resulting name has 514 bytes and is longer than the limit.
    EXPECT_EQ(std::get<MonitorList>(*back).monitors[0].name, std::string(NAME_MAX_BYTES - 1, 'a') + "\xEF\xBF\xBD");
  }
  struct Cut {
    const char* name;
    SessionMsg in;
    SessionMsg out;
  };
  // Six more than the 64 that are kept.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes(70, {1, 2});
  // The candidates row exceeds two limits at once: ten strings of 70 bytes become eight of 64.
  // Other fields, such as ids and offsets, must come through unchanged.
  const Cut cuts[] = {
      {"resolutions", ResolutionList{sizes}, ResolutionList{{sizes.begin(), sizes.begin() + 64}}},
      {"file name", FileOffer{1, 2, std::string(600, 'n')}, FileOffer{1, 2, std::string(512, 'n')}},
      {"file chunk", FileChunk{1, 2, Bytes(FILE_CHUNK_MAX + 10, 5)}, FileChunk{1, 2, Bytes(FILE_CHUNK_MAX, 5)}},
      {"file end reason", FileEnd{1, false, std::string(513, 'r')}, FileEnd{1, false, std::string(512, 'r')}},
      {"candidates", P2pCandidates{3, std::vector<std::string>(10, std::string(70, 'c'))},
       P2pCandidates{3, std::vector<std::string>(8, std::string(64, 'c'))}},
      {"audio", AudioPacket{4, Bytes(5000, 9)}, AudioPacket{4, Bytes(4096, 9)}},
  };
  for (const Cut& c : cuts) {
    auto back = decode_session_msg(encode_session_msg(c.in));
    ASSERT_TRUE(back) << c.name;
    EXPECT_TRUE(*back == c.out) << c.name;
  }
}

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
  // U+FFFD in UTF-8, three bytes for each replacement.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    Bytes in;
    std::string out;
  };
  // A sequence broken off while still valid gives one replacement: F0 9F 98 lacks just its last
  // byte. If the second byte is already impossible, each byte is replaced separately: E0 needs A0
  // to BF next, ED allows at most 9F and F4 at most 8F, so the overlong, surrogate and too large
  // cases give three, three and four. The NUL row passes a length because a plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"ascii", {'a', 'b'}, "ab"},
      {"valid 2, 3 and 4 bytes", unhex("C3A4 E282AC F09F9880"), "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"bad continuation", unhex("C328"), R + "("},
      {"lone continuation", unhex("80 41"), R + "A"},
      {"overlong two-byte", unhex("C0AF"), R + R},
      {"overlong three-byte", unhex("E080AF"), R + R + R},
      {"surrogate", unhex("EDA080"), R + R + R},
      {"above U+10FFFF", unhex("F4908080"), R + R + R + R},
      {"truncated four-byte at end", unhex("F09F98"), R},
      {"truncated three-byte then ascii", unhex("E282 41"), R + "A"},
      {"invalid lead bytes", unhex("F5 FF FE"), R + R + R},
      {"nul kept", unhex("00 41"), std::string("\0A", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace qx
