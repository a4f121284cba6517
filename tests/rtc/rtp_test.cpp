// RTP and RTCP: the reports, NACK and PLI read back as written; broken lengths are refused.
#include <gtest/gtest.h>

#include "rtc/rtp.h"

namespace qx::rtc {
namespace {

// Sequence 65535 is the top of the 16-bit field, and the timestamp and SSRC use distinct bytes, so
// a truncated or swapped field shows.
TEST(Rtp, HeaderRoundTripAndPadding) {
  RtpHeader h{true, 102, 65535, 0xDEADBEEF, 0x01020304};
  const Bytes payload = {1, 2, 3};
  auto bytes = build_rtp(h, payload);
  auto p = parse_rtp(bytes);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, 102);
  EXPECT_EQ(p->header.sequence, 65535);
  EXPECT_EQ(p->header.timestamp, 0xDEADBEEF);
  EXPECT_EQ(p->header.ssrc, 0x01020304u);
  EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), payload);
  // Padding, one CSRC and a header extension.
  Bytes padded = {0xB1, 0x66, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9, 0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0, 7, 8, 0, 2};
  // 0xB1 sets version 2, padding, extension and one CSRC. The payload starts after 12 + 4 + 4 + 4
  // = 24 bytes, and the last byte, 2, strips two bytes of padding, leaving 7 and 8.
  auto q = parse_rtp(padded);
  ASSERT_TRUE(q);
  EXPECT_EQ(Bytes(q->payload.begin(), q->payload.end()), (Bytes{7, 8}));
  Bytes bad_pad = padded;
  // The padding count of 40 is more than the 28 bytes of the packet.
  bad_pad.back() = 40;
  EXPECT_FALSE(parse_rtp(bad_pad));
  Bytes bad_ext = padded;
  // Byte 19 is the low byte of the extension length in 32-bit words: 9 words need 36 bytes where 8
  // remain.
  bad_ext[19] = 9;
  EXPECT_FALSE(parse_rtp(bad_ext));
  EXPECT_FALSE(parse_rtp(Bytes(11, 0x80)));
}

TEST(Rtp, CompoundRtcpRoundTrip) {
  Bytes out;
  SenderReport sr{1, 0x0102030405060708ull, 90000, 10, 1000, {{7, 12, -3, 70000, 5, 6, 7}}};
  append_sender_report(out, sr);
  append_receiver_report(out, {2, {{8, 0, 100, 1, 2, 3, 4}}});
  append_sdes(out, 1, "abc");
  append_nack(out, {3, 4, {10, 11, 26, 27, 60000}});
  append_pli(out, {5, 6});
  auto p = parse_rtcp(out);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sender_reports.size(), 1u);
  EXPECT_EQ(p->sender_reports[0].ntp, sr.ntp);
  EXPECT_EQ(p->sender_reports[0].octets, 1000u);
  ASSERT_EQ(p->sender_reports[0].blocks.size(), 1u);
  // The loss count is a signed 24-bit field on the wire, so -3 needs sign extension when read.
  EXPECT_EQ(p->sender_reports[0].blocks[0].cumulative_lost, -3);
  EXPECT_EQ(p->sender_reports[0].blocks[0].highest_sequence, 70000u);
  ASSERT_EQ(p->receiver_reports.size(), 1u);
  EXPECT_EQ(p->receiver_reports[0].blocks[0].cumulative_lost, 100);
  ASSERT_EQ(p->nacks.size(), 1u);
  EXPECT_EQ(p->nacks[0].media_ssrc, 4u);
  // One NACK entry names a sequence number and a mask of the next 16: 10 covers 11 and 26, while
  // 27 and 60000 need entries of their own.
  EXPECT_EQ(p->nacks[0].lost, (std::vector<std::uint16_t>{10, 11, 26, 27, 60000}));
  ASSERT_EQ(p->plis.size(), 1u);
  EXPECT_EQ(p->plis[0].media_ssrc, 6u);
  Bytes cut = out;
  cut.pop_back();
  EXPECT_FALSE(parse_rtcp(cut));
  Bytes long_len = out;
  // Byte 3 is the low byte of the first packet's length, which now claims (200 + 1) * 4 = 804
  // bytes.
  long_len[3] = 200;
  EXPECT_FALSE(parse_rtcp(long_len));
}

TEST(Rtp, DatagramsAreSortedByTheirFirstByte) {
  EXPECT_EQ(classify_datagram(Bytes{22, 0xFE, 0xFD}), DatagramKind::Dtls);
  EXPECT_EQ(classify_datagram(Bytes{0x80, 96, 0, 0}), DatagramKind::Rtp);
  // RTP and RTCP share the first byte 0x80 here, so the second one decides: 96 is media, 200 and
  // 206 are reports and feedback.
  EXPECT_EQ(classify_datagram(Bytes{0x80, 200, 0, 0}), DatagramKind::Rtcp);
  EXPECT_EQ(classify_datagram(Bytes{0x81, 206, 0, 0}), DatagramKind::Rtcp);
  EXPECT_EQ(classify_datagram(Bytes{0x00, 0x01, 0, 0}), DatagramKind::Unknown);  // no cookie
  EXPECT_EQ(classify_datagram(Bytes{}), DatagramKind::Unknown);
  EXPECT_EQ(classify_datagram(Bytes{70}), DatagramKind::Unknown);
}

}  // namespace
}  // namespace qx::rtc
