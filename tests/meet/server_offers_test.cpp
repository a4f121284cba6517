// The meeting server's renegotiation as a peer that follows RFC 9429 (JSEP) and RFC 8843
// (BUNDLE) sees it: every offer after a departure, a recycle and a rejoin carries on each line
// what such a peer checks, and keeps the lines of the offer before; an offer the participant
// refuses or leaves unanswered is logged and followed by a fresh one; the relay's counters
// reach the log while a room is active.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "meet/signalling_client.h"
#include "rtc/sdp.h"
#include "rtc/session.h"
#include "server/meetings/meet_media.h"
#include "server/meetings/meet_server.h"

namespace qx::meet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// ---- an offer as text, read without our own SDP parser ----

struct Section {
  std::string kind, port, proto;
  std::vector<std::string> formats;
  std::multimap<std::string, std::string> attrs;  // name -> value ("" for a flag)
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    auto [a, b] = attrs.equal_range(name);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
  bool has(const std::string& name) const { return attrs.count(name) > 0; }
  std::string mid() const {
    auto v = values("mid");
    return v.empty() ? "" : v.front();
  }
};

struct OfferText {
  std::uint64_t version = 0;
  std::vector<std::string> bundle;
  Section session;  // attributes before the first m-line
  std::vector<Section> media;
};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

OfferText read_offer(const std::string& text) {
  OfferText o;
  std::istringstream in(text);
  Section* at = &o.session;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string v = line.substr(2);
    if (line[0] == 'o') {
      auto w = words(v);
      if (w.size() > 2) o.version = std::stoull(w[2]);
    } else if (line[0] == 'm') {
      auto w = words(v);
      Section s;
      if (w.size() >= 3) {
        s.kind = w[0];
        s.port = w[1];
        s.proto = w[2];
        s.formats.assign(w.begin() + 3, w.end());
      }
      o.media.push_back(s);
      at = &o.media.back();
    } else if (line[0] == 'a') {
      auto colon = v.find(':');
      const std::string name = v.substr(0, colon);
      const std::string value = colon == std::string::npos ? "" : v.substr(colon + 1);
      if (name == "group" && value.starts_with("BUNDLE")) {
        auto w = words(value);
        o.bundle.assign(w.begin() + 1, w.end());
      }
      at->attrs.emplace(name, value);
    }
  }
  return o;
}

// What a conforming peer checks on one offer, and on it against the offer before it in the same
// session (`seen`: every media id offered in the session so far).
std::vector<std::string> offer_faults(const OfferText& o, const OfferText* before, std::set<std::string>& seen) {
  std::vector<std::string> faults;
  auto fault = [&](std::size_t i, const std::string& what) { faults.push_back("Zeile " + std::to_string(i) + ": " + what); };
  auto in_bundle = [&](const std::string& mid) { return std::count(o.bundle.begin(), o.bundle.end(), mid) > 0; };
  std::map<std::string, std::string> pt_meaning;  // payload type -> rtpmap and fmtp, over the bundle
  for (std::size_t i = 0; i < o.media.size(); ++i) {
    const Section& m = o.media[i];
    const bool rejected = m.port == "0";
    if (m.values("mid").size() != 1) fault(i, "nicht genau ein a=mid");
    // ICE credentials for every line (session-level ones count for all).
    for (const char* a : {"ice-ufrag", "ice-pwd"})
      if (!m.has(a) && !o.session.has(a)) fault(i, std::string("a=") + a + " fehlt");
    bool sha256 = false;
    for (const auto& f : m.values("fingerprint")) sha256 |= f.starts_with("sha-256 ");
    for (const auto& f : o.session.values("fingerprint")) sha256 |= f.starts_with("sha-256 ");
    if (!sha256) fault(i, "kein sha-256-Fingerabdruck");
    auto setup = m.values("setup");
    if (setup.empty()) setup = o.session.values("setup");
    if (setup != std::vector<std::string>{"actpass"}) fault(i, "a=setup:actpass fehlt");
    int directions = 0;
    for (const char* d : {"sendrecv", "sendonly", "recvonly", "inactive"}) directions += static_cast<int>(m.values(d).size());
    if (directions != 1) fault(i, "nicht genau eine Richtung");
    if (m.proto.find("RTP") != std::string::npos) {
      if (!m.has("rtcp-mux")) fault(i, "a=rtcp-mux fehlt");
      if (m.formats.empty()) fault(i, "keine Formate");
      for (const auto& f : m.formats) {
        bool mapped = false;
        for (const auto& r : m.values("rtpmap")) mapped |= r.starts_with(f + " ");
        if (!mapped) fault(i, "Format " + f + " ohne a=rtpmap");
      }
    }
    if (rejected) {
      if (!m.has("inactive")) fault(i, "abgelehnte Zeile nicht a=inactive");
      if (in_bundle(m.mid())) fault(i, "abgelehnte Zeile in der BUNDLE-Gruppe");
      for (const char* a : {"bundle-only", "candidate", "ssrc", "msid"})
        if (m.has(a)) fault(i, std::string("abgelehnte Zeile mit a=") + a);
    } else {
      if (!in_bundle(m.mid())) fault(i, "Zeile fehlt in der BUNDLE-Gruppe");
      std::map<std::string, std::string> here;
      for (const auto& r : m.values("rtpmap")) here[r.substr(0, r.find(' '))] += "rtpmap " + r.substr(r.find(' ') + 1);
      for (const auto& f : m.values("fmtp")) here[f.substr(0, f.find(' '))] += " fmtp " + f.substr(f.find(' ') + 1);
      for (const auto& [pt, meaning] : here)
        if (!pt_meaning.emplace(pt, meaning).second && pt_meaning[pt] != meaning)
          fault(i, "Nutzlasttyp " + pt + " mit zwei Bedeutungen im Buendel");
    }
  }
  if (before) {
    if (o.version <= before->version) faults.push_back("Sitzungsversion steigt nicht");
    if (o.media.size() < before->media.size()) faults.push_back("Zeilen verschwunden");
    for (std::size_t i = 0; i < std::min(o.media.size(), before->media.size()); ++i) {
      const Section &now = o.media[i], &was = before->media[i];
      if (now.mid() == was.mid()) {
        if (now.kind != was.kind) fault(i, "Medienart gewechselt");
      } else if (was.port != "0") {
        fault(i, "Zeile im Gebrauch mit neuer Kennung");
      } else if (seen.count(now.mid())) {
        fault(i, "wiederverwendete Zeile mit alter Kennung " + now.mid());
      }
    }
  }
  for (const auto& m : o.media) seen.insert(m.mid());
  return faults;
}

