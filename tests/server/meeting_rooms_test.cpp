// The rooms of the meeting API as the signalling opens them: an ended room stays ended under
// racing joins, a full table refuses creation instead of handing out a room nobody can
// enter, expiry and the grace hold at a join, and a room's own host stays its host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "server/meetings/meet_api.h"
#include "server/meetings/meet_server.h"
#include "server/meetings/meet_signal.h"

namespace qx::testing {
namespace {

using nlohmann::json;
using server::ConnId;
using server::SignalOut;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The signalling and the meeting API wired as the meeting server wires them; the hub is
// driven in-process, without sockets.
struct Meetings {
  explicit Meetings(server::MeetApiLimits api_limits = {}, server::SignalLimits hub_limits = {})
      : api(std::make_shared<server::MeetApi>(std::make_shared<server::FaultBoard>(), api_limits,
                                              [this] { return now.load(); })),
        hub(std::make_shared<server::SignalHub>(hub_limits)) {
    auto started = server::MeetServer::start({"127.0.0.1", 0}, api, 1, hub);
    EXPECT_TRUE(started) << started.error();
    if (started) server = std::move(*started);
  }

  // A created room: id and password; empty when refused.
  std::pair<std::string, std::string> create(const std::string& peer, unsigned* status = nullptr) {
    auto reply = api->handle({"POST", "/api/meeting", R"({"titel":"Runde"})", peer});
    if (status) *status = reply.status;
    if (reply.status != 200) return {};
    auto room = json::parse(reply.body);
    return {room["id"], room["passwort"]};
  }
  // The frames to one connection, parsed.
  static std::vector<json> to(const std::vector<SignalOut>& outs, ConnId c) {
    std::vector<json> got;
    for (const auto& o : outs)
      if (o.to == c && !o.text.empty()) got.push_back(json::parse(o.text));
    return got;
  }
  // Joins as `name` from `address` with the device number `qxid`; the frames it got.
  std::vector<json> join(ConnId c, const std::pair<std::string, std::string>& room, const std::string& name,
                         const std::string& qxid = "") {
    return to(join_all(c, room, name, qxid), c);
  }
  // The same, with the frames to everyone.
  std::vector<SignalOut> join_all(ConnId c, const std::pair<std::string, std::string>& room, const std::string& name,
                                  const std::string& qxid = "") {
    return hub->receive(c, json{{"t", "join"}, {"room", room.first}, {"name", name}, {"pass", room.second},
                                {"qxid", qxid}}.dump());
  }
  bool listed(const std::string& id) {
    return api->handle({"GET", "/api/meetings", "", "10.9.9.9"}).body.find(id) != std::string::npos;
  }

  std::atomic<Clock::time_point> now{Clock::time_point(std::chrono::hours(1000))};
  std::shared_ptr<server::MeetApi> api;
  std::shared_ptr<server::SignalHub> hub;
  std::unique_ptr<server::MeetServer> server;
};

std::string kind_of(const std::vector<json>& frames) { return frames.empty() ? "" : frames.front().value("t", ""); }

TEST(MeetingRooms, AJoinRacingTheEndNeverBringsTheRoomBack) {
  server::MeetApiLimits limits;
  limits.rooms_per_minute = 1000000;
  Meetings m(limits);
  constexpr int kRounds = 150, kJoiners = 6;
  int revived = 0, welcomed_unended = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto room = m.create("10.0.0.1");
    ASSERT_FALSE(room.first.empty());
    const ConnId host = m.hub->open("10.0.0.1");
    ASSERT_EQ(kind_of(m.join(host, room, "Host")), "welcome");

    std::vector<ConnId> joiners;
    for (int i = 0; i < kJoiners; ++i) joiners.push_back(m.hub->open("10.0.1." + std::to_string(i)));
    std::vector<std::vector<json>> got(kJoiners);
    std::latch go(kJoiners + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kJoiners; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] = m.join(joiners[i], room, "Gast");
      });
    go.arrive_and_wait();
    const auto end = m.hub->receive(host, json{{"t", "host-action"}, {"action", "end"}, {"peer", nullptr}}.dump());
    for (auto& t : threads) t.join();

    // Whoever was welcomed was in the room when it ended, and heard so.
    for (int i = 0; i < kJoiners; ++i) {
      const std::string first = kind_of(got[i]);
      EXPECT_TRUE(first == "welcome" || first == "ended" || first == "denied") << first;
      if (first == "welcome" && kind_of(Meetings::to(end, joiners[i])) != "ended") ++welcomed_unended;
    }
    if (!m.hub->participants(room.first).empty() || m.listed(room.first)) ++revived;
    for (ConnId c : joiners) m.hub->closed(c);
    m.hub->closed(host);
    // The old id and password never open it again.
    const ConnId late = m.hub->open("10.0.2.1");
    EXPECT_EQ(kind_of(m.join(late, room, "Spaet")), "ended") << "round " << round;
  }
  EXPECT_EQ(revived, 0) << "rounds out of " << kRounds << " in which the ended room came back";
  EXPECT_EQ(welcomed_unended, 0) << "joiners welcomed after the end";
}

