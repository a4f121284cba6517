/*
 * Runs one WebRTC connection without sockets or clocks of its own: the caller feeds in datagrams
 * and times and takes packets, events and the next wake-up time from poll_output. Offers and
 * answers settle media_, and apply_remote creates the ICE and DTLS endpoints on first use. update
 * then carries the connection on: ICE selects an address, DTLS completes over it, and its keys
 * create srtp_, without which no media flows. Received video passes through a buffer per source
 * that requests lost packets and yields whole frames; sent video is kept for a while to answer
 * such requests.
 */
#include "rtc/session.h"

#include <algorithm>

#include <fmt/format.h>

#include "rtc/h264_rtp.h"
#include "rtc/rtp.h"

namespace qx::rtc {

namespace {

// ICE priority of a host candidate: type preference 126, local preference 65535 and 256 minus
// component 1.
constexpr std::uint32_t HOST_PRIORITY = (126u << 24) | (65535u << 8) | 255u;
// Packets kept per video line for retransmission; the oldest leaves first.
constexpr std::size_t HISTORY_SIZE = 1024;
constexpr auto REPORT_INTERVAL = milliseconds(1000);
constexpr auto NACK_INTERVAL = milliseconds(60);
// The first request goes out at once and the eighth no sooner than 7 * 60 = 420 ms later; the next
// pass after that gives the packet up.
constexpr int NACK_TRIES = 8;
// Bounds a stream's missing map, however far a sequence number jumps ahead.
constexpr std::size_t MAX_MISSING = 500;
constexpr std::size_t MAX_BUFFERED = 4000;

// An H.264 RTP payload that begins a key frame: its first NAL unit (alone, first of an
// aggregate, or the start of a fragmented one) is a sequence parameter set or an IDR slice.
bool begins_key_frame(const Bytes& payload) {
  if (payload.empty()) return false;
  auto key = [](std::uint8_t nal) { return (nal & 0x1F) == 7 || (nal & 0x1F) == 5; };
  switch (payload[0] & 0x1F) {
    case 24:  // STAP-A: header, then 16-bit size and NAL unit
      return payload.size() > 3 && key(payload[3]);
    case 28:  // FU-A: indicator, header with the start bit and the NAL type
      // Without the start bit test a middle fragment of an IDR slice, which carries the same type,
      // would pass for the beginning.
      return payload.size() > 1 && (payload[1] & 0x80) && key(payload[1]);
    default:
      return key(payload[0]);
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Each side states the direction from its own view, so the peer's sendonly is our recvonly;
// sendrecv and inactive read the same from both ends.
std::string flip_direction(const std::string& d) {
  if (d == "sendonly") return "recvonly";
  if (d == "recvonly") return "sendonly";
  return d;
}

bool sends(const std::string& d) { return d == "sendrecv" || d == "sendonly"; }

// NTP format has seconds in the upper 32 bits and a fraction in units of 1/2^32 second below: half
// a second becomes 0x80000000. The seconds count from the epoch of the steady clock, so the values
// relate to each other and not to calendar time.
std::uint64_t ntp_of(Instant t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::uint64_t secs = static_cast<std::uint64_t>(us) / 1000000;
  const std::uint64_t frac = ((static_cast<std::uint64_t>(us) % 1000000) << 32) / 1000000;
  return (secs << 32) | frac;
}

bool h264_mode1(const Codec& c) {
  // fmtp_value returns an optional, so a missing packetization-mode compares unequal and the codec
  // is refused. Mode 1 is what permits the STAP-A and FU-A forms.
  return iequals(c.name, "H264") && c.clock == 90000 && fmtp_value(c.fmtp, "packetization-mode") == "1";
}

bool is_opus(const Codec& c) { return iequals(c.name, "opus") && c.clock == 48000; }

std::vector<std::string> supported_feedback(const std::vector<std::string>& offered) {
  std::vector<std::string> out;
  // An answer may name only feedback that was offered, so the peer's list is filtered instead of
  // being replaced by ours.
  for (const auto& fb : offered)
    if (fb == "nack" || fb == "nack pli" || fb == "ccm fir") out.push_back(fb);
  return out;
}

}  // namespace

const std::vector<Codec>& RtcSession::default_codecs() {
  // The payload types proposed before anything has been agreed. The two H264 entries differ only
  // in number and profile-level-id.
  static const std::vector<Codec> table = {
      {111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}},
      {102, "H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       {"nack", "nack pli", "ccm fir"}},
      {104, "H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
       {"nack", "nack pli", "ccm fir"}},
  };
  return table;
}

RtcSession::RtcSession(RtcConfig config) : config_(config) {}
RtcSession::~RtcSession() = default;

Result<std::unique_ptr<RtcSession>> RtcSession::create(RtcConfig config, Instant now) {
  std::unique_ptr<RtcSession> s(new RtcSession(config));
  auto cert = DtlsCertificate::generate();
  if (!cert) return fail(cert.error());
  s->cert_ = *cert;
  // ICE demands at least 4 characters for the user fragment and 22 for the password.
  s->local_ice_ = {random_token(8), random_token(24)};
  s->cname_ = random_token(16);
  // The shift leaves 62 bits, so the id stays positive for a peer that reads it as a signed 64-bit
  // number.
  s->session_id_ = random_u64() >> 2;
  s->now_ = now;
  return s;
}

Status RtcSession::add_local_candidate(SocketAddr a) {
  const auto& ip = a.ip;
  const bool any = ip == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  const bool broadcast = ip == std::array<std::uint8_t, 4>{255, 255, 255, 255};
  const bool link_local = ip[0] == 169 && ip[1] == 254;
  const bool multicast = ip[0] >= 224 && ip[0] <= 239;
  if (any || broadcast || link_local || multicast || a.port == 0)
    return fail(fmt::format("Adresse nicht nutzbar: {}", to_string(a)));
  // One candidate is held; a later call replaces it, and descriptions made from then on carry the
  // new address.
  local_candidate_ = a;
  return {};
}

std::string RtcSession::add_media(MediaKind kind) {
  LocalMedia m;
  m.kind = kind;
  // Once something has been negotiated, new lines draw on the agreed codecs, so a payload type
  // keeps its meaning for the whole session.
  for (const auto& c : negotiated_once_ ? agreed_ : default_codecs()) {
    // MediaKind::Other passes neither test, which leaves codecs empty and makes the caller get an
    // empty mid.
    const bool fits = kind == MediaKind::Audio ? is_opus(c) : kind == MediaKind::Video && h264_mode1(c);
    if (fits) m.codecs.push_back(c);
  }
  if (m.codecs.empty()) return {};
  // A media id is never used twice in a session, also not by a recycled line.
  std::string mid;
  do {
    mid = random_token(3);
  } while (media(mid) || std::find(retired_mids_.begin(), retired_mids_.end(), mid) != retired_mids_.end());
  m.mid = mid;
  m.ssrc = random_u32();
  m.sequence = static_cast<std::uint16_t>(random_u32());
  m.timestamp_offset = random_u32();
  // A rejected line of the same kind is recycled in place. SDP does not allow m-lines to be
  // dropped or reordered in later offers, so reuse is what stops the list from growing with each
  // add and remove.
  for (auto& old : media_) {
    if (old.rejected && old.kind == kind) {
      retired_mids_.push_back(old.mid);
      old = std::move(m);
      return mid;
    }
  }
  media_.push_back(std::move(m));
  return mid;
}

// The line is only marked here. It must stay in media_ so that the next offer can show it with
// port 0; the answer to that offer then turns it into a rejected line.
void RtcSession::remove_media(const std::string& mid) {
  LocalMedia* m = media(mid);
  if (!m || m->rejected) return;
  m->removed = true;
  m->direction = "inactive";
}

void RtcSession::remember_agreed(const LocalMedia& m) {
  negotiated_once_ = true;
  for (const auto& c : m.codecs) {
    // The agreed list is a union over the lines, and the first entry for a payload type stays.
    const bool known = std::any_of(agreed_.begin(), agreed_.end(), [&](const Codec& a) { return a.pt == c.pt; });
    if (!known) agreed_.push_back(c);
  }
}

// stream_for returns an existing entry without looking at its line again, so streams of rejected
// or recycled lines must be erased here after each negotiation.
void RtcSession::forget_streams_of_inactive_lines() {
  std::erase_if(streams_, [&](const auto& entry) {
    const LocalMedia* m = media(entry.second.mid);
    return !m || m->rejected;
  });
}

// The pointer holds until media_ grows or is replaced; an unknown mid gives null.
RtcSession::LocalMedia* RtcSession::media(const std::string& mid) {
  for (auto& m : media_)
    if (m.mid == mid) return &m;
  return nullptr;
}

const RtcSession::LocalMedia* RtcSession::media(const std::string& mid) const {
  for (const auto& m : media_)
    if (m.mid == mid) return &m;
  return nullptr;
}

MediaSection RtcSession::describe(const LocalMedia& m, bool offer) const {
  MediaSection s;
  s.kind = m.kind;
  s.kind_text = m.kind == MediaKind::Audio ? "audio" : "video";
  s.mid = m.mid;
  s.ice_ufrag = local_ice_.ufrag;
  s.ice_pwd = local_ice_.pwd;
  s.fingerprint_algorithm = "sha-256";
  s.fingerprint = cert_->fingerprint();
  // An offer leaves the DTLS role open. An answer has to settle it, so apply_remote must have set
  // dtls_client_ before this is called with offer false.
  s.setup = offer ? "actpass" : (dtls_client_ ? "active" : "passive");
  s.rtcp_mux = true;
  if (m.rejected || m.removed) {
    // Port 0 and out of the bundle, but otherwise a whole section: the same media word and
    // protocol, an rtpmap for every format it lists and the transport attributes, which a
    // peer checks on every line it is offered.
    s.port = 0;
    s.direction = "inactive";
    if (m.refused) {
      s.kind_text = m.refused->kind_text;
      s.protocol = m.refused->protocol;
      s.formats = m.refused->formats;
      s.codecs = m.refused->codecs;
      s.rtcp_mux = m.refused->rtcp_mux;
    } else {
      s.codecs = m.codecs;
      // A line that has no codecs left borrows the first default that fits its kind, because an
      // m-line needs at least one format.
      for (const auto& c : default_codecs())
        if (s.codecs.empty() && (m.kind == MediaKind::Audio ? is_opus(c) : h264_mode1(c))) s.codecs.push_back(c);
    }
    return s;
  }
  s.direction = m.direction;
  s.codecs = m.codecs;
  // The SSRC is announced only while the line sends; a receiving line still has one, used as the
  // sender of its RTCP.
  if (sends(m.direction)) s.ssrcs = {m.ssrc};
  s.cname = cname_;
  if (local_candidate_) {
    Candidate c;
    c.priority = HOST_PRIORITY;
    c.address = fmt::format("{}.{}.{}.{}", local_candidate_->ip[0], local_candidate_->ip[1], local_candidate_->ip[2],
                            local_candidate_->ip[3]);
    c.port = local_candidate_->port;
    s.candidates.push_back(c);
    // The single host candidate is the whole list, so gathering is declared finished at once.
    s.end_of_candidates = true;
  }
  return s;
}

// Changes nothing in the session but the version number. The copy inside PendingOffer is what
// accept_answer later compares the answer with, so lines added in between are recognised as not
// yet offered.
Result<PendingOffer> RtcSession::create_offer() {
  if (media_.empty()) return fail("keine Medien im Angebot");
  SessionDescription sdp;
  sdp.session_id = session_id_;
  sdp.session_version = session_version_++;
  sdp.ice_lite = config_.ice_lite;
  for (const auto& m : media_) {
    sdp.media.push_back(describe(m, true));
    // Lines with port 0 must stay out of the BUNDLE group.
    if (sdp.media.back().port != 0) sdp.bundle.push_back(m.mid);
  }
  return PendingOffer{std::move(sdp)};
}

Status RtcSession::apply_remote(const SessionDescription& remote, bool remote_is_offer) {
  // One transport carries all sections, so the first section accepted by both sides supplies the
  // credentials, the fingerprint and the DTLS role for all of them.
  const MediaSection* transport = nullptr;
  for (const auto& s : remote.media) {
    const LocalMedia* m = media(s.mid);
    if (s.port != 0 && m && !m->rejected && transport == nullptr) transport = &s;
  }
  if (!transport) return fail("keine angenommenen Medien");
  if (transport->ice_ufrag.empty() || transport->ice_pwd.empty()) return fail("ICE-Zugangsdaten fehlen");
  if (transport->fingerprint.empty() || transport->fingerprint_algorithm != "sha-256")
    return fail("sha-256-Fingerabdruck fehlt");
  if (ice_) {
    // Later rounds keep the running transport. A new ufrag would announce an ICE restart, so it is
    // refused.
    if (transport->ice_ufrag != remote_ufrag_) return fail("ICE-Neustart wird nicht unterstuetzt");
  } else {
    const bool lite = config_.ice_lite || remote_is_offer;  // an answerer only answers checks
    ice_ = std::make_unique<IceAgent>(lite, local_ice_);
    remote_ufrag_ = transport->ice_ufrag;
    if (remote_is_offer) {
      // Anything but active, so actpass, passive or no setup at all, makes us the DTLS client.
      dtls_client_ = transport->setup != "active";
    } else {
      // An answer has to pick a side: actpass or a missing setup is an error here.
      if (transport->setup == "active") dtls_client_ = false;
      else if (transport->setup == "passive") dtls_client_ = true;
      else return fail("DTLS-Rolle der Antwort fehlt");
    }
    auto dtls = DtlsEndpoint::create(cert_, dtls_client_, transport->fingerprint);
    if (!dtls) return fail(dtls.error());
    dtls_ = std::move(*dtls);
    ice_->set_remote({transport->ice_ufrag, transport->ice_pwd}, now_);
    for (const auto& s : remote.media)
      for (const auto& c : s.candidates) {
        // RTCP shares component 1 with RTP, so no other component is needed. Unsuitable candidates
        // are passed over without an error, and so are host names, for which parse_ipv4 gives
        // nothing.
        if (c.component != 1 || c.transport != "udp") continue;
        auto ip = parse_ipv4(c.address);
        if (ip) ice_->add_remote_candidate({*ip, c.port}, now_);
      }
  }
  for (const auto& s : remote.media) {
    LocalMedia* m = media(s.mid);
    if (!m) continue;
    // Replaced in each round; stream_for uses these numbers to assign an incoming source to its
    // line.
    m->remote_ssrcs = s.ssrcs;
  }
  return {};
}

Status RtcSession::accept_answer(const SessionDescription& answer, PendingOffer pending) {
  auto section = [](const SessionDescription& sdp, const std::string& mid) -> const MediaSection* {
    for (const auto& s : sdp.media)
      if (s.mid == mid) return &s;
    return nullptr;
  };
  // On a running transport (a later offer of ours) only the media change. Lines added after
  // this offer was made wait for the next one.
  std::vector<std::string> settled;
  for (auto& m : media_) {
    const MediaSection* offered = section(pending.offer, m.mid);
    if (!offered) continue;
    const MediaSection* s = section(answer, m.mid);
    // An offered port of 0 means that remove_media had taken the line away. The peer has now seen
    // that, so the line becomes rejected and add_media may recycle it.
    if (offered->port == 0 || !s || s->port == 0) {
      m.rejected = true;
      m.removed = false;
      m.direction = "inactive";
      continue;
    }
    // Follows the peer's order of codecs but holds our own entries, so fmtp and feedback stay as
    // we offered them. A number that comes back under another name is no match.
    std::vector<Codec> agreed;
    for (const auto& c : s->codecs)
      for (const auto& ours : m.codecs)
        if (ours.pt == c.pt && iequals(ours.name, c.name)) agreed.push_back(ours);
    if (agreed.empty()) {
      m.rejected = true;
      m.removed = false;
      m.direction = "inactive";
      continue;
    }
    m.codecs = agreed;
    // remove_media may have run while the offer was under way. The line then stays inactive and
    // marked, and the next offer tells the peer.
    if (!m.removed) m.direction = flip_direction(s->direction);
    settled.push_back(m.mid);
  }
  if (auto st = apply_remote(answer, false); !st) return st;
  // The lines may send only now: had apply_remote failed, negotiated would have kept its former
  // value.
  for (const auto& mid : settled) {
    LocalMedia* m = media(mid);
    m->negotiated = true;
    remember_agreed(*m);
  }
  forget_streams_of_inactive_lines();
  return {};
}

Result<SessionDescription> RtcSession::accept_offer(const SessionDescription& offer) {
  // Built aside with one entry per offered line and in the same order, so media_[i] later matches
  // offer.media[i] when the answer is written.
  std::vector<LocalMedia> next;
  for (const auto& s : offer.media) {
    LocalMedia m;
    // A known line keeps its SSRC, sequence counter, timestamp offset and history, so the peer
    // sees one unbroken stream across the renegotiation.
    if (const LocalMedia* old = media(s.mid)) m = *old;
    else {
      m.ssrc = random_u32();
      m.sequence = static_cast<std::uint16_t>(random_u32());
      m.timestamp_offset = random_u32();
    }
    m.mid = s.mid;
    m.kind = s.kind;
    m.codecs.clear();
    if (s.port != 0 && s.kind == MediaKind::Audio && s.protocol.find("RTP") != std::string::npos) {
      for (const auto& c : s.codecs)
        if (is_opus(c)) {
          Codec ours = c;
          // The Opus mapping for RTP states two channels even for mono sound, so the offered
          // figure is replaced.
          ours.channels = 2;
          ours.rtcp_fb = supported_feedback(c.rtcp_fb);
          m.codecs.push_back(ours);
          break;
        }
    } else if (s.port != 0 && s.kind == MediaKind::Video && s.protocol.find("RTP") != std::string::npos) {
      // All matching H264 entries are kept, since they can differ in profile, whereas the Opus
      // loop stops at its first match.
      for (const auto& c : s.codecs)
        if (h264_mode1(c)) {
          Codec ours = c;
          ours.rtcp_fb = supported_feedback(c.rtcp_fb);
          m.codecs.push_back(ours);
        }
    }
    // The rest of the class finds lines by mid, so a line without one cannot be carried even if
    // its codecs fit.
    m.rejected = m.codecs.empty() || s.mid.empty();
    m.refused.reset();
    if (m.rejected) {
      // Kept as offered: our later offers describe the line in the peer's own terms.
      MediaSection shape;
      shape.kind_text = s.kind_text;
      shape.protocol = s.protocol;
      shape.formats = s.formats;
      shape.codecs = s.codecs;
      shape.rtcp_mux = s.rtcp_mux;
      m.refused = std::move(shape);
    }
    m.removed = false;
    m.negotiated = !m.rejected;
    m.direction = m.rejected ? "inactive" : flip_direction(s.direction);
    next.push_back(std::move(m));
  }
  bool any = false;
  for (const auto& m : next) any |= !m.rejected;
  if (!any) return fail("Angebot ohne Medien, die sich tragen lassen");
  // The new list has to be in place first, because apply_remote looks the lines up in media_. The
  // copy brings the former state back if it fails.
  auto previous = media_;
  media_ = next;
  if (auto st = apply_remote(offer, true); !st) {
    media_ = previous;
    return fail(st.error());
  }
  for (const auto& m : media_)
    if (!m.rejected) remember_agreed(m);
  forget_streams_of_inactive_lines();
  SessionDescription answer;
  answer.session_id = session_id_;
  answer.session_version = session_version_++;
  answer.ice_lite = config_.ice_lite;
  for (std::size_t i = 0; i < media_.size(); ++i) {
    const auto& m = media_[i];
    if (m.rejected) {
      // A rejection echoes the offer's media word, protocol and formats and carries no transport
      // attributes. The line still has to appear, since an answer needs as many m-lines as the
      // offer.
      MediaSection s;
      s.kind = offer.media[i].kind;
      s.kind_text = offer.media[i].kind_text;
      s.port = 0;
      s.protocol = offer.media[i].protocol;
      s.formats = offer.media[i].formats;
      s.mid = m.mid;
      answer.media.push_back(std::move(s));
      continue;
    }
    answer.media.push_back(describe(m, false));
    answer.bundle.push_back(m.mid);
  }
  return answer;
}

// ---------------------------------------------------------------------------------------------

void RtcSession::fail_session(std::string text) {
  // The first cause stays; later failures do not overwrite it.
  if (!failure_) failure_ = std::move(text);
}

// A lost ICE connection or a close by the peer also makes this false, although failure() has no
// text for either.
bool RtcSession::alive() const {
  if (failure_) return false;
  if (ice_ && (ice_->state() == IceState::Failed || ice_->state() == IceState::Disconnected)) return false;
  if (dtls_ && (dtls_->failure() || dtls_->closed_by_peer())) return false;
  return true;
}

std::optional<std::string> RtcSession::failure() const {
  if (failure_) return failure_;
  if (dtls_ && dtls_->failure()) return dtls_->failure();
  if (ice_ && ice_->state() == IceState::Failed) return std::string("ICE: keine Verbindung");
  return std::nullopt;
}

// Carries progress from layer to layer in a fixed order: ICE states, DTLS start and its datagrams,
// the keys, then the Connected event. It runs at the end of each accepted input and of each
// timeout, so a step that one layer makes possible is taken within the same call.
void RtcSession::update(Instant now) {
  if (!ice_) return;
  while (auto s = ice_->take_state_change()) events_.push_back(IceStateChanged{*s});
  // The condition stays true on later passes, so start must tolerate repeated calls. As server we
  // send nothing first and wait for the peer's handshake.
  if (ice_->selected() && dtls_client_ && ice_->state() == IceState::Connected) dtls_->start(now);
  while (auto d = dtls_->take_datagram()) {
    if (ice_->selected()) out_.push_back({*ice_->selected(), std::move(*d)});
  }
  // Happens once: as soon as srtp_ exists, or its creation has failed, the keys are not read
  // again. The report timer starts here because there is nothing to protect reports with before.
  if (dtls_->connected() && !srtp_ && !failure_) {
    const auto& keys = *dtls_->srtp_keys();
    auto srtp = SrtpSession::create(keys.profile, keys.local, keys.remote);
    if (!srtp) {
      fail_session(srtp.error());
      return;
    }
    srtp_ = std::move(*srtp);
    next_report_ = now + REPORT_INTERVAL;
  }
  if (srtp_ && !connected_sent_ && ice_->state() == IceState::Connected) {
    // The flag stays set, so a connection that drops out of Connected and comes back raises no
    // second event.
    connected_sent_ = true;
    events_.push_back(Connected{});
  }
}

Status RtcSession::handle_input(const Datagram& d, Instant now) {
  // Kept for apply_remote and for the idle timeout in poll_output, which get no time of their own.
  now_ = now;
  const auto kind = classify_datagram(d.data);
  if (!ice_) return fail("Sitzung noch ohne Gegenstelle");
  switch (kind) {
    case DatagramKind::Stun:
      ice_->handle_stun(d.data, d.source, now);
      while (auto t = ice_->take_transmit()) out_.push_back(std::move(*t));
      break;
    case DatagramKind::Dtls:
      // DTLS and media count only from the address ICE has selected. STUN may come from elsewhere,
      // because its checks are how that address is found.
      if (!ice_->selected() || !(*ice_->selected() == d.source)) {
        ++counters_.refused;
        return fail("DTLS von fremder Adresse");
      }
      dtls_->handle_datagram(d.data, now);
      break;
    case DatagramKind::Rtp:
    case DatagramKind::Rtcp: {
      if (!srtp_ || !ice_->selected() || !(*ice_->selected() == d.source)) {
        ++counters_.refused;
        return fail("Medien vor der Verbindung oder von fremder Adresse");
      }
      // Unprotecting works in place, so the caller's datagram is copied first.
      Bytes packet(d.data.begin(), d.data.end());
      if (kind == DatagramKind::Rtp) {
        if (auto st = srtp_->unprotect_rtp(packet); !st) {
          ++counters_.refused;
          return st;
        }
        on_rtp(std::move(packet), now);
      } else {
        if (auto st = srtp_->unprotect_rtcp(packet); !st) {
          ++counters_.refused;
          return st;
        }
        on_rtcp(std::move(packet), now);
      }
      break;
    }
    case DatagramKind::Unknown:
      return fail("Datagramm unbekannter Art");
  }
  update(now);
  return {};
}

void RtcSession::handle_timeout(Instant now) {
  now_ = now;
  if (!ice_) return;
  ice_->handle_timeout(now);
  while (auto t = ice_->take_transmit()) out_.push_back(std::move(*t));
  dtls_->handle_timeout(now);
  update(now);
  if (!srtp_ || !alive()) return;
  for (auto& [ssrc, s] : streams_) {
    // Repeated requests and giving up must go on when no packets arrive, so both steps run here as
    // well as in on_rtp. send_nacks goes first, because assemble cannot step over a hole that is
    // still in the missing map.
    send_nacks(s, now, true);
    assemble(s, now);
  }
  if (next_report_ && now >= *next_report_) {
    send_reports(now);
    next_report_ = now + REPORT_INTERVAL;
  }
}

// Packets come before events, and a Timeout comes only when both queues are empty. The caller
// therefore polls until it gets a Timeout and sleeps no longer than the time in it.
Output RtcSession::poll_output() {
  if (!out_.empty()) {
    Transmit t = std::move(out_.front());
    out_.pop_front();
    return t;
  }
  if (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  std::optional<Instant> d;
  auto take = [&](std::optional<Instant> t) {
    if (t && (!d || *t < *d)) d = t;
  };
  if (ice_) take(ice_->deadline());
  if (dtls_) take(dtls_->deadline());
  if (srtp_ && alive()) {
    take(next_report_);
    for (const auto& [ssrc, s] : streams_)
      for (const auto& [seq, m] : s.missing) take(m.next_nack);
  }
  // With no deadline in any layer the caller is asked back one second after the last time seen.
  if (!d) d = now_ + milliseconds(1000);
  return Timeout{*d};
}

// ---------------------------------------------------------------------------------------------
// Sending

bool RtcSession::can_write(const std::string& mid) const {
  const LocalMedia* m = media(mid);
  return m && !m->rejected && !m->removed && m->negotiated && sends(m->direction) && srtp_ && alive();
}

void RtcSession::send_plain_rtp(LocalMedia& m, Bytes packet, bool remember) {
  if (remember && m.kind == MediaKind::Video) {
    const std::uint16_t seq = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
    // The history spans 1024 of the 65536 sequence numbers, so a number is long evicted before it
    // comes round again, and order and packets stay in step.
    if (m.history.packets.size() >= HISTORY_SIZE) {
      m.history.packets.erase(m.history.order.front());
      m.history.order.pop_front();
    }
    // Stored before protect_rtp changes the packet, so that a retransmission starts from plain RTP
    // and is protected anew.
    m.history.packets[seq] = packet;
    m.history.order.push_back(seq);
  }
  if (!srtp_->protect_rtp(packet)) return;
  out_.push_back({*ice_->selected(), std::move(packet)});
}

Status RtcSession::write(const std::string& mid, int pt, Instant now, std::uint32_t rtp_time,
                         std::span<const std::uint8_t> payload) {
  now_ = now;
  LocalMedia* m = media(mid);
  if (!m) return fail(fmt::format("unbekannte Medien-ID {}", mid));
  if (!srtp_ || !alive() || !ice_->selected()) return fail("nicht verbunden");
  if (m->rejected || m->removed || !sends(m->direction)) return fail(fmt::format("{} sendet nicht", mid));
  if (!m->negotiated) return fail(fmt::format("{} ist noch nicht ausgehandelt", mid));
  bool known = false;
  for (const auto& c : m->codecs) known |= c.pt == pt;
  if (!known) return fail(fmt::format("Nutzlasttyp {} nicht vereinbart", pt));
  RtpHeader h;
  h.payload_type = static_cast<std::uint8_t>(pt);
  // The unsigned sum may wrap, which RTP timestamps allow; last_rtp_time keeps the shifted value
  // that the peer sees.
  h.timestamp = rtp_time + m->timestamp_offset;
  h.ssrc = m->ssrc;
  std::vector<Bytes> payloads;
  if (m->kind == MediaKind::Video) {
    payloads = packetize_h264(payload);
    if (payloads.empty()) return fail("H.264-Bild ohne NAL-Einheit");
  } else {
    if (payload.size() > RTP_MAX_PAYLOAD) return fail("Audiopaket zu gross");
    payloads.emplace_back(payload.begin(), payload.end());
  }
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    h.sequence = m->sequence++;
    // The marker goes on the last packet of a picture. assemble relies on the same rule when it
    // looks for the end of a frame.
    h.marker = m->kind == MediaKind::Video && i + 1 == payloads.size();
    m->packets_sent++;
    // Sender reports count payload bytes without headers. Retransmissions call send_plain_rtp
    // directly and do not enter these counters.
    m->octets_sent += static_cast<std::uint32_t>(payloads[i].size());
    ++counters_.rtp_sent;
    send_plain_rtp(*m, build_rtp(h, payloads[i]), true);
  }
  m->last_rtp_time = h.timestamp;
  m->last_send_time = now;
  return {};
}

void RtcSession::send_rtcp(Bytes compound) {
  if (!srtp_ || !ice_ || !ice_->selected()) return;
  if (!srtp_->protect_rtcp(compound)) return;
  out_.push_back({*ice_->selected(), std::move(compound)});
}

void RtcSession::send_reports(Instant now) {
  Bytes out;
  std::uint32_t reporter = 0;
  for (const auto& m : media_) {
    if (m.rejected) continue;
    // The first line that is not rejected lends its SSRC to the receiver report and the SDES.
    if (!reporter) reporter = m.ssrc;
    if (m.packets_sent == 0) continue;
    SenderReport sr;
    sr.ssrc = m.ssrc;
    sr.ntp = ntp_of(now);
    const auto clock = m.kind == MediaKind::Audio ? 48000 : 90000;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - m.last_send_time).count();
    // Moves the RTP clock on to the moment of the report: 20 ms after the last audio send this
    // adds 20000 * 48000 / 1000000 = 960 ticks. The NTP and RTP times then name the same instant,
    // which the peer needs to align sound and picture.
    sr.rtp_time = m.last_rtp_time + static_cast<std::uint32_t>(since * clock / 1000000);
    sr.packets = m.packets_sent;
    sr.octets = m.octets_sent;
    append_sender_report(out, sr);
  }
  ReceiverReport rr;
  rr.ssrc = reporter;
  for (auto& [ssrc, s] : streams_) {
    if (!s.started) continue;
    ReportBlock b;
    b.ssrc = ssrc;
    // Both are extended numbers that do not wrap: base 65636 and highest 65645 give 10 expected
    // packets.
    const std::uint64_t expected = s.highest - s.base + 1;
    const std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(s.received);
    // Duplicates count as received, so the loss can be negative; the clamp keeps it within the
    // signed 24 bits that write_block has for it.
    b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
    const std::uint64_t expected_interval = expected - s.expected_prior;
    const std::uint64_t received_interval = s.received - s.received_prior;
    s.expected_prior = expected;
    s.received_prior = s.received;
    // The share lost since the last report in units of 1/256: 100 expected and 75 received give
    // (25 << 8) / 100 = 64. The comparison also keeps the unsigned subtraction from going below
    // zero when duplicates outnumber losses.
    if (expected_interval > received_interval && expected_interval > 0)
      b.fraction_lost = static_cast<std::uint8_t>(((expected_interval - received_interval) << 8) / expected_interval);
    b.highest_sequence = static_cast<std::uint32_t>(s.highest);
    if (s.have_sr) {
      b.last_sr = s.last_sr;
      // Delay in units of 1/65536 second: 500 ms gives 500000 * 65536 / 1000000 = 32768.
      b.delay_since_last_sr = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - s.last_sr_at).count() * 65536 / 1000000);
    }
    rr.blocks.push_back(b);
    // The RTCP count field has five bits, so one report holds no more than 31 blocks.
    if (rr.blocks.size() == 31) break;
  }
  // A compound packet has to begin with a report, so an empty receiver report goes out when
  // nothing was sent or received.
  if (out.empty() || !rr.blocks.empty()) append_receiver_report(out, rr);
  append_sdes(out, reporter, cname_);
  send_rtcp(std::move(out));
}