// ---- a participant on our stack, driven by the test ----

enum class OnOffer { Answer, Refuse, Ignore };

struct Peer {
  std::string name;
  SignalHandle sig;
  std::unique_ptr<rtc::RtcSession> session;
  int sock = -1;
  std::optional<rtc::PendingOffer> pending;
  std::string own_offer;
  std::vector<std::string> mids;
  std::uint64_t me = 0;
  std::vector<OnOffer> script;  // what becomes of the server's first offers; the rest are answered
  std::vector<std::string> offers;  // the server's offers as received
  std::vector<Clock::time_point> offer_times;
  std::vector<std::string> failures;
  bool left = false;

  explicit Peer(std::string n) : name(std::move(n)) {}
  ~Peer() {
    if (!left) leave();
    if (sock >= 0) ::close(sock);
  }

  bool start(const std::string& url) {
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    auto s = rtc::RtcSession::create({}, Clock::now());
    if (!s) return false;
    session = std::move(*s);
    if (!session->add_local_candidate({{127, 0, 0, 1}, ntohs(a.sin_port)})) return false;
    mids = {session->add_media(rtc::MediaKind::Audio), session->add_media(rtc::MediaKind::Video),
            session->add_media(rtc::MediaKind::Video)};
    auto offer = session->create_offer();
    if (!offer) return false;
    own_offer = rtc::render_sdp(offer->offer);
    pending = std::move(*offer);
    auto sg = start_signalling(url, "100", "geheim", name, "");
    if (!sg) return false;
    sig = std::move(*sg);
    return true;
  }

  void leave() {
    left = true;
    sig.commands.send(Leave{});
    drop_signal_handle(sig);
  }

  void answer(const std::string& text) {
    auto parsed = rtc::parse_sdp(text);
    if (!parsed) return failures.push_back("SDP: " + parsed.error());
    auto answer = session->accept_offer(*parsed);
    if (!answer) return failures.push_back("Angebot: " + answer.error());
    send_raw(sig.commands, json{{"t", "answer"}, {"sdp", rtc::render_sdp(*answer)}});
  }

