/*
 * Converts between network-order bytes and the RTP and RTCP structures, and sorts incoming
 * datagrams by their leading bytes. The parsers check lengths before the unchecked rd16 and rd32
 * helpers touch the data, and a parsed RTP payload is a view into the caller's buffer. Each append
 * function adds one RTCP part to the end of a buffer: begin_part writes a header with an empty
 * length, the body follows, and finish fills the length in. Calling several in turn on one buffer
 * yields a compound packet.
 */
#include "rtc/rtp.h"

#include <string_view>

#include "core/stun_message.h"

namespace qx::rtc {

namespace {

// No bounds check: the caller must have made sure that at + 1 lies inside b.
std::uint16_t rd16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t rd32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
void w16(Bytes& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void w32(Bytes& o, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
}
// Header of an RTCP part; the length is patched by finish().
std::size_t begin_part(Bytes& o, std::uint8_t count, std::uint8_t type) {
  // An offset instead of a pointer, because later push_back calls may move the buffer.
  const std::size_t start = o.size();
  // Version 2 takes the top two bits and the count has five, so 32 would be written as 0; callers
  // must stay at 31 or below.
  o.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
  o.push_back(type);
  w16(o, 0);
  return start;
}
void finish(Bytes& o, std::size_t start) {
  // The length field counts 32-bit words minus one: a 12-byte part gives 12 / 4 - 1 = 2. The part
  // must already be a multiple of four bytes, since a remainder would be cut off here.
  const std::size_t words = (o.size() - start) / 4 - 1;
  o[start + 2] = static_cast<std::uint8_t>(words >> 8);
  o[start + 3] = static_cast<std::uint8_t>(words);
}
void write_block(Bytes& o, const ReportBlock& b) {
  w32(o, b.ssrc);
  // Negative totals are legal and travel as 24-bit two's complement: -1 becomes 0xFFFFFF.
  const std::uint32_t lost = static_cast<std::uint32_t>(b.cumulative_lost) & 0xFFFFFF;
  w32(o, (std::uint32_t{b.fraction_lost} << 24) | lost);
  w32(o, b.highest_sequence);
  w32(o, b.jitter);
  w32(o, b.last_sr);
  w32(o, b.delay_since_last_sr);
}
ReportBlock read_block(std::span<const std::uint8_t> b, std::size_t at) {
  ReportBlock r;
  r.ssrc = rd32(b, at);
  r.fraction_lost = b[at + 4];
  std::uint32_t lost = rd32(b, at + 4) & 0xFFFFFF;
  // Sign extension from 24 to 32 bits: 0xFFFFFF becomes 0xFFFFFFFF, which reads back as -1.
  if (lost & 0x800000) lost |= 0xFF000000;
  r.cumulative_lost = static_cast<std::int32_t>(lost);
  r.highest_sequence = rd32(b, at + 8);
  r.jitter = rd32(b, at + 12);
  r.last_sr = rd32(b, at + 16);
  r.delay_since_last_sr = rd32(b, at + 20);
  return r;
}

}  // namespace

std::optional<RtpPacket> parse_rtp(std::span<const std::uint8_t> d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  const bool padding = d[0] & 0x20;
  const bool extension = d[0] & 0x10;
  const std::size_t csrcs = d[0] & 0x0F;
  RtpPacket p;
  p.header.marker = d[1] & 0x80;
  p.header.payload_type = d[1] & 0x7F;
  p.header.sequence = rd16(d, 2);
  p.header.timestamp = rd32(d, 4);
  p.header.ssrc = rd32(d, 8);
  std::size_t at = 12 + 4 * csrcs;
  if (at > d.size()) return std::nullopt;
  if (extension) {
    if (d.size() - at < 4) return std::nullopt;
    // The extension length counts the words after its own four-byte header: a value of 2 skips 4 +
    // 8 = 12 bytes.
    const std::size_t ext = 4 + 4 * std::size_t{rd16(d, at + 2)};
    if (ext > d.size() - at) return std::nullopt;
    at += ext;
  }
  std::size_t end = d.size();
  if (padding) {
    const std::size_t pad = d.back();
    // The last byte counts the padding including itself, so zero is impossible, and the padding
    // may not reach back into the header.
    if (pad == 0 || pad > end - at) return std::nullopt;
    end -= pad;
  }
  p.payload = d.subspan(at, end - at);
  return p;
}

Bytes build_rtp(const RtpHeader& h, std::span<const std::uint8_t> payload) {
  Bytes o;
  o.reserve(12 + payload.size() + 16);
  o.push_back(0x80);
  o.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
  w16(o, h.sequence);
  w32(o, h.timestamp);
  w32(o, h.ssrc);
  o.insert(o.end(), payload.begin(), payload.end());
  return o;
}

std::optional<RtcpPackets> parse_rtcp(std::span<const std::uint8_t> d) {
  RtcpPackets out;
  std::size_t at = 0;
  if (d.size() < 4) return std::nullopt;
  while (at < d.size()) {
    if (d.size() - at < 4 || (d[at] >> 6) != 2) return std::nullopt;
    const std::uint8_t count = d[at] & 0x1F;
    const std::uint8_t type = d[at + 1];
    // Even a length field of 0 gives 4 bytes, so the loop moves forward on each pass.
    const std::size_t len = 4 * (std::size_t{rd16(d, at + 2)} + 1);
    if (len > d.size() - at) return std::nullopt;
    auto part = d.subspan(at, len);
    if (type == 200 && part.size() >= 28) {
      SenderReport sr;
      sr.ssrc = rd32(part, 4);
      sr.ntp = (std::uint64_t{rd32(part, 8)} << 32) | rd32(part, 12);
      sr.rtp_time = rd32(part, 16);
      sr.packets = rd32(part, 20);
      sr.octets = rd32(part, 24);
      // The count comes from the sender; the second condition stops at the blocks that really fit
      // into the part.
      for (std::size_t i = 0; i < count && 28 + 24 * (i + 1) <= part.size(); ++i)
        sr.blocks.push_back(read_block(part, 28 + 24 * i));
      out.sender_reports.push_back(std::move(sr));
    } else if (type == 201 && part.size() >= 8) {
      ReceiverReport rr;
      rr.ssrc = rd32(part, 4);
      for (std::size_t i = 0; i < count && 8 + 24 * (i + 1) <= part.size(); ++i)
        rr.blocks.push_back(read_block(part, 8 + 24 * i));
      out.receiver_reports.push_back(std::move(rr));
    } else if (type == 205 && count == 1 && part.size() >= 12) {
      Nack n;
      n.sender_ssrc = rd32(part, 4);
      n.media_ssrc = rd32(part, 8);
      for (std::size_t f = 12; f + 4 <= part.size(); f += 4) {
        const std::uint16_t pid = rd16(part, f);
        const std::uint16_t blp = rd16(part, f + 2);
        n.lost.push_back(pid);
        // Bit 0 stands for pid + 1 and bit 15 for pid + 16: pid 100 with mask 0x0005 gives 100,
        // 101 and 103. The cast lets the numbers wrap past 65535.
        for (int bit = 0; bit < 16; ++bit)
          if (blp & (1u << bit)) n.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
      }
      out.nacks.push_back(std::move(n));
    } else if (type == 206 && (count == 1 || count == 4) && part.size() >= 12) {
      Pli p;
      p.sender_ssrc = rd32(part, 4);
      // A PLI (count 1) names its target in the common header, a FIR (count 4) in its first entry
      // at offset 12. Further FIR entries are not read.
      p.media_ssrc = count == 1 ? rd32(part, 8) : (part.size() >= 16 ? rd32(part, 12) : 0);
      out.plis.push_back(p);
    }
    at += len;
  }
  return out;
}

void append_sender_report(Bytes& o, const SenderReport& sr) {
  const auto start = begin_part(o, static_cast<std::uint8_t>(sr.blocks.size()), 200);
  w32(o, sr.ssrc);
  w32(o, static_cast<std::uint32_t>(sr.ntp >> 32));
  w32(o, static_cast<std::uint32_t>(sr.ntp));
  w32(o, sr.rtp_time);
  w32(o, sr.packets);
  w32(o, sr.octets);
  for (const auto& b : sr.blocks) write_block(o, b);
  finish(o, start);
}

void append_receiver_report(Bytes& o, const ReceiverReport& rr) {
  const auto start = begin_part(o, static_cast<std::uint8_t>(rr.blocks.size()), 201);
  w32(o, rr.ssrc);
  for (const auto& b : rr.blocks) write_block(o, b);
  finish(o, start);
}

void append_nack(Bytes& o, const Nack& n) {
  const auto start = begin_part(o, 1, 205);
  w32(o, n.sender_ssrc);
  w32(o, n.media_ssrc);
  std::size_t i = 0;
  // Packs greedily: 100, 101, 103, 120 becomes the pairs (100, 0x0005) and (120, 0). A number
  // before pid wraps to a large difference and opens a new pair, so an ascending list packs best.
  while (i < n.lost.size()) {
    const std::uint16_t pid = n.lost[i++];
    std::uint16_t blp = 0;
    while (i < n.lost.size()) {
      const std::uint16_t diff = static_cast<std::uint16_t>(n.lost[i] - pid);
      if (diff == 0 || diff > 16) break;
      blp |= static_cast<std::uint16_t>(1u << (diff - 1));
      ++i;
    }
    w16(o, pid);
    w16(o, blp);
  }
  finish(o, start);
}

void append_pli(Bytes& o, const Pli& p) {
  const auto start = begin_part(o, 1, 206);
  w32(o, p.sender_ssrc);
  w32(o, p.media_ssrc);
  finish(o, start);
}

void append_fir(Bytes& o, const Fir& f) {
  const auto start = begin_part(o, 4, 206);
  w32(o, f.sender_ssrc);
  w32(o, 0);  // the media source field is unused in a FIR
  w32(o, f.media_ssrc);
  o.push_back(f.sequence);
  o.push_back(0);
  o.push_back(0);
  o.push_back(0);
  finish(o, start);
}

void append_sdes(Bytes& o, std::uint32_t ssrc, std::string_view cname) {
  const auto start = begin_part(o, 1, 202);
  w32(o, ssrc);
  o.push_back(1);
  o.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(cname.size(), 255)));
  o.insert(o.end(), cname.begin(), cname.begin() + std::min<std::size_t>(cname.size(), 255));
  // This zero ends the item list. The padding that follows is measured from the start of the
  // buffer, which fits because earlier parts are whole words too.
  o.push_back(0);
  while (o.size() % 4) o.push_back(0);
  finish(o, start);
}

DatagramKind classify_datagram(std::span<const std::uint8_t> d) {
  if (d.empty()) return DatagramKind::Unknown;
  const std::uint8_t b = d[0];
  if (b <= 3) return is_stun_datagram(d) ? DatagramKind::Stun : DatagramKind::Unknown;
  if (b >= 20 && b <= 63) return DatagramKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (d.size() < 2) return DatagramKind::Unknown;
    const std::uint8_t type = d[1];
    // RTCP has its type where RTP has the marker and payload type, so RTP with the marker set and
    // payload type 64 to 95 would be taken for RTCP; those numbers must not be used on a shared
    // port.
    return (type >= 192 && type <= 223) ? DatagramKind::Rtcp : DatagramKind::Rtp;
  }
  return DatagramKind::Unknown;
}

}  // namespace qx::rtc
