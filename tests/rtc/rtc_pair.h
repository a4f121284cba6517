// Two sessions of our stack on a virtual network in virtual time: the client offers (full ICE
// agent), the server answers (ICE-lite). A filter per datagram plays loss, duplication and delay.
#ifndef QX_TESTS_RTC_PAIR_H
#define QX_TESTS_RTC_PAIR_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/session.h"

namespace qx::rtc::test {

struct Fate {
  bool drop = false;
  bool duplicate = false;
  Duration extra_delay{};
};

// from_client, the datagram, its index among datagrams of its kind and direction.
using Filter = std::function<Fate(bool from_client, const Transmit& t, DatagramKind kind, int index)>;

struct RtcPair {
  std::unique_ptr<RtcSession> client, server;
  SocketAddr client_addr{{127, 0, 0, 1}, 40001};
  SocketAddr server_addr{{127, 0, 0, 1}, 40002};
  Instant now = Instant{} + std::chrono::hours(1000);
  Filter filter;
  std::vector<Event> client_events, server_events;
  std::vector<std::string> client_mids;  // audio, camera, screen
  std::map<std::pair<bool, int>, int> counts;
  std::vector<std::pair<bool, Bytes>> sent;  // every datagram put on the wire (after the filter)

  struct InFlight {
    Instant at;
    bool to_server;
    SocketAddr from;
    Bytes data;
  };
  std::vector<InFlight> flight;

  void make(RtcConfig client_config = {}, RtcConfig server_config = {true}) {
    client = std::move(*RtcSession::create(client_config, now));
    server = std::move(*RtcSession::create(server_config, now));
    ASSERT_TRUE(client->add_local_candidate(client_addr));
    ASSERT_TRUE(server->add_local_candidate(server_addr));
  }

  // Offer with audio, camera and screen; the server answers; the texts pass through SDP.
  void negotiate() {
    make();
    client_mids = {client->add_media(MediaKind::Audio), client->add_media(MediaKind::Video),
                   client->add_media(MediaKind::Video)};
    auto pending = client->create_offer();
    ASSERT_TRUE(pending) << pending.error();
    auto offer = parse_sdp(render_sdp(pending->offer));
    ASSERT_TRUE(offer) << offer.error();
    auto answer = server->accept_offer(*offer);
    ASSERT_TRUE(answer) << answer.error();
    auto answer_parsed = parse_sdp(render_sdp(*answer));
    ASSERT_TRUE(answer_parsed) << answer_parsed.error();
    auto st = client->accept_answer(*answer_parsed, std::move(*pending));
    ASSERT_TRUE(st) << st.error();
  }

  void drain(RtcSession& s, bool is_client, std::optional<Instant>& deadline) {
    while (true) {
      auto out = s.poll_output();
      if (auto* t = std::get_if<Transmit>(&out)) {
        const auto kind = classify_datagram(t->data);
        const int index = counts[{is_client, static_cast<int>(kind)}]++;
        Fate fate = filter ? filter(is_client, *t, kind, index) : Fate{};
        if (fate.drop) continue;
        const SocketAddr from = is_client ? client_addr : server_addr;
        const Instant at = now + milliseconds(1) + fate.extra_delay;
        sent.push_back({is_client, t->data});
        flight.push_back({at, is_client, from, t->data});
        if (fate.duplicate) flight.push_back({at + milliseconds(1), is_client, from, t->data});
        continue;
      }
      if (auto* e = std::get_if<Event>(&out)) {
        (is_client ? client_events : server_events).push_back(std::move(*e));
        continue;
      }
      const Instant at = std::get<Timeout>(out).at;
      if (!deadline || at < *deadline) deadline = at;
      return;
    }
  }

  // Moves datagrams and time until `until` (virtual).
  void run_until(Instant until) {
    while (now < until) {
      std::optional<Instant> next;
      drain(*client, true, next);
      drain(*server, false, next);
      for (const auto& f : flight)
        if (!next || f.at < *next) next = f.at;
      Instant step = next ? std::max(*next, now) : until;
      if (step > until) step = until;
      now = step;
      std::vector<InFlight> due, later;
      for (auto& f : flight) (f.at <= now ? due : later).push_back(std::move(f));
      flight = std::move(later);
      std::stable_sort(due.begin(), due.end(), [](const InFlight& a, const InFlight& b) { return a.at < b.at; });
      for (const auto& f : due) {
        RtcSession& to = f.to_server ? *server : *client;
        const SocketAddr dest = f.to_server ? server_addr : client_addr;
        (void)to.handle_input({f.from, dest, f.data}, now);
      }
      client->handle_timeout(now);
      server->handle_timeout(now);
    }
    std::optional<Instant> ignored;
    drain(*client, true, ignored);
    drain(*server, false, ignored);
  }

  void run_for(Duration d) { run_until(now + d); }

  static bool has_connected(const std::vector<Event>& events) {
    for (const auto& e : events)
      if (std::holds_alternative<Connected>(e)) return true;
    return false;
  }

  static std::vector<MediaData> media_of(const std::vector<Event>& events, const std::string& mid) {
    std::vector<MediaData> out;
    for (const auto& e : events)
      if (auto* m = std::get_if<MediaData>(&e); m && m->mid == mid) out.push_back(*m);
    return out;
  }

  // Runs until both report Connected, at most `limit` of virtual time.
  bool connect(Duration limit = std::chrono::seconds(20)) {
    const Instant end = now + limit;
    while (now < end) {
      run_for(milliseconds(20));
      if (has_connected(client_events) && has_connected(server_events)) return true;
    }
    return false;
  }

  int pt_of(RtcSession& s, const std::string& mid) { return s.negotiated_codecs(mid).at(0).pt; }
};

// An Annex-B access unit: SPS, PPS, then one slice of `slice_size` bytes (type 5 or 1), with
// payload bytes that never form a start code.
inline Bytes make_access_unit(std::size_t slice_size, bool idr, std::uint8_t seed = 1) {
  Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8,
              0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  if (!idr) au.clear();
  au.reserve(au.size() + 4 + slice_size);
  au.insert(au.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41)});
  for (std::size_t i = 1; i < slice_size; ++i) au.push_back(static_cast<std::uint8_t>(((i * 7 + seed) % 250) + 1));
  return au;
}

}  // namespace qx::rtc::test

#endif