  void pump() {
    if (left) return;
    for (auto& e : drain_meet_events(sig.events)) {
      if (auto* w = std::get_if<ev::Willkommen>(&e)) {
        me = w->ich;
        send_raw(sig.commands, json{{"t", "offer"}, {"sdp", own_offer}});
      } else if (auto* sdp = std::get_if<ev::Sdp>(&e)) {
        if (sdp->art == "answer" && pending) {
          auto parsed = rtc::parse_sdp(sdp->sdp);
          auto pend = std::move(*pending);
          pending.reset();
          if (!parsed || !session->accept_answer(*parsed, std::move(pend))) failures.push_back("Antwort");
          for (std::size_t i = 0; i < mids.size(); ++i)
            send_raw(sig.commands, json{{"t", "publish"}, {"mid", mids[i]}, {"screen", i == 2}});
        } else if (sdp->art == "offer") {
          offers.push_back(sdp->sdp);
          offer_times.push_back(Clock::now());
          const auto policy = offers.size() <= script.size() ? script[offers.size() - 1] : OnOffer::Answer;
          if (policy == OnOffer::Answer) answer(sdp->sdp);
          else if (policy == OnOffer::Refuse)
            send_raw(sig.commands, json{{"t", "error"}, {"code", "offer"}, {"msg", "Angebot: nicht annehmbar\n"}});
        }
      } else if (auto* f = std::get_if<ev::Fehler>(&e)) {
        failures.push_back(f->code + ": " + f->text);
      }
    }
  }
};

struct Room {
  std::unique_ptr<server::MeetServer> srv;
  std::mutex log_mutex;  // guards log
  std::vector<std::string> log;
  std::vector<Peer*> peers;

