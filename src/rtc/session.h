// The WebRTC session, sans-IO: datagrams and time in; datagrams to send, events and the next
// deadline out. No socket, thread or clock inside.
//
//   Set-up:    RtcSession::create, add_local_candidate, add_media / remove_media + create_offer,
//              accept_answer, accept_offer
//   Running:   handle_input, handle_timeout, poll_output, write, request_keyframe, alive
//
// Within one bundle a payload type keeps the codec set-up it was first agreed with: lines
// added after a negotiation take the agreed set-ups only. A line is written to only once the
// negotiation that added it is complete. Removed lines go out with port 0 and are recycled,
// under a new media id, by the next line of their kind.
//   Codecs:    default_codecs, negotiated_codecs, codec_name
#ifndef QX_RTC_SESSION_H
#define QX_RTC_SESSION_H

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/rtc_types.h"
#include "rtc/sdp.h"
#include "rtc/srtp_session.h"

namespace qx::rtc {

struct RtcConfig {
  // The server role: ICE-lite, answers only.
  bool ice_lite = false;
};

struct Datagram {
  SocketAddr source;
  SocketAddr destination;
  std::span<const std::uint8_t> data;
};

struct Connected {};
struct IceStateChanged {
  IceState state;
};
struct MediaData {
  std::string mid;
  int payload_type = 0;
  Instant time{};
  std::uint32_t rtp_time = 0;
  Bytes payload;  // one Opus packet, or one H.264 access unit in Annex-B form
  bool keyframe = false;
};
struct KeyframeRequest {
  std::string mid;
};
using Event = std::variant<Connected, IceStateChanged, MediaData, KeyframeRequest>;

struct Timeout {
  Instant at;
};
using Output = std::variant<Transmit, Timeout, Event>;

// What create_offer hands out and accept_answer takes back: the offer waiting for its answer.
struct PendingOffer {
  SessionDescription offer;
};

class RtcSession {
 public:
  static Result<std::unique_ptr<RtcSession>> create(RtcConfig config, Instant now);
  ~RtcSession();

  // The one host candidate. Refuses 0.0.0.0, 255.255.255.255, 169.254.0.0/16 and 224.0.0.0/4.
  Status add_local_candidate(SocketAddr address);

  // Change set: a send-and-receive m-line of this kind; returns its media id. Before the first
  // negotiation the line offers the stack's codec table; afterwards the set-ups agreed so far
  // for this kind, and an empty id (nothing added) when none was agreed. A line rejected in a
  // completed negotiation is reused before a new one is appended.
  std::string add_media(MediaKind kind);
  // Change set: the line goes out with port 0 in the next offer; nothing is sent on it any more.
  void remove_media(const std::string& mid);
  Result<PendingOffer> create_offer();
  Status accept_answer(const SessionDescription& answer, PendingOffer pending);
  Result<SessionDescription> accept_offer(const SessionDescription& offer);

  // A received datagram. Fails for a datagram of no known kind or one that does not check out.
  Status handle_input(const Datagram& datagram, Instant now);
  void handle_timeout(Instant now);
  // The next datagram to send, else the next event, else the time of the next timer input.
  Output poll_output();

  // Sends one Opus packet or one H.264 access unit (Annex-B) on the m-line `mid`.
  Status write(const std::string& mid, int payload_type, Instant now, std::uint32_t rtp_time,
               std::span<const std::uint8_t> payload);
  bool can_write(const std::string& mid) const;
  // Asks the senders of `mid` for a key frame: PLI, and FIR where the line agreed on it.
  void request_keyframe(const std::string& mid);

  bool alive() const;
  bool connected() const { return connected_sent_; }
  std::optional<std::string> failure() const;

  // The stack's codec table: Opus, then H.264 in two profiles.
  static const std::vector<Codec>& default_codecs();
  // Codecs the m-line `mid` agreed on (payload types as negotiated), in order.
  std::vector<Codec> negotiated_codecs(const std::string& mid) const;
  std::optional<MediaKind> kind_of(const std::string& mid) const;
  // The encoding name of a negotiated payload type ("opus", "H264"), else nothing.
  std::optional<std::string> codec_name(int payload_type) const;
  std::vector<std::string> mids() const;
  // Media ids of lines that are neither rejected nor removed.
  std::vector<std::string> active_mids() const;
  const std::string& local_fingerprint() const;