void RtcSession::request_keyframe(const std::string& mid) {
  if (!srtp_) return;
  LocalMedia* m = media(mid);
  if (!m || m->rejected) return;
  bool fir = false;
  for (const auto& c : m->codecs)
    fir |= std::find(c.rtcp_fb.begin(), c.rtcp_fb.end(), "ccm fir") != c.rtcp_fb.end();
  // One request goes to each source seen on the line. Before its first packet there is no SSRC to
  // address, so nothing is sent.
  for (const auto& [ssrc, s] : streams_) {
    if (s.mid != mid) continue;
    Bytes out;
    append_receiver_report(out, {m->ssrc, {}});
    append_pli(out, {m->ssrc, ssrc});
    ++counters_.plis_sent;
    if (fir) {
      // Every request is a new command: a sender drops a FIR that repeats the last number.
      append_fir(out, {m->ssrc, ssrc, m->fir_sequence++});
      ++counters_.firs_sent;
    }
    send_rtcp(std::move(out));
  }
}

// ---------------------------------------------------------------------------------------------
// Receiving

RtcSession::RecvStream* RtcSession::stream_for(std::uint32_t ssrc, int pt) {
  if (auto it = streams_.find(ssrc); it != streams_.end()) return &it->second;
  const LocalMedia* found = nullptr;
  for (const auto& m : media_) {
    if (std::find(m.remote_ssrcs.begin(), m.remote_ssrcs.end(), ssrc) != m.remote_ssrcs.end()) found = &m;
  }
  if (!found) {
    // No ssrc line: the first m-line with this payload type that has no stream yet.
    for (const auto& m : media_) {
      if (m.rejected || !m.remote_ssrcs.empty()) continue;
      bool has_pt = false;
      for (const auto& c : m.codecs) has_pt |= c.pt == pt;
      // A line that already has a stream is not matched again: a second unannounced SSRC with the
      // same payload type goes to the next free line or is dropped.
      bool taken = false;
      for (const auto& [other, s] : streams_) taken |= s.mid == m.mid;
      if (has_pt && !taken) {
        found = &m;
        break;
      }
    }
  }
  if (!found || found->rejected) return nullptr;
  RecvStream s;
  s.ssrc = ssrc;
  s.mid = found->mid;
  s.kind = found->kind;
  return &streams_.emplace(ssrc, std::move(s)).first->second;
}