  ~Room() { srv.reset(); }  // the media thread writes to the log until then
  explicit Room(server::MeetMedia::Tuning tuning = {}) {
    auto hub = std::make_shared<server::SignalHub>();
    hub->add_room({"100", "Runde", "geheim"});
    auto started = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
    EXPECT_TRUE(started) << started.error();
    srv = std::move(*started);
    tuning.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    srv->media()->tune(tuning);
  }
  bool join(Peer& p) {
    peers.push_back(&p);
    return p.start(srv->url());
  }
  void forget(Peer& p) { std::erase(peers, &p); }
  void run(std::chrono::milliseconds span) {
    for (auto until = Clock::now() + span; Clock::now() < until;) {
      for (auto* p : peers) p->pump();
      std::this_thread::sleep_for(5ms);
    }
  }
  // Runs until `done` holds (at most 10 s), then 300 ms more for what follows from it.
  bool run_until(const std::function<bool()>& done) {
    for (auto until = Clock::now() + 10s; Clock::now() < until && !done();) run(10ms);
    run(300ms);
    return done();
  }
  std::vector<std::string> lines_with(const std::string& part) {
    std::lock_guard lock(log_mutex);
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

int count_rejected(const OfferText& o) {
  return static_cast<int>(std::count_if(o.media.begin(), o.media.end(), [](const Section& s) { return s.port == "0"; }));
}

int count_recycled(const OfferText& o, const OfferText& before) {
  int n = 0;
  for (std::size_t i = 0; i < std::min(o.media.size(), before.media.size()); ++i)
    n += o.media[i].mid() != before.media[i].mid();
  return n;
}

TEST(ServerOffers, AfterADepartureARecycleAndARejoinEveryOfferIsOneAConformingPeerAccepts) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  Room room;
  auto observer = std::make_unique<Peer>("Olga");
  Peer anna("Anna"), ben("Ben");
  ASSERT_TRUE(room.join(*observer));
  ASSERT_TRUE(room.join(anna));
  ASSERT_TRUE(room.join(ben));
  // Olga's three lines and three for each of the two others.
  ASSERT_TRUE(room.run_until([&] {
    return !observer->offers.empty() && read_offer(observer->offers.back()).media.size() == 9 &&
           count_rejected(read_offer(observer->offers.back())) == 0;
  }));

  std::unique_ptr<Peer> cem, ben_again, olga_again;
  struct Step {
    const char* what;
    std::function<void()> act;
    std::function<Peer&()> watched;  // whose offers the step looks at
    bool first_of_session;           // the watched participant's first server offer
    int rejected, recycled;          // in the step's last offer, against the one before the step
  };
  const std::vector<Step> steps = {
      {"Anna geht", [&] { anna.leave(), room.forget(anna); }, [&]() -> Peer& { return *observer; }, false, 3, 0},
      {"Cem kommt auf Annas Zeilen",
       [&] {
         cem = std::make_unique<Peer>("Cem");
         ASSERT_TRUE(room.join(*cem));
       },
       [&]() -> Peer& { return *observer; }, false, 0, 3},
      {"Ben geht und kommt wieder",
       [&] {
         const auto offers = observer->offers.size();
         ben.leave();
         room.forget(ben);
         ASSERT_TRUE(room.run_until([&] { return observer->offers.size() > offers; }));
         ben_again = std::make_unique<Peer>("Ben");
         ASSERT_TRUE(room.join(*ben_again));
       },
       [&]() -> Peer& { return *observer; }, false, 0, 3},
      {"Olga tritt neu bei",
       [&] {
         room.forget(*observer);
         observer.reset();
         olga_again = std::make_unique<Peer>("Olga");
         ASSERT_TRUE(room.join(*olga_again));
       },
       [&]() -> Peer& { return *olga_again; }, true, 0, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t offers_before = step.first_of_session ? 0 : step.watched().offers.size();
    const std::string before_text = offers_before ? step.watched().offers.back() : "";
    step.act();
    Peer& p = step.watched();
    // Settled: an offer came, and the answers leave nothing more to offer.
    ASSERT_TRUE(room.run_until([&] { return p.offers.size() > offers_before; }));
    room.run(300ms);
    std::set<std::string> seen;
    std::optional<OfferText> previous;
    for (std::size_t i = 0; i < p.offers.size(); ++i) {
      OfferText o = read_offer(p.offers[i]);
      auto faults = offer_faults(o, previous ? &*previous : nullptr, seen);
      if (i >= offers_before) {
        EXPECT_TRUE(faults.empty()) << "Angebot " << i << ": " << ::testing::PrintToString(faults) << "\n" << p.offers[i];
      }
      previous = o;
    }
    const OfferText last = read_offer(p.offers.back());
    EXPECT_EQ(count_rejected(last), step.rejected) << p.offers.back();
    if (!step.first_of_session) {
      EXPECT_EQ(count_recycled(last, read_offer(before_text)), step.recycled) << p.offers.back();
    }
    EXPECT_EQ(last.media.size(), 9u) << p.offers.back();
    EXPECT_TRUE(p.failures.empty()) << ::testing::PrintToString(p.failures);
  }
  EXPECT_EQ(room.srv->media()->counters().offers_refused, 0u);
  EXPECT_EQ(room.srv->media()->counters().offers_unanswered, 0u);
  unsetenv("QX_RTC_HOST");
}

// A participant refuses the server's offer (its "error") or leaves it unanswered: the server
// logs it and sends a fresh offer of every line, which the participant then takes.
TEST(ServerOffers, ARefusedOrUnansweredOfferIsLoggedAndFollowedByAFreshOne) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  struct Case {
    const char* what;
    OnOffer first;
    const char* logged;
    std::uint64_t server::MeetMedia::Counters::*counter;
  };
  const Case cases[] = {
      {"abgelehnt", OnOffer::Refuse, "Angebot abgelehnt (offer: Angebot: nicht annehmbar?)",
       &server::MeetMedia::Counters::offers_refused},
      {"unbeantwortet", OnOffer::Ignore, "Angebot nach 500 ms unbeantwortet", &server::MeetMedia::Counters::offers_unanswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server::MeetMedia::Tuning tuning;
    tuning.answer_within = 500ms;
    Room room(tuning);
    Peer anna("Anna"), ben("Ben");
    ben.script = {c.first};
    ASSERT_TRUE(room.join(anna));
    ASSERT_TRUE(room.join(ben));
    ASSERT_TRUE(room.run_until([&] { return ben.offers.size() >= 2; }));
    room.run(1500ms);
    // The refused offer and the fresh one describe the same lines; nothing follows the answer.
    ASSERT_EQ(ben.offers.size(), 2u) << ::testing::PrintToString(room.lines_with(""));
    const OfferText first = read_offer(ben.offers[0]), fresh = read_offer(ben.offers[1]);
    std::set<std::string> seen;
    offer_faults(first, nullptr, seen);
    EXPECT_TRUE(offer_faults(fresh, &first, seen).empty()) << ben.offers[1];
    EXPECT_EQ(count_recycled(fresh, first), 0);
    EXPECT_EQ(fresh.media.size(), 6u);
    EXPECT_EQ(room.srv->media()->counters().*c.counter, 1u);
    auto logged = room.lines_with(c.logged);
    ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(room.lines_with(""));
    EXPECT_NE(logged[0].find("Teilnehmer " + std::to_string(ben.me)), std::string::npos) << logged[0];
    EXPECT_TRUE(ben.failures.empty()) << ::testing::PrintToString(ben.failures);
  }
  unsetenv("QX_RTC_HOST");
}

// An answer that comes after its offer was given up (and a fresh one with more lines went out)
// is not taken for the fresh one: the lines only the fresh one has stay in use.
TEST(ServerOffers, ALateAnswerToAnOfferGivenUpIsNotTakenForTheFreshOne) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  server::MeetMedia::Tuning tuning;
  tuning.answer_within = 2500ms;  // ample for the answers below
  Room room(tuning);
  Peer anna("Anna"), ben("Ben");
  ben.script = {OnOffer::Ignore, OnOffer::Ignore};
  ASSERT_TRUE(room.join(anna));
  ASSERT_TRUE(room.join(ben));
  ASSERT_TRUE(room.run_until([&] { return ben.offers.size() >= 1; }));
  // Cem comes while Ben's first offer is outstanding: only the fresh offer has his lines.
  Peer cem("Cem");
  ASSERT_TRUE(room.join(cem));
  ASSERT_TRUE(room.run_until([&] { return ben.offers.size() >= 2; }));
  const OfferText first = read_offer(ben.offers[0]), fresh = read_offer(ben.offers[1]);
  ASSERT_GT(fresh.media.size(), first.media.size());
  ben.answer(ben.offers[0]);  // late
  room.run(100ms);
  ben.answer(ben.offers[1]);
  room.run(300ms);
  // Dora's lines come in a later offer; the lines only the fresh offer had are still in use
  // there, under their ids.
  const auto offers = ben.offers.size();
  Peer dora("Dora");
  ASSERT_TRUE(room.join(dora));
  ASSERT_TRUE(room.run_until([&] { return ben.offers.size() > offers; }));
  const OfferText next = read_offer(ben.offers.back());
  ASSERT_GT(next.media.size(), fresh.media.size()) << ben.offers.back();
  for (std::size_t i = first.media.size(); i < fresh.media.size(); ++i) {
    EXPECT_EQ(next.media[i].mid(), fresh.media[i].mid()) << i;
    EXPECT_NE(next.media[i].port, "0") << i;
  }
  EXPECT_EQ(room.lines_with("Antwort mit anderen Leitungen als das Angebot verworfen").size(), 1u);
  EXPECT_EQ(room.srv->media()->counters().offers_unanswered, 1u);
  EXPECT_TRUE(ben.failures.empty()) << ::testing::PrintToString(ben.failures);
  unsetenv("QX_RTC_HOST");
}

// A participant that refuses every offer gets fresh ones with a growing pause, never a flood.
TEST(ServerOffers, RepeatedRefusalsAreAnsweredWithAGrowingPause) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  Room room;
  Peer anna("Anna"), ben("Ben");
  ben.script = std::vector<OnOffer>(10, OnOffer::Refuse);
  ASSERT_TRUE(room.join(anna));
  ASSERT_TRUE(room.join(ben));
  ASSERT_TRUE(room.run_until([&] { return ben.offers.size() >= 4; }));
  // The first fresh offer comes at once, then after 1 s, then after 2 s.
  EXPECT_GE(ben.offer_times[2] - ben.offer_times[1], 900ms);
  EXPECT_GE(ben.offer_times[3] - ben.offer_times[2], 1900ms);
  EXPECT_LE(ben.offers.size(), 5u);
  EXPECT_GE(room.srv->media()->counters().offers_refused, 3u);
  unsetenv("QX_RTC_HOST");
}

