#include "meet_media.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include <opus/opus.h>

#include "core/queue.h"
#include "rtc/sdp.h"
#include "rtc/session.h"

namespace qx::server {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using StreamKey = std::pair<ConnId, std::string>;  // source connection, source media id

struct Joined {
  ConnId conn;
  std::uint64_t pid;
  std::string room;
};
struct Left {
  ConnId conn;
};
struct Message {
  ConnId conn;
  std::string type;
  std::string text;
};
using Command = std::variant<Joined, Left, Message, MeetMedia::Tuning>;

// The USERNAME of a STUN message ("server-ufrag:client-ufrag"), else nothing.
std::optional<std::string> stun_username(std::span<const std::uint8_t> d) {
  if (d.size() < 20 || (d[0] & 0xc0) != 0 || d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xa4 || d[7] != 0x42)
    return std::nullopt;
  std::size_t at = 20;
  while (at + 4 <= d.size()) {
    std::size_t type = (d[at] << 8) | d[at + 1];
    std::size_t len = (d[at + 2] << 8) | d[at + 3];
    if (at + 4 + len > d.size()) return std::nullopt;
    if (type == 0x0006) return std::string(reinterpret_cast<const char*>(d.data() + at + 4), len);
    at += 4 + ((len + 3) & ~std::size_t{3});
  }
  return std::nullopt;
}

// Outside text for a log line: control characters replaced, at most `limit` bytes.
std::string printable(std::string s, std::size_t limit = 200) {
  if (s.size() > limit) {
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
    s.resize(n);
  }
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A forwarded video stream's state: its last frame while that was a key frame, and when the
// sender was last asked for a fresh one.
struct StreamState {
  std::optional<rtc::MediaData> key;
  std::optional<Clock::time_point> asked;
};

struct Part {
  ConnId conn = 0;
  std::uint64_t pid = 0;
  std::string room;
  std::unique_ptr<rtc::RtcSession> session;
  std::optional<rtc::SocketAddr> address;
  std::string local_ufrag;                     // the first half of the USERNAME in its checks
  std::map<std::string, bool> published;       // own media id -> screen
  std::map<StreamKey, std::string> forwards;   // source stream -> media id on this session
  std::map<std::string, StreamKey> sources;    // the reverse
  std::vector<StreamKey> wanted;               // streams still to be negotiated
  std::optional<rtc::PendingOffer> pending;    // the one outstanding offer
  Clock::time_point offer_sent{};              // when it went out
  int failed_offers = 0;                       // refused or unanswered in a row
  std::optional<Clock::time_point> reoffer_at;  // a fresh offer is due then (after a failure)
  bool lines_removed = false;                  // an offer must take departed streams' lines away
  std::set<std::string> awaiting_key;          // forwarded video media ids held until a key frame
  // Speaking level: decoded sound energy over the current window.
  std::shared_ptr<OpusDecoder> decoder;
  double energy = 0;
};

constexpr auto kSpeakerWindow = std::chrono::milliseconds(500);
constexpr double kSpeakerFloor = 500.0 * 500.0;  // mean square below this is silence
// A sender asked for a key frame is asked again after this while a receiver still waits.
constexpr auto kKeyRepeat = std::chrono::milliseconds(300);
// The pause before a fresh offer grows with each failure in a row up to this.
constexpr auto kLongestReofferPause = std::chrono::seconds(30);

// What the log says of a room.
struct RoomStats {
  std::uint64_t frames_out = 0, keyframe_requests = 0, refused = 0, unanswered = 0;
  std::uint64_t reported_frames = 0, reported_requests = 0;  // at the last report
};

}  // namespace

struct MeetMedia::Impl {
  SignalSink sink;
  int socket = -1;
  rtc::SocketAddr local;
  std::atomic<bool> stop{false};
  std::thread thread;
  Sender<Command> commands;
  Receiver<Command> command_rx;
  mutable std::mutex counters_mutex;  // guards counters
  Counters counters;

  // Owned by the thread.
  MeetMedia::Tuning tuning;
  std::map<std::string, RoomStats> rooms;
  Clock::time_point next_report = Clock::now() + tuning.report_every;
  std::map<ConnId, Part> parts;
  std::map<StreamKey, StreamState> streams;  // video streams of the senders
  std::map<std::string, std::uint64_t> speaker;  // room -> participant last announced
  Clock::time_point next_speaker_check = Clock::now() + kSpeakerWindow;
  std::vector<std::int16_t> pcm = std::vector<std::int16_t>(5760);

