// Direct-path packets, candidate addresses and the reassembly of fragmented messages.
#include <gtest/gtest.h>

#include <numeric>

#include "core/p2p_packet.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = Reassembler::Clock;

// Checks the address text parser, the codec for probes and fragments, and the reassembly of
// fragments into messages. The reassembly tests go through Feed, which encodes a piece of a real
// message, decodes it again and hands it to the Reassembler with a made-up arrival time. Feed
// collects finished messages and adds up reported losses, so a test reads the outcome from those
// two and from the partial counters. Ids are ordered modulo 2^32, and finishing a message discards
// older unfinished ones, which makes the order of the calls part of each case.
TEST(P2pAddr, ParseTable) {
  struct Row {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  // The refused rows fix the edges: a port above 65535, an empty port or one with trailing text, a
  // leading zero in an octet, IPv6 without brackets and IPv4 inside them.
  const Row rows[] = {
      {"203.0.113.7:40111", "203.0.113.7:40111"},
      {"10.0.0.5:0", "10.0.0.5:0"},  // parses; the caller drops port 0
      {"[::1]:5000", "[::1]:5000"},
      {"[2001:db8::7]:65535", "[2001:db8::7]:65535"},
      {"nonsense", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:80x", nullptr},
      {"1.2.3:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"::1:5000", nullptr},
      {"[::1]5000", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    auto a = parse_socket_addr(r.text);
    if (r.shown) {
      ASSERT_TRUE(a) << r.text;
      // Printing must give back the input exactly, including the brackets around IPv6.
      EXPECT_EQ(a->to_string(), r.shown);
    } else {
      EXPECT_FALSE(a) << r.text;
    }
  }
  EXPECT_EQ(socket_addr_list_text({*parse_socket_addr("203.0.113.7:40111"), *parse_socket_addr("192.168.1.20:40111")}),
            "[203.0.113.7:40111, 192.168.1.20:40111]");
  EXPECT_EQ(socket_addr_list_text({}), "[]");
}

TEST(P2pPacket, ProbeRoundTripAndShortValue) {
  auto probe = encode_probe(ProbeKind::Probe, 0x0102030405060708ull);
  // The kind comes first, 0 for a probe, then the value with its high byte first.
  const std::array<std::uint8_t, 9> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(probe, expected);

  // Only four value bytes: they are the high bytes, the rest counts as zeros.
  const Bytes short_probe = {0x00, 0xAA, 0xBB, 0xCC, 0xDD};
  auto p = decode_direct_packet(short_probe);
  ASSERT_TRUE(p);
  auto* view = std::get_if<ProbeView>(&*p);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, ProbeKind::Probe);
  EXPECT_EQ(view->value, 0xAABBCCDD00000000ull);
  // ... and a reply echoes it as a full 9-byte packet.
  auto reply = encode_probe(ProbeKind::ProbeReply, view->value);
  const std::array<std::uint8_t, 9> expected_reply = {1, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0};
  EXPECT_EQ(reply, expected_reply);

  // Longer than 8 value bytes: the first 8 count.
  const Bytes long_reply = {0x01, 0, 0, 0, 0, 0, 0, 0, 42, 0xFF};
  // 42 is the eighth value byte and so the lowest one. Had the trailing 0xFF been shifted in as
  // well, the result would be 0x2AFF.
  auto r = decode_direct_packet(long_reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ProbeView>(*r).value, 42u);
}

TEST(P2pPacket, RefusedPlaintexts) {
  EXPECT_FALSE(decode_direct_packet({}));
  const Bytes unknown = {0x03, 1, 2, 3};
  EXPECT_FALSE(decode_direct_packet(unknown));
  // A fragment header takes 9 bytes: kind, four of id, two of index and two of count. This packet
  // has 8.
  const Bytes short_fragment = {0x02, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_FALSE(decode_direct_packet(short_fragment));
}

Bytes message_of(std::size_t len) {
  Bytes m(len);
  // The byte values wrap after 255, and 1200 is no multiple of 256, so neighbouring pieces differ:
  // the first starts with 7, the second with 183, the third with 103. Swapped pieces therefore
  // show up in a comparison.
  std::iota(m.begin(), m.end(), std::uint8_t{7});
  return m;
}

TEST(P2pPacket, FragmentSizes) {
  EXPECT_EQ(fragment_count(0), 0u);
  EXPECT_EQ(fragment_count(1200), 1u);
  EXPECT_EQ(fragment_count(1201), 2u);
  EXPECT_EQ(fragment_count(4096ull * 1200), 4096u);
  // The count is rounded up but not capped at 4096; a count of 4097 is turned away later, by the
  // Reassembler.
  EXPECT_EQ(fragment_count(4096ull * 1200 + 1), 4097u);

  const Bytes m = message_of(1201);
  // The encoder takes the whole message and cuts out the piece for the index: bytes 0 to 1199
  // here, and the single byte 1200 for index 1.
  Bytes f0 = encode_fragment(0x01020304, 0, 2, m);
  Bytes f1 = encode_fragment(0x01020304, 1, 2, m);
  ASSERT_EQ(f0.size(), 9u + 1200);
  ASSERT_EQ(f1.size(), 9u + 1);
  const Bytes header = {0x02, 1, 2, 3, 4, 0, 1, 0, 2};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), f1.begin()));
  EXPECT_EQ(f1.back(), m.back());
  auto v = decode_direct_packet(f1);
  ASSERT_TRUE(v);
  // This refers into v, so v has to outlive it.
  auto& frag = std::get<FragmentView>(*v);
  EXPECT_EQ(frag.id, 0x01020304u);
  EXPECT_EQ(frag.index, 1);
  EXPECT_EQ(frag.count, 2);
  EXPECT_EQ(frag.piece.size(), 1u);
}

TEST(P2pPacket, IdOrderWrapsModulo32) {
  EXPECT_TRUE(id_not_older(5, 5));
  EXPECT_TRUE(id_not_older(6, 5));
  EXPECT_FALSE(id_not_older(4, 5));
  EXPECT_TRUE(id_not_older(0, 0xFFFFFFFE));
  EXPECT_FALSE(id_not_older(0xFFFFFFFF, 0));
  // The order depends on the distance a - b modulo 2^32. A distance of 2^31 - 2 still counts as
  // not older, one more does not. Going from 0xFFFFFFFE to 0 is a distance of just 2.
  EXPECT_TRUE(id_not_older(0x7FFFFFFE, 0));
  EXPECT_FALSE(id_not_older(0x7FFFFFFF, 0));
}

// Drives a Reassembler with whole fragments made from real messages.
struct Feed {
  Reassembler r;
  // Arrival times are offsets from this one instant, so expiry can be tested to the millisecond
  // without sleeping.
  Clock::time_point t0 = Clock::now();
  std::vector<Bytes> completed;
  int losses = 0;

  explicit Feed(ReassemblyLimits limits = {}) : r(limits) {}

  void frag(std::uint32_t id, std::uint16_t index, std::uint16_t count, const Bytes& msg,
            std::chrono::milliseconds at = 0ms) {
    Bytes wire = encode_fragment(id, index, count, msg);
    raw(wire, at);
  }
  void raw(const Bytes& wire, std::chrono::milliseconds at = 0ms) {
    auto v = decode_direct_packet(wire);
    // A fatal assertion leaves only this helper, not the calling test, and GoogleTest allows it
    // only in functions that return void.
    ASSERT_TRUE(v);
    auto out = r.on_fragment(std::get<FragmentView>(*v), t0 + at);
    // A fragment can report a loss in two places, and both count. One report may cover several
    // dropped messages.
    losses += out.loss_before + out.loss_after;
    if (out.complete) completed.push_back(std::move(*out.complete));
  }
  // Sends every piece of a message.
  void whole(std::uint32_t id, const Bytes& msg, std::chrono::milliseconds at = 0ms) {
    // An empty message has zero pieces, so nothing is sent for it. The count must fit 16 bits.
    auto n = static_cast<std::uint16_t>(fragment_count(msg.size()));
    for (std::uint16_t i = 0; i < n; ++i) frag(id, i, n, msg, at);
  }
};

TEST(P2pReassembly, OutOfOrderAndRepeatedPiecesCompleteOnce) {
  Feed f;
  const Bytes m = message_of(3 * 1200 + 17);
  f.frag(9, 3, 4, m);
  f.frag(9, 1, 4, m);
  f.frag(9, 1, 4, m);  // repeated: stored once
  // Four fragments have now arrived but only three different ones. Counting the repeat would
  // finish the message with piece 2 missing.
  f.frag(9, 0, 4, m);
  EXPECT_TRUE(f.completed.empty());
  f.frag(9, 2, 4, m);
  ASSERT_EQ(f.completed.size(), 1u);
  EXPECT_EQ(f.completed[0], m);
  EXPECT_EQ(f.losses, 0);
  EXPECT_EQ(f.r.partial_messages(), 0u);
  EXPECT_EQ(f.r.partial_bytes(), 0u);
}

TEST(P2pReassembly, MalformedFragmentsCreateNothing) {
  const Bytes m = message_of(2400);
  struct Row {
    const char* name;
    Bytes wire;
  };
  Bytes index_eq_count = encode_fragment(1, 2, 2, m);
  Bytes count_4097 = encode_fragment(1, 0, 4097, m);
  Bytes count_zero = encode_fragment(1, 0, 0, m);
  // The encoder does not check whether index, count and message fit together, which is what lets
  // these rows be built with it.
  Bytes short_middle = encode_fragment(1, 0, 2, message_of(1000));  // not the last, not 1200
  Bytes empty_last = encode_fragment(1, 0, 1, {});
  Bytes oversized_last = encode_fragment(1, 0, 1, m);
  oversized_last.push_back(0);  // 1201 bytes in one piece
  const Row rows[] = {{"index equals count", index_eq_count}, {"count 4097", count_4097},
                      {"count 0", count_zero},               {"short middle piece", short_middle},
                      {"empty last piece", empty_last},      {"last piece over 1200", oversized_last}};
  for (const auto& row : rows) {
    Feed f;
    // raw() asserts that the packet decodes, so these fragments pass the packet decoder and it is
    // on_fragment that refuses them.
    f.raw(row.wire);
    EXPECT_EQ(f.r.partial_messages(), 0u) << row.name;
    EXPECT_TRUE(f.completed.empty()) << row.name;
  }
}

TEST(P2pReassembly, CountDisagreeingWithFirstFragmentIsIgnored) {
  Feed f;
  const Bytes m = message_of(3600);
  f.frag(4, 0, 3, m);
  f.frag(4, 1, 2, message_of(2400));  // claims 2 pieces: refused, entry keeps 3
  f.frag(4, 1, 3, m);
  // Had the entry taken over the count of 2, pieces 0 and 1 would already have finished it.
  EXPECT_TRUE(f.completed.empty());
  f.frag(4, 2, 3, m);
  ASSERT_EQ(f.completed.size(), 1u);
  EXPECT_EQ(f.completed[0], m);
}

TEST(P2pReassembly, NewerCompletionDropsOlderPartialsWithOneLoss) {
  Feed f;
  const Bytes m = message_of(2400);
  f.frag(7, 0, 2, m);
  f.frag(6, 0, 2, m);
  f.whole(8, m);
  EXPECT_EQ(f.completed.size(), 1u);
  // Two partial messages, 7 and 6, are dropped, but one completion reports them as a single loss.
  EXPECT_EQ(f.losses, 1);
  EXPECT_EQ(f.r.partial_messages(), 0u);
  EXPECT_EQ(f.r.newest_complete_id(), 8u);
}

TEST(P2pReassembly, WrapAroundCountsZeroAsNewer) {
  Feed f;
  const Bytes m = message_of(2400);
  f.whole(0xFFFFFFFE, m);
  f.frag(0xFFFFFFFF, 0, 2, m);
  // A plain comparison would call 0 older than 0xFFFFFFFE and drop this message. The one loss is
  // the unfinished 0xFFFFFFFF.
  f.whole(0, m);
  EXPECT_EQ(f.completed.size(), 2u);
  EXPECT_EQ(f.losses, 1);
  EXPECT_EQ(f.r.newest_complete_id(), 0u);
  EXPECT_EQ(f.r.partial_messages(), 0u);
}

TEST(P2pReassembly, LateCompletionIsDroppedAsLoss) {
  Feed f;
  const Bytes m = message_of(1300);
  f.frag(5, 0, 2, m);
  f.whole(6, m);  // drops partial 5 (one loss)
  ASSERT_EQ(f.completed.size(), 1u);
  // Message 4 arrives whole afterwards: it never reaches the handler.
  f.whole(4, m);
  EXPECT_EQ(f.completed.size(), 1u);
  EXPECT_EQ(f.losses, 2);
  EXPECT_EQ(f.r.newest_complete_id(), 6u);
}

TEST(P2pReassembly, FirstCompletedMessageIsTakenWhateverItsId) {
  Feed f;
  // Measured from 0 this id is more than 2^31 ahead and would count as older, so the newest id
  // must not be consulted before a first completion.
  f.whole(0x90000000u, message_of(10));
  EXPECT_EQ(f.completed.size(), 1u);
  EXPECT_EQ(f.losses, 0);
}

TEST(P2pReassembly, StaleAfter400ms) {
  Feed f;
  const Bytes m = message_of(2400);
  f.frag(1, 0, 2, m, 0ms);
  EXPECT_FALSE(f.r.drop_stale(f.t0 + 399ms));
  // The limit is inclusive: an entry expires at exactly 400 ms. The direct call bypasses Feed, so
  // it does not add to losses.
  EXPECT_TRUE(f.r.drop_stale(f.t0 + 400ms));
  EXPECT_EQ(f.r.partial_messages(), 0u);
  // A later piece starts a new entry that cannot complete with what went before.
  f.frag(1, 1, 2, m, 500ms);
  EXPECT_TRUE(f.completed.empty());
  // Expiry also runs after each incomplete fragment.
  f.frag(2, 0, 2, m, 900ms);
  EXPECT_EQ(f.losses, 1);
  // At 900 ms the entry begun at 500 ms is exactly 400 ms old and goes, which leaves message 2.
  EXPECT_EQ(f.r.partial_messages(), 1u);
}

TEST(P2pReassembly, PartialBytesAreCappedByDroppingTheOldest) {
  // Room for about two partial messages of three pieces each.
  Feed f(ReassemblyLimits{400ms, 2 * (2 * 1200 + 64 + 3 * sizeof(Bytes)) + 100});
  const Bytes m = message_of(3600);
  f.frag(1, 0, 3, m, 0ms);
  f.frag(1, 1, 3, m, 0ms);
  f.frag(2, 0, 3, m, 1ms);
  f.frag(2, 1, 3, m, 1ms);
  // Two messages with two pieces each leave about 100 bytes of the budget, less than one more
  // 1200-byte piece.
  EXPECT_EQ(f.losses, 0);
  f.frag(3, 0, 3, m, 2ms);  // no room: message 1, the oldest, goes
  EXPECT_EQ(f.losses, 1);
  EXPECT_EQ(f.r.partial_messages(), 2u);
  EXPECT_LE(f.r.partial_bytes(), 2 * (2 * 1200 + 64 + 3 * sizeof(Bytes)) + 100);
  f.frag(2, 2, 3, m, 3ms);
  // Message 2 kept its two pieces when message 1 was dropped, so its last piece is enough to
  // finish it.
  ASSERT_EQ(f.completed.size(), 1u);
  EXPECT_EQ(f.completed[0], m);
}

}  // namespace
}  // namespace qx
