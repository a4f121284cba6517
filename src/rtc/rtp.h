// RTP packets and the RTCP messages the stack speaks: sender and receiver reports, generic NACK,
// picture loss indication. Parsing checks every length against the received bytes.
#ifndef QX_RTC_RTP_H
#define QX_RTC_RTP_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/rtc_types.h"

namespace qx::rtc {

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};

struct RtpPacket {
  RtpHeader header;
  std::span<const std::uint8_t> payload;  // into the parsed buffer, padding removed
};

// Nothing when the bytes are no valid RTP version 2 packet.
std::optional<RtpPacket> parse_rtp(std::span<const std::uint8_t> data);
Bytes build_rtp(const RtpHeader& h, std::span<const std::uint8_t> payload);

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
  std::vector<ReportBlock> blocks;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> blocks;
};

struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;
};

struct Pli {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
};

// Full intra request (RFC 5104): one entry for one media source.
struct Fir {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint8_t sequence = 0;
};

struct RtcpPackets {
  std::vector<SenderReport> sender_reports;
  std::vector<ReceiverReport> receiver_reports;
  std::vector<Nack> nacks;
  std::vector<Pli> plis;  // FIR is read as a PLI too
};

// A compound RTCP packet; parts of unknown types are skipped. Nothing when a length is wrong.
std::optional<RtcpPackets> parse_rtcp(std::span<const std::uint8_t> data);

void append_sender_report(Bytes& out, const SenderReport& sr);
void append_receiver_report(Bytes& out, const ReceiverReport& rr);
void append_nack(Bytes& out, const Nack& nack);
void append_pli(Bytes& out, const Pli& pli);
void append_fir(Bytes& out, const Fir& fir);
// SDES with one CNAME item.
void append_sdes(Bytes& out, std::uint32_t ssrc, std::string_view cname);

// RFC 7983 sorting of a datagram by its first byte.
enum class DatagramKind { Stun, Dtls, Rtp, Rtcp, Unknown };
DatagramKind classify_datagram(std::span<const std::uint8_t> data);

// Sequence numbers compared across the wrap.
inline bool seq_newer(std::uint16_t a, std::uint16_t b) {
  return a != b && static_cast<std::uint16_t>(a - b) < 0x8000;
}

}  // namespace qx::rtc

#endif