  // The loudest participant of each room over the last window becomes its active speaker.
  void check_speakers() {
    std::map<std::string, std::pair<double, std::uint64_t>> loudest;
    for (auto& [conn, p] : parts) {
      auto& best = loudest[p.room];
      if (p.energy > kSpeakerFloor && p.energy > best.first) best = {p.energy, p.pid};
      p.energy = 0;
    }
    for (const auto& [room, best] : loudest) {
      if (best.second == 0 || speaker[room] == best.second) continue;
      speaker[room] = best.second;
      for (auto& [conn, p] : parts)
        if (p.room == room) signal(conn, {{"t", "speaker"}, {"peer", best.second}});
    }
  }

  void measure(Part& p, const rtc::MediaData& d) {
    if (!p.decoder) {
      int err = 0;
      OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
      if (err != OPUS_OK || !dec) return;
      p.decoder.reset(dec, opus_decoder_destroy);
    }
    int n = opus_decode(p.decoder.get(), d.payload.data(), static_cast<opus_int32>(d.payload.size()), pcm.data(),
                        static_cast<int>(pcm.size()), 0);
    if (n <= 0) return;
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    p.energy = std::max(p.energy, sum / n);
  }

  ~Impl() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (socket >= 0) ::close(socket);
  }

  void signal(ConnId conn, json m) { sink(conn, m.dump(-1, ' ', false, json::error_handler_t::replace)); }

  void count(std::uint64_t Counters::*field, std::uint64_t n = 1) {
    std::lock_guard lock(counters_mutex);
    counters.*field += n;
  }

  void log(const std::string& line) {
    if (tuning.log) tuning.log(line);
    else std::fprintf(stderr, "meet: %s\n", line.c_str());
  }

  // One line per room: participants, streams, forwarding and what went wrong with offers.
  void report(const std::string& room) {
    std::size_t people = 0, streams = 0, lines = 0;
    for (const auto& [conn, p] : parts) {
      if (p.room != room) continue;
      ++people;
      streams += p.published.size();
      lines += p.forwards.size();
    }
    auto& st = rooms[room];
    log(fmt::format("Raum {}: {} Teilnehmer, {} Stroeme auf {} Empfangsleitungen, {} Rahmen weitergeleitet (+{}), "
                    "{} Bildanforderungen (+{}), Angebote {} abgelehnt und {} unbeantwortet",
                    printable(room), people, streams, lines, st.frames_out, st.frames_out - st.reported_frames,
                    st.keyframe_requests, st.keyframe_requests - st.reported_requests, st.refused, st.unanswered));
    st.reported_frames = st.frames_out;
    st.reported_requests = st.keyframe_requests;
  }

  void report_rooms(Clock::time_point now) {
    if (now < next_report) return;
    next_report = now + tuning.report_every;
    std::set<std::string> active;
    for (const auto& [conn, p] : parts) active.insert(p.room);
    for (const auto& room : active) report(room);
  }

  // The outstanding offer is given up; a fresh one follows at once, after repeated failures
  // with a pause that doubles up to kLongestReofferPause.
  void offer_failed(Part& r, const std::string& why, Clock::time_point now) {
    r.pending.reset();
    ++r.failed_offers;
    auto pause = std::chrono::milliseconds(0);
    if (r.failed_offers > 1)
      pause = std::min<std::chrono::milliseconds>(std::chrono::seconds(1) * (1 << std::min(r.failed_offers - 2, 5)),
                                                  kLongestReofferPause);
    r.reoffer_at = now + pause;
    log(fmt::format("Raum {}: Teilnehmer {}: {} - neues Angebot in {} ms", printable(r.room), r.pid, why,
                    pause.count()));
    renegotiate(r);
  }

  void on_error(Part& p, const json& m) {
    auto text_of = [&](const char* key) {
      auto it = m.find(key);
      return it != m.end() && it->is_string() ? printable(it->get<std::string>()) : std::string();
    };
    const std::string what = text_of("code") + ": " + text_of("msg");
    if (!p.pending) {
      log(fmt::format("Raum {}: Teilnehmer {} meldet {}", printable(p.room), p.pid, what));
      return;
    }
    count(&Counters::offers_refused);
    ++rooms[p.room].refused;
    offer_failed(p, "Angebot abgelehnt (" + what + ")", Clock::now());
  }