void RtcSession::on_rtp(Bytes packet, Instant now) {
  auto p = parse_rtp(packet);
  if (!p) return;
  RecvStream* s = stream_for(p->header.ssrc, p->header.payload_type);
  if (!s) return;
  ++counters_.rtp_received;
  const std::uint16_t seq = p->header.sequence;
  std::uint64_t ext;
  if (!s->started) {
    s->started = true;
    ext = (1ull << 16) + seq;  // room below for reordered early packets
    s->highest = ext;
    s->base = ext;
    s->next_frame = ext;
  } else {
    const std::uint16_t high16 = static_cast<std::uint16_t>(s->highest);
    // The signed 16-bit difference finds the nearest position across the wrap: with highest
    // 131071, whose low half is 65535, sequence 2 gives +3 and so 131074, while 65530 gives -5 and
    // so 131066.
    const std::int32_t delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - high16));
    ext = static_cast<std::uint64_t>(static_cast<std::int64_t>(s->highest) + delta);
    if (ext > s->highest) {
      // Lost audio is not requested again, because audio packets are passed on as they arrive.
      if (s->kind == MediaKind::Video) {
        for (std::uint64_t gap = s->highest + 1; gap < ext && s->missing.size() < MAX_MISSING; ++gap)
          s->missing[gap] = Missing{now, 0};
      }
      s->highest = ext;
    }
  }
  // A late or repeated packet fills its gap here, so no further request for it goes out.
  s->missing.erase(ext);
  ++s->received;
  if (s->kind == MediaKind::Audio) {
    MediaData d;
    d.mid = s->mid;
    d.payload_type = p->header.payload_type;
    d.time = now;
    d.rtp_time = p->header.timestamp;
    d.payload.assign(p->payload.begin(), p->payload.end());
    events_.push_back(std::move(d));
    return;
  }
  if (ext < s->next_frame || s->buffer.count(ext)) return;  // late or twice
  // Bounds the memory when a hole blocks assembly for long: all that waits is dropped, assembly
  // starts over at this packet, and a key frame is requested because the dropped frames may be
  // needed to decode later ones.
  if (s->buffer.size() >= MAX_BUFFERED) {
    s->buffer.clear();
    s->missing.clear();
    s->next_frame = ext;
    request_keyframe(s->mid);
  }
  Stored st;
  st.marker = p->header.marker;
  st.timestamp = p->header.timestamp;
  st.payload_type = p->header.payload_type;
  st.payload.assign(p->payload.begin(), p->payload.end());
  s->buffer.emplace(ext, std::move(st));
  send_nacks(*s, now, true);
  assemble(*s, now);
}

