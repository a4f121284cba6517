// Sealed frames: layout, strict counters of the relay link, the 64-frame window of the
// direct path, and refused frames leaving the cipher untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core/crypto.h"
#include "wire_test_util.h"

namespace qx {
namespace {

// Seals frames with one cipher and opens them with its peer, checking the bytes produced, the
// replay rules and the receive state after a refusal. The two ends of a pair share one key and
// swap the sender ids, so what one end seals the other accepts. Counters are assigned at sealing
// and judged at opening, so the replay tests seal a run first and then present its frames in a
// chosen order. The relay receiver is observed through its last accepted counter, the direct-path
// receiver through a highest counter and a bit mask. Opening a frame changes that state, so the
// order of open calls matters.
Key32 test_key(std::uint8_t fill) {
  Key32 k{};
  k.fill(fill);
  return k;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A host-side and a viewer-side relay cipher under one key.
struct RelayPair {
  // The first id is stamped into sealed frames, the second is the one demanded of incoming frames.
  // The viewer line must therefore pass them the other way round.
  FrameCipher host = FrameCipher::create(test_key(0x42), HOST_SENDER_ID, VIEWER_SENDER_ID).value();
  FrameCipher viewer = FrameCipher::create(test_key(0x42), VIEWER_SENDER_ID, HOST_SENDER_ID).value();
};

struct UdpPair {
  std::unique_ptr<UdpFrameCipher> host = UdpFrameCipher::create(test_key(0x17), HOST_SENDER_ID, VIEWER_SENDER_ID).value();
  std::unique_ptr<UdpFrameCipher> viewer =
      UdpFrameCipher::create(test_key(0x17), VIEWER_SENDER_ID, HOST_SENDER_ID).value();
};

std::uint64_t counter_of(const Bytes& frame) {
  std::uint64_t c = 0;
  // The counter is big-endian in bytes 5 to 12, so the frame needs at least 13 bytes. Final bytes
  // 01 2C, with zeros before them, give 300.
  for (int i = 5; i < 13; ++i) c = (c << 8) | frame[static_cast<std::size_t>(i)];
  return c;
}

// Frames sealed by `sender` with counters 1..n; element i carries counter i + 1.
template <class Cipher>
std::vector<Bytes> sealed_run(Cipher& sender, std::size_t n) {
  std::vector<Bytes> frames;
  // The text repeats the counter, so a test can tell which frame was opened. The numbers match
  // only if the sender has sealed nothing before.
  for (std::size_t i = 0; i < n; ++i) frames.push_back(seal_frame(sender, text_bytes("frame " + std::to_string(i + 1))));
  return frames;
}

TEST(SealedFrame, LayoutAndFirstCounter) {
  RelayPair p;
  // 15, 16 and 17 straddle a 16-byte block; the size must still grow by exactly 29, without
  // padding.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    Bytes plain(len, 0xAB);
    Bytes frame = seal_frame(p.host, plain);
    // The 29 bytes are one kind byte, one sender id, three zeros, eight counter bytes and a
    // 16-byte tag. Ciphertext starts at offset 13.
    ASSERT_EQ(frame.size(), plain.size() + 29);
    EXPECT_EQ(frame[0], 0x10);
    EXPECT_EQ(frame[1], HOST_SENDER_ID);
    EXPECT_EQ(frame[2] | frame[3] | frame[4], 0);
    // Read after sealing, send_counter() is the counter of the frame just sealed, not the next
    // one.
    EXPECT_EQ(counter_of(frame), p.host.send_counter());
    auto opened = open_frame(p.viewer, frame);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
  FrameCipher fresh = FrameCipher::create(test_key(1), VIEWER_SENDER_ID, HOST_SENDER_ID).value();
  EXPECT_EQ(counter_of(seal_frame(fresh, text_bytes("x"))), 1u);

  auto udp = UdpFrameCipher::create(test_key(1), HOST_SENDER_ID, VIEWER_SENDER_ID).value();
  Bytes f = seal_frame(*udp, text_bytes("probe"));
  EXPECT_EQ(counter_of(f), 1u);
  EXPECT_EQ(f[1], HOST_SENDER_ID);
  EXPECT_EQ(f.size(), 5u + 29u);
}

TEST(SealedFrame, RelayCiphersAgreeBothWays) {
  RelayPair p;
  for (int round = 0; round < 3; ++round) {
    // Both directions use the same key and the same counter in a given round. The sender id in the
    // frame header is what keeps their nonces apart.
    auto to_viewer = open_frame(p.viewer, seal_frame(p.host, text_bytes("an den Betrachter")));
    auto to_host = open_frame(p.host, seal_frame(p.viewer, text_bytes("an den Host")));
    ASSERT_TRUE(to_viewer && to_host);
    EXPECT_EQ(*to_viewer, text_bytes("an den Betrachter"));
    EXPECT_EQ(*to_host, text_bytes("an den Host"));
  }
}

TEST(SealedFrame, RelayCounterMustRise) {
  // Steps in order: counter presented, expected verdict.
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {1, true}, {2, true}, {5, true},   // gaps are allowed
      {5, false}, {4, false}, {1, false},  // repeats and older ones are not
      {7, true}, {6, false}, {8, true},
  };
  RelayPair p;
  // All eight frames are sealed up front, so a step can present any of them, including one that
  // was refused or skipped earlier.
  auto frames = sealed_run(p.host, 8);
  for (const Step& s : steps) {
    auto opened = open_frame(p.viewer, frames[s.counter - 1]);
    EXPECT_EQ(opened.has_value(), s.accepted) << "counter " << s.counter;
    if (opened) {
      EXPECT_EQ(*opened, text_bytes("frame " + std::to_string(s.counter)));
    }
  }
  EXPECT_EQ(p.viewer.last_accepted(), 8u);
}

TEST(SealedFrame, WindowedReplayRules) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t highest;
    // Bit i stands for counter highest - i, so bit 0 is the highest accepted counter itself and
    // bit 63 the oldest one still tracked.
    std::uint64_t mask;
  };
  // In the first scenario, 100, 99 and 40 set bits 0, 1 and 60. 36 lies 64 behind and is refused.
  // 101 then shifts everything up by one, which leaves bits 0, 1, 2 and 61. The last two rows sit
  // on the edge of the shift: C++ leaves shifting a 64-bit value by 64 undefined, so a jump of 64
  // needs its own branch.
  const Scenario scenarios[] = {
      {"after 100", {{100, true}, {99, true}, {99, false}, {40, true}, {36, false}, {101, true}, {100, false}},
       101, (1ull << 0) | (1ull << 1) | (1ull << 2) | (1ull << 61)},
      {"jump of 64 or more clears the window",
       {{10, true}, {80, true}, {17, true}, {17, false}, {16, false}, {10, false}},
       80, (1ull << 0) | (1ull << 63)},
      {"reordered arrival",
       {{3, true}, {1, true}, {2, true}, {1, false}, {2, false}, {3, false}, {4, true}},
       4, 0xF},
      {"shift of exactly 63 keeps the old highest", {{1, true}, {64, true}, {1, false}}, 64, (1ull << 0) | (1ull << 63)},
      {"shift of exactly 64 drops it", {{1, true}, {65, true}, {1, false}}, 65, 1},
  };
  for (const Scenario& sc : scenarios) {
    UdpPair p;
    // The run must reach the largest counter in the table, 101, because steps index it with
    // counter - 1.
    auto frames = sealed_run(*p.host, 110);
    for (const Step& s : sc.steps) {
      auto opened = open_frame_windowed(*p.viewer, frames[s.counter - 1]);
      EXPECT_EQ(opened.has_value(), s.accepted) << sc.name << ": counter " << s.counter;
      if (opened) {
        EXPECT_EQ(*opened, text_bytes("frame " + std::to_string(s.counter)));
      }
    }
    ReplayWindow w = p.viewer->replay_state();
    EXPECT_EQ(w.highest, sc.highest) << sc.name;
    EXPECT_EQ(w.mask, sc.mask) << sc.name;
  }
}