  // Offers left unanswered too long are given up; fresh offers whose pause is over go out.
  void check_offers(Clock::time_point now) {
    for (auto& [conn, r] : parts) {
      if (r.pending && now - r.offer_sent >= tuning.answer_within) {
        count(&Counters::offers_unanswered);
        ++rooms[r.room].unanswered;
        offer_failed(r, fmt::format("Angebot nach {} ms unbeantwortet", tuning.answer_within.count()), now);
      } else if (!r.pending && r.reoffer_at && now >= *r.reoffer_at) {
        renegotiate(r);
      }
    }
  }

  void want_all_for(Part& receiver) {
    for (auto& [conn, p] : parts) {
      if (conn == receiver.conn || p.room != receiver.room || !p.session) continue;
      for (const auto& [mid, screen] : p.published) {
        StreamKey key{conn, mid};
        if (!receiver.forwards.count(key) &&
            std::find(receiver.wanted.begin(), receiver.wanted.end(), key) == receiver.wanted.end())
          receiver.wanted.push_back(key);
      }
    }
  }

  // Adds the wanted streams as m-lines and sends "track" for each, then the offer (of every
  // line: an offer after a failed one is a fresh start as well).
  void renegotiate(Part& r) {
    if (!r.session || r.pending) return;
    const auto now = Clock::now();
    if (r.reoffer_at && now < *r.reoffer_at) return;
    if (r.wanted.empty() && !r.lines_removed && !r.reoffer_at) return;
    r.reoffer_at.reset();
    r.lines_removed = false;
    for (const auto& key : r.wanted) {
      auto src = parts.find(key.first);
      if (src == parts.end() || !src->second.session) continue;
      auto kind = src->second.session->kind_of(key.second);
      if (!kind || *kind == rtc::MediaKind::Other) continue;
      // Takes a departed stream's line when there is one; nothing when the receiver agreed to
      // no codec of this kind.
      std::string mid = r.session->add_media(*kind);
      if (mid.empty()) continue;
      r.forwards[key] = mid;
      r.sources[mid] = key;
      if (*kind == rtc::MediaKind::Video) r.awaiting_key.insert(mid);
      signal(r.conn, {{"t", "track"},
                      {"mid", mid},
                      {"peer", src->second.pid},
                      {"kind", *kind == rtc::MediaKind::Audio ? "audio" : "video"},
                      {"screen", src->second.published[key.second]}});
    }
    r.wanted.clear();
    auto offer = r.session->create_offer();
    if (!offer) {
      signal(r.conn, {{"t", "error"}, {"code", "media"}, {"msg", offer.error()}});
      return;
    }
    signal(r.conn, {{"t", "offer"}, {"sdp", rtc::render_sdp(offer->offer)}});
    r.pending = std::move(*offer);
    r.offer_sent = now;
  }

  void on_offer(Part& p, const json& m) {
    auto text = m.value("sdp", json()).is_string() ? m["sdp"].get<std::string>() : std::string();
    auto sdp = rtc::parse_sdp(text);
    if (!sdp) return signal(p.conn, {{"t", "error"}, {"code", "media"}, {"msg", "Angebot unlesbar"}});
    if (p.session) {
      // A further client offer: answered on the same session.
      auto answer = p.session->accept_offer(*sdp);
      if (!answer) return signal(p.conn, {{"t", "error"}, {"code", "media"}, {"msg", answer.error()}});
      return signal(p.conn, {{"t", "answer"}, {"sdp", rtc::render_sdp(*answer)}});
    }
    auto session = rtc::RtcSession::create(rtc::RtcConfig{true}, Clock::now());
    if (!session) return signal(p.conn, {{"t", "error"}, {"code", "media"}, {"msg", session.error()}});
    if (auto st = (*session)->add_local_candidate(local); !st)
      return signal(p.conn, {{"t", "error"}, {"code", "media"}, {"msg", st.error()}});
    auto answer = (*session)->accept_offer(*sdp);
    if (!answer) return signal(p.conn, {{"t", "error"}, {"code", "media"}, {"msg", answer.error()}});
    p.session = std::move(*session);
    for (const auto& section : answer->media)
      if (!section.ice_ufrag.empty()) {
        p.local_ufrag = section.ice_ufrag;
        break;
      }
    signal(p.conn, {{"t", "answer"}, {"sdp", rtc::render_sdp(*answer)}});
  }