void RtcSession::send_nacks(RecvStream& s, Instant now, bool due_only) {
  Nack n;
  const LocalMedia* m = media(s.mid);
  n.sender_ssrc = m ? m->ssrc : 0;
  n.media_ssrc = s.ssrc;
  for (auto it = s.missing.begin(); it != s.missing.end();) {
    // Leaving the missing map is what allows assemble to step over the hole.
    if (it->second.tries >= NACK_TRIES) {
      s.given_up.insert(it->first);
      it = s.missing.erase(it);
      continue;
    }
    if (!due_only || now >= it->second.next_nack) {
      // The cast drops the upper bits and leaves the number the peer knows: 65636 becomes 100.
      n.lost.push_back(static_cast<std::uint16_t>(it->first));
      it->second.tries++;
      it->second.next_nack = now + NACK_INTERVAL;
    }
    ++it;
  }
  if (n.lost.empty()) return;
  Bytes out;
  append_receiver_report(out, {n.sender_ssrc, {}});
  append_nack(out, n);
  ++counters_.nacks_sent;
  send_rtcp(std::move(out));
}

// Delivers as many whole frames as are ready. next_frame is the extended number at which the next
// frame must begin, and a frame is the unbroken run from there up to a packet with the marker;
// timestamps are not compared.
void RtcSession::assemble(RecvStream& s, Instant now) {
  while (true) {
    while (!s.buffer.empty() && s.buffer.begin()->first < s.next_frame) s.buffer.erase(s.buffer.begin());
    if (s.buffer.empty()) return;
    // Walk the run of consecutive packets from the frame's start up to a marker.
    std::uint64_t at = s.next_frame;
    auto it = s.buffer.find(at);
    bool complete = false;
    while (it != s.buffer.end() && it->first == at) {
      if (it->second.marker) {
        complete = true;
        break;
      }
      ++it;
      ++at;
    }
    if (!complete) {
      // A hole at `at`. Wait while a retransmission may still fill it; once it is given up,
      // go on with the first packet that follows a marker and ask for a key frame, or with a
      // key frame that begins right after the hole (the one asked for earlier, often): it
      // needs nothing that was lost.
      if (s.missing.count(at) || at > s.highest) return;
      std::optional<std::uint64_t> restart;
      bool at_key = false;
      for (auto r = s.buffer.upper_bound(at); r != s.buffer.end(); ++r) {
        // A marker on the packet before r ends its frame, so r begins a new one: with 205 lost,
        // 206 marked and 207 present, assembly restarts at 207 and the frame ending at 206 is
        // given up.
        auto prev = s.buffer.find(r->first - 1);
        if (prev != s.buffer.end() && prev->second.marker) {
          restart = r->first;
          break;
        }
        if (prev == s.buffer.end() && begins_key_frame(r->second.payload)) {
          restart = r->first;
          at_key = true;
          break;
        }
      }
      // No place to resume yet; the packets stay buffered until more arrive.
      if (!restart) return;
      s.next_frame = *restart;
      if (!at_key) request_keyframe(s.mid);
      continue;
    }
    Bytes frame;
    bool fu_open = false;
    bool ok = true;
    auto first = s.buffer.find(s.next_frame);
    // Copied now, because the entries are erased before the event is built.
    const int pt = first->second.payload_type;
    const std::uint32_t ts = first->second.timestamp;
    for (auto p = first; p != std::next(it); ++p) {
      if (ok && !depacketize_h264(p->second.payload, frame, fu_open)) ok = false;
    }
    // Erased whether or not the payloads could be read, so a damaged frame does not hold up the
    // frames behind it.
    s.buffer.erase(first, std::next(it));
    s.next_frame = at + 1;
    if (!ok || frame.empty()) {
      // Later frames may refer to the one just dropped, so the picture can recover only from a new
      // key frame.
      request_keyframe(s.mid);
      continue;
    }
    MediaData d;
    d.mid = s.mid;
    d.payload_type = pt;
    d.time = now;
    d.rtp_time = ts;
    d.keyframe = is_key_frame(frame);
    d.payload = std::move(frame);
    events_.push_back(std::move(d));
  }
}