  // Counters for tests and statistics.
  struct Counters {
    std::uint64_t rtp_sent = 0, rtp_received = 0, retransmitted = 0, nacks_sent = 0, plis_sent = 0,
                  firs_sent = 0, plis_received = 0, refused = 0;
  };
  const Counters& counters() const { return counters_; }

 private:
  struct SendHistory {
    std::map<std::uint16_t, Bytes> packets;  // plain RTP by sequence number
    std::deque<std::uint16_t> order;
  };
  struct LocalMedia {
    std::string mid;
    MediaKind kind = MediaKind::Audio;
    std::string direction = "sendrecv";
    bool rejected = false;    // port 0 in a completed negotiation; may be recycled
    bool removed = false;     // port 0 from the next offer on
    bool negotiated = false;  // the negotiation that added the line is complete
    std::optional<MediaSection> refused;  // a line of the peer's offer we rejected, as offered
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp_offset = 0;
    std::vector<Codec> codecs;  // negotiated
    std::vector<std::uint32_t> remote_ssrcs;
    std::uint8_t fir_sequence = 0;
    SendHistory history;
    std::uint32_t packets_sent = 0, octets_sent = 0;
    std::uint32_t last_rtp_time = 0;
    Instant last_send_time{};
  };
  struct Missing {
    Instant next_nack{};
    int tries = 0;
  };
  struct Stored {
    bool marker = false;
    std::uint32_t timestamp = 0;
    int payload_type = 0;
    Bytes payload;
  };
  struct RecvStream {
    std::uint32_t ssrc = 0;
    std::string mid;
    MediaKind kind = MediaKind::Audio;
    bool started = false;
    std::uint64_t highest = 0;  // extended
    std::uint64_t base = 0;
    std::uint64_t received = 0;
    std::map<std::uint64_t, Missing> missing;
    std::set<std::uint64_t> given_up;
    std::map<std::uint64_t, Stored> buffer;
    std::uint64_t next_frame = 0;
    std::uint32_t last_sr = 0;
    Instant last_sr_at{};
    bool have_sr = false;
    std::uint64_t expected_prior = 0, received_prior = 0;
  };

  explicit RtcSession(RtcConfig config);
  LocalMedia* media(const std::string& mid);
  const LocalMedia* media(const std::string& mid) const;
  MediaSection describe(const LocalMedia& m, bool offer) const;
  Status apply_remote(const SessionDescription& remote, bool remote_is_offer);
  void update(Instant now);
  void send_plain_rtp(LocalMedia& m, Bytes packet, bool remember);
  void send_rtcp(Bytes compound);
  void on_rtp(Bytes packet, Instant now);
  void on_rtcp(Bytes packet, Instant now);
  RecvStream* stream_for(std::uint32_t ssrc, int payload_type);
  void assemble(RecvStream& s, Instant now);
  void send_nacks(RecvStream& s, Instant now, bool due_only);
  void send_reports(Instant now);
  void fail_session(std::string text);
  void remember_agreed(const LocalMedia& m);
  void forget_streams_of_inactive_lines();

  RtcConfig config_;
  std::shared_ptr<DtlsCertificate> cert_;
  IceCredentials local_ice_;
  std::optional<SocketAddr> local_candidate_;
  std::vector<LocalMedia> media_;
  bool negotiated_once_ = false;
  std::vector<std::string> retired_mids_;  // ids of recycled lines
  std::vector<Codec> agreed_;  // every set-up agreed in this session, first agreement kept
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsEndpoint> dtls_;
  std::unique_ptr<SrtpSession> srtp_;
  bool dtls_client_ = false;
  std::string remote_ufrag_;
  std::string cname_;
  std::uint64_t session_id_ = 0;
  std::uint64_t session_version_ = 1;
  std::map<std::uint32_t, RecvStream> streams_;
  std::deque<Transmit> out_;
  std::deque<Event> events_;
  Instant now_{};
  std::optional<Instant> next_report_;
  bool connected_sent_ = false;
  std::optional<std::string> failure_;
  Counters counters_;
};

}  // namespace qx::rtc

#endif