  void on_answer(Part& p, const json& m) {
    if (!p.session || !p.pending) return;
    auto text = m.value("sdp", json()).is_string() ? m["sdp"].get<std::string>() : std::string();
    auto sdp = rtc::parse_sdp(text);
    const auto now = Clock::now();
    if (!sdp) {
      signal(p.conn, {{"t", "error"}, {"code", "media"}, {"msg", "Antwort unlesbar"}});
      return offer_failed(p, "Antwort unlesbar", now);
    }
    // An answer has the offer's lines in the offer's order (a rejected one may lack its id);
    // one that does not (a late answer to an offer given up since) is not this offer's and
    // leaves it outstanding.
    const auto& offered = p.pending->offer.media;
    bool fits = offered.size() == sdp->media.size();
    for (std::size_t i = 0; fits && i < offered.size(); ++i)
      fits = sdp->media[i].mid == offered[i].mid || (sdp->media[i].mid.empty() && sdp->media[i].port == 0);
    if (!fits) {
      log(fmt::format("Raum {}: Teilnehmer {}: Antwort mit anderen Leitungen als das Angebot verworfen",
                      printable(p.room), p.pid));
      return;
    }
    auto pending = std::move(*p.pending);
    p.pending.reset();
    if (auto st = p.session->accept_answer(*sdp, std::move(pending)); !st) {
      signal(p.conn, {{"t", "error"}, {"code", "media"}, {"msg", st.error()}});
      return offer_failed(p, "Antwort abgelehnt (" + printable(st.error()) + ")", now);
    }
    p.failed_offers = 0;
    start_streams(p, now);
    renegotiate(p);
  }

  // Writable video lines waiting for a start get the cached key frame when nothing was sent
  // after it, else the sender is asked for a fresh one.
  void start_streams(Part& r, Clock::time_point now) {
    for (auto it = r.awaiting_key.begin(); it != r.awaiting_key.end();) {
      const std::string mid = *it;
      auto source = r.sources.find(mid);
      if (source == r.sources.end()) {
        it = r.awaiting_key.erase(it);
        continue;
      }
      ++it;
      if (!r.session->can_write(mid)) continue;
      auto st = streams.find(source->second);
      auto src = parts.find(source->second.first);
      if (st != streams.end() && st->second.key && src != parts.end()) {
        auto codec = src->second.session->codec_name(st->second.key->payload_type);
        if (codec && write_to(src->second, r, mid, *st->second.key, lower(*codec), now)) {
          r.awaiting_key.erase(mid);
          count(&Counters::keyframes_from_cache);
          continue;
        }
      }
      ask_for_key(source->second, now);
    }
  }

  // Asks the sender of a stream for a key frame, at most once per kKeyRepeat.
  void ask_for_key(const StreamKey& key, Clock::time_point now) {
    auto src = parts.find(key.first);
    auto found = streams.find(key);
    if (src == parts.end() || !src->second.session || found == streams.end()) return;  // nothing sent yet
    auto& st = found->second;
    if (st.asked && now - *st.asked < kKeyRepeat) return;
    st.asked = now;
    src->second.session->request_keyframe(key.second);
    count(&Counters::keyframe_requests);
    ++rooms[src->second.room].keyframe_requests;
  }

  // Every pass: lines that became writable since (the connection may come up after the
  // answer) start, and the requests for streams a receiver still waits on are repeated.
  void serve_waiting_receivers(Clock::time_point now) {
    for (auto& [conn, r] : parts)
      if (r.session && !r.awaiting_key.empty()) start_streams(r, now);
  }

  void on_publish(Part& p, const json& m) {
    if (!p.session) return;
    auto mid = m.value("mid", json()).is_string() ? m["mid"].get<std::string>() : std::string();
    auto kind = p.session->kind_of(mid);
    if (!kind) return signal(p.conn, {{"t", "error"}, {"code", "media"}, {"msg", "Unbekannte Medien-ID"}});
    bool screen = m.value("screen", json()).is_boolean() && m["screen"].get<bool>();
    p.published[mid] = screen;
    for (auto& [conn, r] : parts) {
      if (conn == p.conn || r.room != p.room || !r.session) continue;
      want_all_for(r);
      renegotiate(r);
    }
    // The publisher itself receives what is there already.
    want_all_for(p);
    renegotiate(p);
  }