// While a room has participants its counters reach the log at the interval; the last one out
// gets the room's final line.
TEST(ServerOffers, TheRelaysCountersReachTheLogWhileARoomIsActive) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  server::MeetMedia::Tuning tuning;
  tuning.report_every = 200ms;
  Room room(tuning);
  Peer anna("Anna"), ben("Ben");
  ASSERT_TRUE(room.join(anna));
  ASSERT_TRUE(room.join(ben));
  room.run(1500ms);
  auto lines = room.lines_with("Raum 100: 2 Teilnehmer, 6 Stroeme auf 6 Empfangsleitungen");
  EXPECT_GE(lines.size(), 3u) << ::testing::PrintToString(room.lines_with(""));
  anna.leave();
  room.forget(anna);
  ben.leave();
  room.forget(ben);
  room.run(500ms);
  const auto all = room.lines_with("Raum 100");
  ASSERT_FALSE(all.empty());
  EXPECT_NE(all.back().find("Raum 100: 0 Teilnehmer"), std::string::npos) << all.back();
  const auto count = all.size();
  room.run(600ms);
  EXPECT_EQ(room.lines_with("Raum 100").size(), count);  // an empty room says nothing
  unsetenv("QX_RTC_HOST");
}

}  // namespace
}  // namespace qx::meet