void RtcSession::on_rtcp(Bytes packet, Instant now) {
  auto parsed = parse_rtcp(packet);
  if (!parsed) return;
  for (const auto& sr : parsed->sender_reports) {
    if (auto it = streams_.find(sr.ssrc); it != streams_.end()) {
      // The middle 32 bits of the NTP time. Our report blocks return them with the delay since
      // arrival, from which the peer works out the round trip.
      it->second.last_sr = static_cast<std::uint32_t>(sr.ntp >> 16);
      it->second.last_sr_at = now;
      it->second.have_sr = true;
    }
  }
  for (const auto& n : parsed->nacks) {
    for (auto& m : media_) {
      if (m.ssrc != n.media_ssrc) continue;
      for (auto seq : n.lost) {
        auto it = m.history.packets.find(seq);
        // The packet was evicted from the history or never in it, as on audio lines, so the
        // request goes unanswered.
        if (it == m.history.packets.end()) continue;
        ++counters_.retransmitted;
        // Passes a copy, so the stored packet stays plain for further requests; false keeps it
        // from entering the history twice.
        send_plain_rtp(m, it->second, false);
      }
    }
  }
  // A PLI and a FIR in one compound are one request.
  std::set<std::string> asked;
  for (const auto& p : parsed->plis) {
    for (const auto& m : media_) {
      if (m.ssrc != p.media_ssrc) continue;
      ++counters_.plis_received;
      if (asked.insert(m.mid).second) events_.push_back(KeyframeRequest{m.mid});
    }
  }
}

