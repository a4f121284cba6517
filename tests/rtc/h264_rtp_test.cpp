// H.264 packetisation: access units survive the trip through RTP payloads at the size edges.
#include <gtest/gtest.h>

#include "rtc/h264_rtp.h"

namespace qx::rtc {
namespace {

// Builds a unit of `size` bytes, header included; size 0 still yields the header. The filler stays
// within 3 to 202, so no start code can appear inside a unit and split it.
Bytes nal(std::size_t size, std::uint8_t header) {
  Bytes n = {header};
  for (std::size_t i = 1; i < size; ++i) n.push_back(static_cast<std::uint8_t>((i % 200) + 3));
  return n;
}

Bytes annexb(const std::vector<Bytes>& nals, bool three_byte_codes = false) {
  Bytes out;
  for (const auto& n : nals) {
    if (!three_byte_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// `frame` and `fu_open` carry over from payload to payload, because a fragmented unit is only
// complete after its last one. `fu_open` still true at the end would mean a fragment run was never
// closed.
Bytes round_trip(const Bytes& au, std::vector<Bytes>* packets_out = nullptr) {
  auto packets = packetize_h264(au, 1200);
  Bytes frame;
  bool fu_open = false;
  for (const auto& p : packets) {
    EXPECT_LE(p.size(), 1200u);
    EXPECT_TRUE(depacketize_h264(p, frame, fu_open));
  }
  EXPECT_FALSE(fu_open);
  if (packets_out) *packets_out = packets;
  return frame;
}

TEST(H264Rtp, RoundTripsAtTheSizeEdges) {
  // A fragment spends two of its 1200 bytes on headers and the unit's own header byte is not
  // repeated, so 1 + 2 * 1198 fills two exactly. An aggregate costs one byte plus a two-byte
  // length per unit: 1 + 2 + 1185 + 2 + 10 = 1200. The 5000-byte unit needs five fragments, which
  // with its two small neighbours makes seven packets.
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t packets;
    std::uint8_t first_type;  // type of the first payload
  } cases[] = {
      {"one byte unit", {1}, 1, 5},
      {"exactly the payload size", {1200}, 1, 5},
      {"one over: FU-A in two", {1201}, 2, 28},
      {"two full fragments", {1 + 2 * 1198}, 2, 28},
      {"one byte into a third fragment", {2 + 2 * 1198}, 3, 28},
      {"small units aggregated", {10, 4, 20}, 1, 24},
      {"aggregate filled to the byte", {1200 - 1 - 2 - 2 - 10, 10}, 1, 24},
      {"aggregate one byte over", {1200 - 1 - 2 - 2 - 10 + 1, 10}, 2, 5},
      {"small, big, small", {8, 5000, 8}, 7, 5},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> nals;
    for (auto s : c.sizes) nals.push_back(nal(s, 0x65));
    const Bytes au = annexb(nals);
    std::vector<Bytes> packets;
    EXPECT_EQ(round_trip(au, &packets), au) << c.name;
    EXPECT_EQ(packets.size(), c.packets) << c.name;
    if (!packets.empty()) {
      // The low five bits hold the type; the mask drops the importance bits.
      EXPECT_EQ(packets[0][0] & 0x1F, c.first_type) << c.name;
    }
  }
}

TEST(H264Rtp, ThreeByteStartCodesComeBackAsFourByteOnes) {
  const std::vector<Bytes> nals = {nal(30, 0x67), nal(3000, 0x65)};
  EXPECT_EQ(round_trip(annexb(nals, true)), annexb(nals, false));
}

TEST(H264Rtp, FuHeaderKeepsTypeAndImportance) {
  auto packets = packetize_h264(annexb({nal(3000, 0x65)}), 1200);
  // The 2999 bytes after the header split into 1198, 1198 and 603.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0][0], 0x60 | 28);
  // 0x80 marks the first fragment and 0x40 the last; the middle one carries the bare type.
  EXPECT_EQ(packets[0][1], 0x80 | 5);
  EXPECT_EQ(packets[1][1], 5);
  EXPECT_EQ(packets[2][1], 0x40 | 5);
}

TEST(H264Rtp, BrokenPayloadsAreRefused) {
  struct Case {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"empty", {}},
      {"FU-A continuation without start", {0x7C, 0x05, 1, 2, 3}},
      {"FU-A too short", {0x7C, 0x85}},
      {"STAP-A length past the end", {0x78, 0x00, 0x09, 0x65, 1}},
      {"STAP-A zero length", {0x78, 0x00, 0x00}},
      {"STAP-B not supported", {0x79, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    Bytes frame;
    // Fresh state for each case: the continuation is refused only because no fragment is open.
    bool fu_open = false;
    EXPECT_FALSE(depacketize_h264(c.payload, frame, fu_open)) << c.name;
  }
}

TEST(H264Rtp, FrameSizeIsCapped) {
  Bytes frame;
  bool fu_open = false;
  Bytes start = {0x7C, 0x85};
  start.resize(1200, 7);
  Bytes middle = {0x7C, 0x05};
  middle.resize(1200, 7);
  ASSERT_TRUE(depacketize_h264(start, frame, fu_open));
  bool refused = false;
  // Each middle fragment adds 1198 bytes but is counted as 1000, so the loop passes the cap before
  // it runs out.
  for (std::size_t i = 0; i < H264_MAX_FRAME / 1000 && !refused; ++i)
    refused = !depacketize_h264(middle, frame, fu_open);
  EXPECT_TRUE(refused);
  EXPECT_LE(frame.size(), H264_MAX_FRAME);
}

TEST(H264Rtp, KeyFrameDetection) {
  struct Case {
    Bytes frame;
    bool key;
  } cases[] = {
      {{0, 0, 1, 0x65, 0x88}, true},
      {{0, 0, 0, 1, 0x67, 0x42}, true},
      {{0, 0, 1, 0x41, 0x9A}, false},
      {{0, 0, 1, 0x65}, false},  // four bytes: never
      {{0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65, 1}, true},
      {{0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65}, false},  // start code too near the end to be scanned
  };
  // Types 5 and 7 count as key, even behind another unit, but only with a byte after the header.
  for (const auto& c : cases) EXPECT_EQ(is_key_frame(c.frame), c.key);
}

}  // namespace
}  // namespace qx::rtc