  void command(Command c) {
    if (auto* t = std::get_if<MeetMedia::Tuning>(&c)) {
      tuning = std::move(*t);
      next_report = Clock::now() + tuning.report_every;
    } else if (auto* j = std::get_if<Joined>(&c)) {
      Part p;
      p.conn = j->conn;
      p.pid = j->pid;
      p.room = j->room;
      parts[j->conn] = std::move(p);
    } else if (auto* l = std::get_if<Left>(&c)) {
      auto gone = parts.find(l->conn);
      if (gone == parts.end()) return;
      const std::string room = gone->second.room;
      parts.erase(gone);
      if (std::none_of(parts.begin(), parts.end(), [&](const auto& p) { return p.second.room == room; })) {
        // The room's last report, then its counters go.
        if (rooms.count(room)) report(room);
        rooms.erase(room);
      }
      std::erase_if(streams, [&](const auto& s) { return s.first.first == l->conn; });
      for (auto& [conn, r] : parts) {
        std::erase_if(r.wanted, [&](const StreamKey& k) { return k.first == l->conn; });
        // The departed streams' lines go to port 0 and are taken by the next tracks.
        for (auto it = r.forwards.begin(); it != r.forwards.end();) {
          if (it->first.first != l->conn) {
            ++it;
            continue;
          }
          r.session->remove_media(it->second);
          r.sources.erase(it->second);
          r.awaiting_key.erase(it->second);
          r.lines_removed = true;
          it = r.forwards.erase(it);
        }
        renegotiate(r);
      }
    } else if (auto* m = std::get_if<Message>(&c)) {
      auto it = parts.find(m->conn);
      if (it == parts.end()) return;
      json msg = json::parse(m->text, nullptr, false);
      if (!msg.is_object()) return;
      if (m->type == "offer") on_offer(it->second, msg);
      else if (m->type == "answer") on_answer(it->second, msg);
      else if (m->type == "publish") on_publish(it->second, msg);
      else if (m->type == "error") on_error(it->second, msg);
    }
  }

  // Writes a sender's frame on a receiver's line with the receiver's payload type for the same
  // codec set-up (the same H.264 profile where the receiver agreed to it).
  bool write_to(Part& src, Part& r, const std::string& mid, const rtc::MediaData& d, const std::string& codec,
                Clock::time_point now) {
    if (!r.session->can_write(mid)) return false;
    std::optional<std::string> profile;
    for (const auto& c : src.session->negotiated_codecs(d.mid))
      if (c.pt == d.payload_type) profile = rtc::fmtp_value(c.fmtp, "profile-level-id");
    std::optional<int> pt;
    for (const auto& c : r.session->negotiated_codecs(mid)) {
      if (lower(c.name) != codec) continue;
      if (!pt) pt = c.pt;
      if (profile && rtc::fmtp_value(c.fmtp, "profile-level-id") == profile) {
        pt = c.pt;
        break;
      }
    }
    if (!pt) return false;
    if (!r.session->write(mid, *pt, now, d.rtp_time, d.payload)) return false;
    count(&Counters::frames_out);
    ++rooms[r.room].frames_out;
    return true;
  }

  void forward(Part& src, const rtc::MediaData& d, Clock::time_point now) {
    count(&Counters::frames_in);
    auto name = src.session->codec_name(d.payload_type);
    if (!name) return;
    std::string codec = lower(*name);
    StreamKey key{src.conn, d.mid};
    bool video = codec == "h264";
    if (codec == "opus") measure(src, d);
    if (video) {
      auto& st = streams[key];
      if (d.keyframe) {
        st.key = d;
        st.asked.reset();  // the next request is a new one
      } else {
        st.key.reset();  // a key frame with pictures after it is no start for anyone
      }
    }
    for (auto& [conn, r] : parts) {
      if (conn == src.conn || r.room != src.room || !r.session) continue;
      auto f = r.forwards.find(key);
      if (f == r.forwards.end()) continue;
      if (video && r.awaiting_key.count(f->second)) {
        // Held back until a key frame: a picture predicted from frames this receiver never got
        // decodes wrong.
        if (!d.keyframe) {
          if (r.session->can_write(f->second)) ask_for_key(key, now);
          continue;
        }
        if (!write_to(src, r, f->second, d, codec, now)) continue;
        r.awaiting_key.erase(f->second);
        continue;
      }
      write_to(src, r, f->second, d, codec, now);
    }
  }

  // A receiver lost pictures: its pictures are held until a fresh key frame comes.
  void key_request(Part& r, const std::string& mid, Clock::time_point now) {
    auto s = r.sources.find(mid);
    if (s == r.sources.end()) return;
    auto src = parts.find(s->second.first);
    if (src == parts.end() || !src->second.session) return;
    if (src->second.session->kind_of(s->second.second) != rtc::MediaKind::Video) return;
    r.awaiting_key.insert(mid);
    ask_for_key(s->second, now);
  }