// Rebuilds a frame with another counter and a valid-looking rest: used to present counter 0,
// which no cipher ever seals.
Bytes with_counter(Bytes frame, std::uint64_t c) {
  // Writes the high byte first, the inverse of counter_of. The frame is a by-value copy, so the
  // caller can still open the genuine one.
  for (int i = 0; i < 8; ++i) frame[static_cast<std::size_t>(5 + i)] = static_cast<std::uint8_t>(c >> (56 - 8 * i));
  return frame;
}

TEST(SealedFrame, CounterZeroAndShortFramesAreRefused) {
  RelayPair p;
  UdpPair u;
  Bytes relay = seal_frame(p.host, text_bytes("abc"));
  Bytes udp = seal_frame(*u.host, text_bytes("abc"));
  EXPECT_FALSE(open_frame(p.viewer, with_counter(relay, 0)));
  EXPECT_FALSE(open_frame_windowed(*u.viewer, with_counter(udp, 0)));
  // Every cut of a valid frame, down to nothing.
  Bytes empty_plain = seal_frame(p.host, {});
  ASSERT_EQ(empty_plain.size(), 29u);
  // The frame has 3 + 29 = 32 bytes. Cuts below 29 cannot hold header and tag; cuts of 29 to 31
  // can, and are refused because their last 16 bytes are not the right tag.
  for (std::size_t n = 0; n < relay.size(); ++n) {
    Bytes cut(relay.begin(), relay.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(open_frame(p.viewer, cut)) << n;
    Bytes cut_udp(udp.begin(), udp.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(open_frame_windowed(*u.viewer, cut_udp)) << n;
  }
  // Counters start at 1, so 0 means nothing has been accepted yet.
  EXPECT_EQ(p.viewer.last_accepted(), 0u);
  // This frame has counter 1 and the empty one counter 2, so opening them the other way round
  // would make this one a refused older frame.
  EXPECT_TRUE(open_frame(p.viewer, relay));
  EXPECT_TRUE(open_frame(p.viewer, empty_plain)) << "29 bytes: an empty message";
  EXPECT_TRUE(open_frame_windowed(*u.viewer, udp));
}

TEST(SealedFrame, OwnFramesAndWrongKeysAreRefused) {
  RelayPair p;
  Bytes mine = seal_frame(p.host, text_bytes("echo"));
  EXPECT_FALSE(open_frame(p.host, mine)) << "host expects sender id 2";
  FrameCipher stranger = FrameCipher::create(test_key(0x43), VIEWER_SENDER_ID, HOST_SENDER_ID).value();
  EXPECT_FALSE(open_frame(stranger, mine));
  // The same bytes open at the proper receiver, which shows that the two refusals came from the id
  // and the key and not from a bad frame.
  EXPECT_TRUE(open_frame(p.viewer, mine));

  UdpPair u;
  Bytes probe = seal_frame(*u.viewer, text_bytes("probe"));
  EXPECT_FALSE(open_frame_windowed(*u.viewer, probe)) << "viewer expects sender id 1";
  EXPECT_TRUE(open_frame_windowed(*u.host, probe));
}

TEST(SealedFrame, TamperedFrameChangesNothing) {
  struct Tamper {
    const char* what;
    std::size_t offset_from_start;  // SIZE_MAX: count from the end
    // Used only when offset_from_start is SIZE_MAX. For the 36-byte frame 2, 17 from the end is
    // byte 19, the last of the ciphertext, and 16 from the end is byte 20, the first of the tag.
    std::size_t offset_from_end;
  };
  const Tamper tampers[] = {
      {"kind byte", 0, 0},          {"sender id", 1, 0},       {"zero byte of nonce", 3, 0},
      {"counter byte", 12, 0},      {"first ciphertext byte", 13, 0},
      {"last ciphertext byte", SIZE_MAX, 17}, {"first tag byte", SIZE_MAX, 16},
      {"last tag byte", SIZE_MAX, 1},
  };
  for (const Tamper& t : tampers) {
    RelayPair p;
    UdpPair u;
    auto relay_frames = sealed_run(p.host, 3);
    auto udp_frames = sealed_run(*u.host, 3);
    ASSERT_TRUE(open_frame(p.viewer, relay_frames[0]));
    ASSERT_TRUE(open_frame_windowed(*u.viewer, udp_frames[0]));
    // Opening 1 and 3 leaves a gap at 2, so the window has highest 3 and mask 101 in binary, and
    // frame 2 is still acceptable.
    ASSERT_TRUE(open_frame_windowed(*u.viewer, udp_frames[2]));
    const std::uint64_t last = p.viewer.last_accepted();
    const ReplayWindow window = u.viewer->replay_state();

    auto flip = [&](Bytes f) {
      std::size_t i = t.offset_from_start == SIZE_MAX ? f.size() - t.offset_from_end : t.offset_from_start;
      // At offset 12 this turns counter 2 into 3. On the relay link 3 is above the last accepted
      // 1, so only authentication can refuse it; storing it too early would lock out the genuine
      // frame 2.
      f[i] ^= 0x01;
      return f;
    };
    EXPECT_FALSE(open_frame(p.viewer, flip(relay_frames[1]))) << t.what;
    EXPECT_EQ(p.viewer.last_accepted(), last) << t.what;
    EXPECT_FALSE(open_frame_windowed(*u.viewer, flip(udp_frames[1]))) << t.what;
    ReplayWindow after = u.viewer->replay_state();
    EXPECT_EQ(after.highest, window.highest) << t.what;
    EXPECT_EQ(after.mask, window.mask) << t.what;

    // The genuine frames with those counters still open.
    EXPECT_TRUE(open_frame(p.viewer, relay_frames[1])) << t.what;
    EXPECT_TRUE(open_frame_windowed(*u.viewer, udp_frames[1])) << t.what;
  }
}

TEST(SealedFrame, DirectPathSealersRunConcurrentlyWithUniqueCounters) {
  UdpPair u;
  constexpr int THREADS = 4, EACH = 200;
  std::vector<std::vector<Bytes>> out(THREADS);
  {
    // The jthread destructors join when this scope closes. The results must not be read before
    // that.
    std::vector<std::jthread> sealers;
    for (int t = 0; t < THREADS; ++t)
      sealers.emplace_back([&, t] {
        // The host cipher is shared on purpose, while each thread appends only to its own inner
        // vector, so the cipher is the only object under contention.
        for (int i = 0; i < EACH; ++i) out[static_cast<std::size_t>(t)].push_back(seal_frame(*u.host, text_bytes("x")));
      });
  }
  std::vector<Bytes> all;
  for (auto& v : out) all.insert(all.end(), v.begin(), v.end());
  // Frames taken thread by thread can lie far more than 64 counters apart, and the window would
  // refuse the older ones. Sorting puts them back in sealing order.
  std::sort(all.begin(), all.end(), [](const Bytes& a, const Bytes& b) { return counter_of(a) < counter_of(b); });
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(counter_of(all[i]), i + 1) << "counters must be 1..n without repeats";
    ASSERT_TRUE(open_frame_windowed(*u.viewer, all[i])) << i;
  }
  EXPECT_EQ(u.host->send_counter(), std::uint64_t{THREADS * EACH});
}

TEST(SealedFrame, SeedsForTheFuzzer) {
  // The fuzz target opens with the viewer side of this pair.
  RelayPair p;
  const char* plains[] = {"", "x", "Ping", "ein etwas laengerer Klartext fuer den Fuzzer"};
  int n = 0;
  for (const char* s : plains) {
    Bytes frame = seal_frame(p.host, text_bytes(s));
    // A seed is written only after it has opened, so a stored frame is known to get past
    // authentication.
    ASSERT_TRUE(open_frame(p.viewer, frame));
    test::write_seed("open_frame", "frame" + std::to_string(n++), frame);
  }
}

}  // namespace
}  // namespace qx
