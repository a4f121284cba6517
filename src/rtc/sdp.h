// SDP offer/answer as WebRTC peers speak it: BUNDLE, rtcp-mux, mid, setup, sha-256
// fingerprint, ice-ufrag/pwd, candidates, ssrc lines, rtpmap/fmtp/rtcp-fb.
#ifndef QX_RTC_SDP_H
#define QX_RTC_SDP_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "rtc/rtc_types.h"

namespace qx::rtc {

enum class MediaKind { Audio, Video, Other };

struct Codec {
  int pt = 0;
  std::string name;  // encoding name as in rtpmap: "opus", "H264"
  int clock = 0;
  int channels = 0;  // 0: not given
  std::string fmtp;
  std::vector<std::string> rtcp_fb;
  bool operator==(const Codec&) const = default;
};

struct Candidate {
  std::string foundation = "1";
  int component = 1;
  std::string transport = "udp";
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string type = "host";
  bool operator==(const Candidate&) const = default;
};

struct MediaSection {
  MediaKind kind = MediaKind::Audio;
  std::string kind_text = "audio";  // the m-line's media word as received
  std::uint16_t port = 9;           // 0: rejected
  std::string protocol = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> formats;  // the m-line's format list as received
  std::string mid;
  std::string direction = "sendrecv";
  bool rtcp_mux = false;
  std::vector<Codec> codecs;
  std::vector<std::uint32_t> ssrcs;
  std::string cname;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint_algorithm, fingerprint;  // "sha-256", "AB:CD:..."
  std::string setup;                               // actpass, active, passive
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
};

struct SessionDescription {
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 2;
  bool ice_lite = false;
  std::vector<std::string> bundle;  // mids of the BUNDLE group
  std::vector<MediaSection> media;
};

// What a description may hold. A meeting offer has three lines per participant of a full room;
// browsers gather a handful of candidates. Larger texts or more media lines are refused, a
// section's candidates beyond the bound are left out.
inline constexpr std::size_t SDP_TEXT_MAX = 512 * 1024;
inline constexpr std::size_t SDP_MEDIA_LINES_MAX = 512;
inline constexpr std::size_t SDP_CANDIDATES_MAX = 32;

// Reads an SDP text; session-level ICE, fingerprint and setup attributes are copied into each
// media section that has none of its own. Errors are German texts naming the line; two media
// lines with the same mid are refused.
Result<SessionDescription> parse_sdp(std::string_view text);

// Renders with CRLF line ends.
std::string render_sdp(const SessionDescription& sdp);

// "sha-256" fingerprint text of DER bytes: upper-case hex pairs joined by ':'.
std::string fingerprint_text(const std::vector<std::uint8_t>& digest);

// The value of `key` in an fmtp text ("a=1;b=2"), or nothing.
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key);

}  // namespace qx::rtc

#endif