// ---------------------------------------------------------------------------------------------

std::vector<Codec> RtcSession::negotiated_codecs(const std::string& mid) const {
  const LocalMedia* m = media(mid);
  return m ? m->codecs : std::vector<Codec>{};
}

std::optional<MediaKind> RtcSession::kind_of(const std::string& mid) const {
  const LocalMedia* m = media(mid);
  if (!m) return std::nullopt;
  return m->kind;
}

std::optional<std::string> RtcSession::codec_name(int pt) const {
  // Lines are searched in order, rejected ones included, and the first entry with this number
  // gives the name.
  for (const auto& m : media_)
    for (const auto& c : m.codecs)
      if (c.pt == pt) return c.name;
  return std::nullopt;
}

std::vector<std::string> RtcSession::mids() const {
  std::vector<std::string> out;
  // Removed and rejected lines are listed too, in the order of the m-lines; active_mids leaves
  // them out.
  for (const auto& m : media_) out.push_back(m.mid);
  return out;
}

std::vector<std::string> RtcSession::active_mids() const {
  std::vector<std::string> out;
  for (const auto& m : media_)
    if (!m.rejected && !m.removed) out.push_back(m.mid);
  return out;
}

const std::string& RtcSession::local_fingerprint() const { return cert_->fingerprint(); }

}  // namespace qx::rtc