  // Drains one session's output; the time of its next timer.
  std::optional<Clock::time_point> drain(Part& p, Clock::time_point now) {
    for (;;) {
      auto out = p.session->poll_output();
      if (auto* t = std::get_if<rtc::Transmit>(&out)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, t->destination.ip.data(), 4);
        to.sin_port = htons(t->destination.port);
        (void)::sendto(socket, t->data.data(), t->data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      } else if (auto* e = std::get_if<rtc::Event>(&out)) {
        if (auto* d = std::get_if<rtc::MediaData>(e)) forward(p, *d, now);
        else if (auto* k = std::get_if<rtc::KeyframeRequest>(e)) key_request(p, k->mid, now);
      } else {
        return std::get<rtc::Timeout>(out).at;
      }
    }
  }

  void run() {
    std::vector<std::uint8_t> buffer(2048);
    int pass = 0;
    while (!stop) {
      if (++pass % 64 == 0) {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        std::lock_guard lock(counters_mutex);
        counters.thread_cpu_ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
      }
      while (auto c = command_rx.try_recv()) command(std::move(*c));
      auto now = Clock::now();
      if (now >= next_speaker_check) {
        next_speaker_check = now + kSpeakerWindow;
        check_speakers();
      }
      serve_waiting_receivers(now);
      check_offers(now);
      report_rooms(now);
      auto next = now + std::chrono::milliseconds(5);
      for (auto& [conn, p] : parts) {
        if (!p.session) continue;
        p.session->handle_timeout(now);
        if (auto at = drain(p, now); at && *at < next) next = *at;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      pollfd pfd{socket, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(wait, 0, 5))) <= 0) continue;
      for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        rtc::SocketAddr source;
        std::memcpy(source.ip.data(), &from.sin_addr, 4);
        source.port = ntohs(from.sin_port);
        rtc::Datagram dg{source, local, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n))};
        now = Clock::now();
        Part* owner = nullptr;
        for (auto& [conn, p] : parts)
          if (p.session && p.address == source) owner = &p;
        if (owner) {
          (void)owner->session->handle_input(dg, now);
        } else {
          // A new address: the session whose credentials the check carries takes it.
          auto user = stun_username(dg.data);
          std::string ufrag = user ? user->substr(0, user->find(':')) : std::string();
          for (auto& [conn, p] : parts) {
            if (!p.session || p.address || ufrag.empty() || p.local_ufrag != ufrag) continue;
            if (p.session->handle_input(dg, now)) {
              p.address = source;
              owner = &p;
              break;
            }
          }
        }
        if (owner) drain(*owner, now);
      }
    }
  }
};

MeetMedia::MeetMedia(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MeetMedia::~MeetMedia() = default;

Result<std::shared_ptr<MeetMedia>> MeetMedia::start(const std::string& host, std::uint16_t port, SignalSink sink) {
  auto ip = rtc::parse_ipv4(host);
  if (!ip) return fail(fmt::format("Medien nur ueber IPv4: {}", host));
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (impl->socket < 0) return fail(fmt::format("UDP-Socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, ip->data(), 4);
  a.sin_port = htons(port);
  if (::bind(impl->socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return fail(fmt::format("UDP {}:{}: {}", host, port, std::strerror(errno)));
  socklen_t len = sizeof a;
  ::getsockname(impl->socket, reinterpret_cast<sockaddr*>(&a), &len);
  impl->local.ip = *ip;
  impl->local.port = ntohs(a.sin_port);
  auto [tx, rx] = make_queue<Command>();
  impl->commands = std::move(tx);
  impl->command_rx = std::move(rx);
  auto* raw = impl.get();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "meetmedia");
    raw->run();
  });
  return std::shared_ptr<MeetMedia>(new MeetMedia(std::move(impl)));
}

std::uint16_t MeetMedia::port() const { return impl_->local.port; }

void MeetMedia::joined(ConnId conn, std::uint64_t participant, const std::string& room) {
  impl_->commands.send(Joined{conn, participant, room});
}
void MeetMedia::left(ConnId conn) { impl_->commands.send(Left{conn}); }
void MeetMedia::message(ConnId conn, const std::string& type, const std::string& json_text) {
  impl_->commands.send(Message{conn, type, json_text});
}

void MeetMedia::tune(Tuning tuning) { impl_->commands.send(std::move(tuning)); }

MeetMedia::Counters MeetMedia::counters() const {
  std::lock_guard lock(impl_->counters_mutex);
  return impl_->counters;
}

}  // namespace qx::server