TEST(MeetingRooms, AFullTableRefusesCreationAndEveryCreatedRoomOpens) {
  // The signalling opens as many created rooms as the API lists: a stranger who fills the
  // table with joined rooms leaves a clear refusal, never a room that is denied at its join.
  server::MeetApiLimits api_limits;
  api_limits.rooms_per_minute = 1000000;
  api_limits.max_rooms = 300;
  server::SignalLimits hub_limits;
  hub_limits.max_rooms = api_limits.max_rooms;
  Meetings m(api_limits, hub_limits);
  std::size_t created = 0, opened = 0;
  std::string refusal;  // the first join a created room refused
  for (int a = 0; a < 100; ++a) {
    const std::string address = "10.1.0." + std::to_string(a);
    for (int r = 0; r < 10; ++r) {
      unsigned status = 0;
      const auto room = m.create(address, &status);
      if (status != 200) {
        EXPECT_TRUE(status == 429 || status == 503) << status;
        continue;
      }
      ++created;
      const ConnId c = m.hub->open(address);
      const auto got = m.join(c, room, "Fremd");
      if (kind_of(got) == "welcome") ++opened;
      else if (refusal.empty()) refusal = got.empty() ? "nothing" : got.front().dump();
    }
  }
  EXPECT_EQ(created, api_limits.max_rooms);
  EXPECT_EQ(opened, created) << "a created room was refused at its join: " << refusal;

  auto refused = m.api->handle({"POST", "/api/meeting", R"({"titel":"Team"})", "10.2.0.1"});
  EXPECT_EQ(refused.status, 503u);
  EXPECT_NE(refused.body.find("Der Server ist voll"), std::string::npos) << refused.body;
}

TEST(MeetingRooms, ExpiryAndTheGraceHoldAtAJoin) {
  struct Case {
    const char* what;
    bool used;  // joined and left before the wait
    std::chrono::seconds wait;
    const char* answer;
  };
  const Case cases[] = {
      {"never joined, within the expiry", false, 59min, "welcome"},
      {"never joined, past the expiry", false, 61min, "denied"},
      {"everyone left, within the grace", true, 110s, "welcome"},
      {"everyone left, past the grace", true, 130s, "denied"},
  };
  for (const Case& c : cases) {
    Meetings m;
    const auto room = m.create("10.0.0.1");
    if (c.used) {
      const ConnId first = m.hub->open("10.0.0.1");
      ASSERT_EQ(kind_of(m.join(first, room, "A")), "welcome");
      m.hub->closed(first);
    }
    m.now = m.now.load() + c.wait;
    // No list call in between: the join itself applies expiry and grace.
    const ConnId late = m.hub->open("10.0.0.2");
    EXPECT_EQ(kind_of(m.join(late, room, "B")), c.answer) << c.what;
  }
}

TEST(MeetingRooms, TheRoomsOwnHostStaysItsHost) {
  Meetings m;
  const auto room = m.create("10.0.0.1");
  auto host_in = [](const std::vector<json>& frames) { return frames.front()["host"].get<std::uint64_t>(); };
  auto end_by = [&](ConnId c) {
    return m.hub->receive(c, json{{"t", "host-action"}, {"action", "end"}, {"peer", nullptr}}.dump());
  };

  // The creator's connection drops; a guest who had left rejoins first.
  const ConnId creator = m.hub->open("10.0.0.1");
  ASSERT_EQ(kind_of(m.join(creator, room, "Chefin", "123456789")), "welcome");
  const ConnId guest = m.hub->open("10.0.0.2");
  ASSERT_EQ(kind_of(m.join(guest, room, "Gast", "987654321")), "welcome");
  m.hub->closed(guest);
  m.hub->closed(creator);
  const ConnId guest_back = m.hub->open("10.0.0.2");
  const auto guest_welcome = m.join(guest_back, room, "Gast", "987654321");
  ASSERT_EQ(kind_of(guest_welcome), "welcome");
  EXPECT_EQ(host_in(guest_welcome), 0u) << "the guest took the host's role";
  EXPECT_EQ(kind_of(Meetings::to(end_by(guest_back), guest_back)), "error");

  const ConnId creator_back = m.hub->open("10.0.0.1");
  const auto creator_frames = m.join_all(creator_back, room, "Chefin", "123456789");
  const auto creator_welcome = Meetings::to(creator_frames, creator_back);
  ASSERT_EQ(kind_of(creator_welcome), "welcome");
  const auto creator_pid = m.hub->participant_of(creator_back).value();
  EXPECT_EQ(host_in(creator_welcome), creator_pid);
  const auto told = Meetings::to(creator_frames, guest_back);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], (json{{"t", "host"}, {"peer", creator_pid}, {"v", 1}})) << "the guest hears who is host";

  // The host drops while the guest stays: the role passes on and comes back with the host.
  m.hub->closed(creator_back);
  EXPECT_EQ(m.hub->host(room.first), m.hub->participant_of(guest_back));
  const ConnId creator_again = m.hub->open("10.0.0.1");
  const auto again = m.join(creator_again, room, "Chefin", "123456789");
  const auto pid = m.hub->participant_of(creator_again).value();
  EXPECT_EQ(host_in(again), pid);
  EXPECT_EQ(m.hub->host(room.first), pid);

  // Someone with the host's name from another address is a guest like any other.
  const ConnId lookalike = m.hub->open("10.0.0.3");
  const auto lookalike_welcome = m.join(lookalike, room, "Chefin", "123456789");
  ASSERT_EQ(kind_of(lookalike_welcome), "welcome");
  EXPECT_EQ(host_in(lookalike_welcome), pid);
  EXPECT_EQ(kind_of(Meetings::to(end_by(creator_again), guest_back)), "ended");
}

}  // namespace
}  // namespace qx::testing
