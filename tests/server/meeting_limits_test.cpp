// The meetings against a stranger: password guesses, room creation, chat size and a
// participant that never reads.
#include <gtest/gtest.h>

#include <set>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "raw_http.h"
#include "server/listener/guess_throttle.h"
#include "server/meetings/meet_api.h"
#include "server/meetings/meet_server.h"
#include "server/meetings/meet_signal.h"
#include "ws_raw.h"

namespace qx::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock tests move by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  std::function<Clock::time_point()> fn() {
    // Captures this, so the clock must outlive whatever holds the function and must not be moved.
    // The tests declare it first, which destroys it last.
    return [this] { return now; };
  }
};

TEST(GuessThrottle, FreeFailuresThenOneTryPerGrowingWait) {
  FakeClock clock;
  server::GuessThrottle throttle(5, clock.fn());
  const std::string key = server::GuessThrottle::key("10.0.0.1", "123");
  // admit returns how long to wait, zero meaning that the password may be checked now; the caller
  // then reports the outcome with failed or succeeded.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(throttle.admit(key).count(), 0) << i;
    throttle.failed(key);
  }
  // The sixth comes at once: it waits a second, unchecked.
  EXPECT_EQ(throttle.admit(key), 1000ms);
  EXPECT_EQ(throttle.admit(server::GuessThrottle::key("10.0.0.2", "123")).count(), 0) << "another sender";
  EXPECT_EQ(throttle.admit(server::GuessThrottle::key("10.0.0.1", "456")).count(), 0) << "another room";
  // The refused try above did not lengthen the wait: one second after the fifth failure is enough.
  clock.now += 1000ms;
  EXPECT_EQ(throttle.admit(key).count(), 0);  // checked; holds the turn
  EXPECT_GT(throttle.admit(key).count(), 0) << "a parallel try does not get the same turn";
  throttle.failed(key);
  // The sixth failure doubles the wait, counted from the moment of that failure.
  EXPECT_EQ(throttle.admit(key), 2000ms);
  clock.now += 2000ms;
  EXPECT_EQ(throttle.admit(key).count(), 0);
  // A right password wipes the failures, so the next try is free at once, without moving the
  // clock.
  throttle.succeeded(key);
  EXPECT_EQ(throttle.admit(key).count(), 0);
  // A quiet minute starts afresh.
  for (int i = 0; i < 8; ++i) throttle.failed(key);
  clock.now += 61s;
  EXPECT_EQ(throttle.admit(key).count(), 0);
}

// However many guesses failed, the next try waits at most a minute after the last one.
TEST(GuessThrottle, TheWaitGrowsToAMinuteAndNoFurther) {
  struct Case {
    unsigned failures;
    std::chrono::milliseconds wait;
  };
  // From the fifth failure the wait is 1 s and doubles with each further one: 10 failures give 2^5
  // = 32 s, and 11 would give 64 s but are held at 60 s. The large counts make sure that the
  // doubling stops, as a shift by thousands of places would exceed any integer.
  const Case cases[] = {{5, 1s}, {6, 2s}, {10, 32s}, {11, 60s}, {12, 60s}, {21, 60s}, {40, 60s}, {5000, 60s}};
  for (const Case& c : cases) {
    FakeClock clock;
    server::GuessThrottle throttle(5, clock.fn());
    const std::string key = server::GuessThrottle::key("10.0.0.1", "123");
    for (unsigned i = 0; i < c.failures; ++i) throttle.failed(key);
    EXPECT_EQ(throttle.admit(key), c.wait) << c.failures << " failures";
    // Moves to the very end of the wait, not past it: the try is due at that instant.
    clock.now += c.wait;
    EXPECT_EQ(throttle.admit(key).count(), 0) << c.failures << " failures: the try after the wait is checked";
  }
}

// Picks the messages for one connection out of a call's output, in order. Entries without text are
// skipped because json::parse would throw on them.
std::vector<json> texts(const std::vector<server::SignalOut>& outs, server::ConnId to) {
  std::vector<json> out;
  for (const auto& o : outs)
    if (o.to == to && !o.text.empty()) out.push_back(json::parse(o.text));
  return out;
}

TEST(MeetingPasswords, JoinsAreThrottledPerAddressAndRoom) {
  FakeClock clock;
  server::SignalHub hub;
  hub.add_room({"100", "Runde", "geheim"});
  hub.set_guess_throttle(std::make_shared<server::GuessThrottle>(5, clock.fn()));
  // Every try opens a new connection, so the failures can only add up if they are kept by address
  // and room. The result is the first answer as "kind:msg"; a welcome has no "msg" and reads
  // "welcome:".
  auto join = [&](const std::string& address, const std::string& pass) {
    auto c = hub.open(address);
    auto got = texts(hub.receive(c, json{{"t", "join"}, {"room", "100"}, {"name", "x"}, {"pass", pass}}.dump()), c);
    return got.empty() ? std::string() : got.front().value("t", "") + ":" + got.front().value("msg", "");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(join("10.0.0.1", "falsch"), "denied:Falsches Meeting-Passwort");
  // Even the right password waits now: the try is refused unchecked.
  EXPECT_EQ(join("10.0.0.1", "geheim"), "denied:Zu viele Fehlversuche - bitte spaeter erneut versuchen");
  EXPECT_EQ(join("10.0.0.2", "geheim"), "welcome:") << "another sender is not held up";
  clock.now += 1s;
  EXPECT_EQ(join("10.0.0.1", "geheim"), "welcome:");
}

// The meeting server as it runs: its signalling counts wrong passwords in its API's throttle.
TEST(MeetingPasswords, TheMeetingServerThrottlesWrongPasswordsAtItsJoins) {
  FakeClock clock;  // stands still: only the count of failures decides
  // The clock goes to the API, whose throttle uses it. The test itself never hands that throttle
  // to the hub, so the refusal at the end shows that starting the server connected the two.
  auto api = std::make_shared<server::MeetApi>(std::make_shared<server::FaultBoard>(), server::MeetApiLimits{}, clock.fn());
  auto hub = std::make_shared<server::SignalHub>();
  hub->add_room({"100", "Runde", "geheim"});
  auto started = server::MeetServer::start({"127.0.0.1", 0}, api, 2, hub);
  ASSERT_TRUE(started) << started.error();
  auto& meet = **started;
  auto join = [&](const std::string& pass) {
    RawWs ws(meet.port(), "/ws");
    // Failures to connect come back as text of their own, since gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    if (!ws.open() || !ws.send_text(json{{"t", "join"}, {"room", "100"}, {"name", "x"}, {"pass", pass}}.dump()))
      return std::string("keine Verbindung");
    auto answer = ws.next_text();
    if (!answer) return std::string("keine Antwort");
    auto j = json::parse(*answer);
    return j.value("t", "") + ":" + j.value("msg", "");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(join("falsch"), "denied:Falsches Meeting-Passwort") << i;
  EXPECT_EQ(join("geheim"), "denied:Zu viele Fehlversuche - bitte spaeter erneut versuchen");
}

TEST(MeetingPasswords, ParticipantsRouteCountsTheSameFailures) {
  FakeClock clock;
  auto api = std::make_shared<server::MeetApi>(std::make_shared<server::FaultBoard>(), server::MeetApiLimits{}, clock.fn());
  auto created = api->handle({"POST", "/api/meeting", R"({"titel":"T"})", "10.0.0.9"});
  ASSERT_EQ(created.status, 200u);
  const auto room = json::parse(created.body);
  const std::string id = room["id"], pass = room["passwort"];
  const std::string target = "/api/meeting/" + id + "/teilnehmer?pass=";
  server::SignalHub hub;
  // Both ways in share this one throttle object. With separate ones, four failures over HTTP and
  // one over the signalling would each stay below five, and the right password would pass.
  hub.set_guess_throttle(api->guesses());
  hub.set_room_source([&](const std::string& r) -> std::optional<server::RoomConfig> {
    return server::RoomConfig{r, "T", pass};
  });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(api->handle({"GET", target + "nein", "", "10.0.0.1"}).status, 403u);
  // The fifth failure comes over the signalling.
  auto c = hub.open("10.0.0.1");
  // The answer is dropped on purpose; only the counted failure matters.
  hub.receive(c, json{{"t", "join"}, {"room", id}, {"name", "x"}, {"pass", "nein"}}.dump());
  auto refused = api->handle({"GET", target + pass, "", "10.0.0.1"});
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.delay, 1000ms) << "answered only after the wait";
  EXPECT_EQ(api->handle({"GET", target + pass, "", "10.0.0.2"}).status, 200u);
  clock.now += 1s;
  EXPECT_EQ(api->handle({"GET", target + pass, "", "10.0.0.1"}).status, 200u);
}

TEST(MeetingCreation, RatePerAddressAndUnjoinedRoomsExpire) {
  FakeClock clock;
  // Three creations per address are allowed before a refusal, and a room nobody joined lasts 60
  // minutes.
  server::MeetApi api(std::make_shared<server::FaultBoard>(), server::MeetApiLimits{3, std::chrono::minutes(60)}, clock.fn());
  auto create = [&](const std::string& peer) { return api.handle({"POST", "/api/meeting", "{}", peer}).status; };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(create("10.0.0.1"), 200u);
  EXPECT_EQ(create("10.0.0.1"), 429u);
  EXPECT_EQ(create("10.0.0.2"), 200u);
  clock.now += 61s;
  EXPECT_EQ(create("10.0.0.1"), 200u);
  ASSERT_EQ(api.rooms().size(), 5u);
  api.mark_joined(api.rooms().front().id);
  // The youngest rooms are now 61 minutes old and the oldest 62, so all four unjoined ones are
  // past their 60 minutes.
  clock.now += 61min;
  EXPECT_EQ(api.handle({"GET", "/api/meetings", "", "10.0.0.3"}).status, 200u);
  auto left = api.rooms();
  ASSERT_EQ(left.size(), 1u) << "only the joined room stays";
}

// The meeting list drops a room its host ended at once, and a room everyone left once the
// grace for a returning host is over; a return within the grace keeps it.
TEST(MeetingCreation, EndedAndEmptiedRoomsLeaveTheList) {
  FakeClock clock;
  auto api = std::make_shared<server::MeetApi>(std::make_shared<server::FaultBoard>(), server::MeetApiLimits{}, clock.fn());
  server::SignalHub hub;
  // Looks the room up afresh on each call, so a room that has left the API's list can no longer be
  // found by a join.
  hub.set_room_source([&](const std::string& id) -> std::optional<server::RoomConfig> {
    for (const auto& room : api->rooms())
      if (room.id == id) return server::RoomConfig{room.id, room.titel, room.passwort};
    return std::nullopt;
  });
  // These three observers are how the API learns of joins, emptied rooms and ended meetings;
  // without them it would go on treating every room as never joined.
  hub.set_join_observer([&](const std::string& id) { api->mark_joined(id); });
  hub.set_empty_observer([&](const std::string& id) { api->room_emptied(id); });
  hub.set_end_observer([&](const std::string& id) { api->end_room(id); });
  auto create = [&] {
    const auto room = json::parse(api->handle({"POST", "/api/meeting", R"({"titel":"T"})", "10.0.0.9"}).body);
    return std::pair<std::string, std::string>{room["id"], room["passwort"]};
  };
  auto listed = [&] {
    std::set<std::string> ids;
    // Asks the public route rather than rooms(), since what clients see is the thing under test.
    for (const auto& m : json::parse(api->handle({"GET", "/api/meetings", "", "10.0.0.3"}).body)) ids.insert(m["id"].get<std::string>());
    return ids;
  };
  auto join = [&](const std::pair<std::string, std::string>& room) {
    auto c = hub.open("10.0.0.1");
    hub.receive(c, json{{"t", "join"}, {"room", room.first}, {"name", "x"}, {"pass", room.second}}.dump());
    return c;
  };
  const auto ended = create(), emptied = create(), back = create();
  const auto host = join(ended);
  hub.receive(host, json{{"t", "host-action"}, {"action", "end"}, {"peer", nullptr}}.dump());
  EXPECT_EQ(listed(), (std::set<std::string>{emptied.first, back.first})) << "ended: gone at once";

  // The join completes before its connection is closed, so each room counts as joined and then
  // emptied, both at the same clock time.
  hub.closed(join(emptied));
  hub.closed(join(back));
  clock.now += 100s;
  EXPECT_EQ(listed(), (std::set<std::string>{emptied.first, back.first})) << "within the grace";
  // Coming back at 100 s cancels the countdown for this room. At 130 s the other one is gone,
  // though both were emptied at the same moment.
  const auto returned = join(back);
  clock.now += 30s;
  EXPECT_EQ(listed(), (std::set<std::string>{back.first})) << "emptied for 130 s: gone";
  hub.closed(returned);
  // The second leave starts a new grace at 130 s, and 121 s later that one has run out too.
  clock.now += 121s;
  EXPECT_TRUE(listed().empty());
}

TEST(MeetingCreation, OneAddressHoldsOnlyItsShareOfTheRooms) {
  FakeClock clock;
  // A rate that never refuses: only the share of the rooms does.
  server::MeetApiLimits limits{1000000, std::chrono::minutes(60)};
  limits.max_rooms = 500;
  server::MeetApi api(std::make_shared<server::FaultBoard>(), limits, clock.fn());
  auto create = [&](const std::string& peer) { return api.handle({"POST", "/api/meeting", "{}", peer}).status; };
  const std::size_t share = server::MeetApi::share_per_address(limits.max_rooms);
  // The loop below fills exactly this share, so a different formula should stop the test here and
  // not confuse the steps.
  ASSERT_EQ(share, 5u);
  for (std::size_t i = 0; i < share; ++i) ASSERT_EQ(create("10.0.0.1"), 200u) << i;
  auto first_of = [&](const std::string& peer) {
    for (const auto& r : api.rooms())
      if (r.creator == peer) return r.id;
    return std::string();
  };
  // One step in a running story: before changes the state, then peer tries to create a room. The
  // steps build on each other and cannot be reordered.
  struct Step {
    const char* what;
    std::function<void()> before;
    const char* peer;
    unsigned status;
  };
  // The first address starts with five rooms, its full share. A room that was joined and left
  // still counts, so the next try is refused. Ending it leaves four, one creation makes five
  // again, and the one after that is refused. After 61 minutes the remaining unjoined rooms expire
  // and creating works again.
  const Step steps[] = {
      {"the stranger's next room", [] {}, "10.0.0.1", 429u},
      {"a real user's room", [] {}, "10.0.0.2", 200u},
      {"after one of the stranger's rooms was joined and left",
       [&] {
         api.mark_joined(first_of("10.0.0.1"));
         api.room_emptied(first_of("10.0.0.1"));
       },
       "10.0.0.1", 429u},
      {"after that room was ended", [&] { api.end_room(first_of("10.0.0.1")); }, "10.0.0.1", 200u},
      {"and again none", [] {}, "10.0.0.1", 429u},
      {"after the unjoined ones expired", [&] { clock.now += 61min; }, "10.0.0.1", 200u},
  };
  for (const Step& s : steps) {
    s.before();
    EXPECT_EQ(create(s.peer), s.status) << s.what;
  }
}

TEST(MeetingList, ShowsNoRoomsPassword) {
  server::MeetApi api;
  auto created = api.handle({"POST", "/api/meeting", R"({"titel":"T"})", "10.0.0.9"});
  ASSERT_EQ(created.status, 200u);
  const auto room = json::parse(created.body);
  ASSERT_EQ(room["passwort"].get<std::string>().size(), 8u) << "the creator gets it";
  const auto reply = api.handle({"GET", "/api/meetings", "", "10.0.0.9"});
  ASSERT_EQ(reply.status, 200u);
  const auto list = json::parse(reply.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], room["id"]);
  EXPECT_FALSE(list[0].contains("passwort"));
  // Searches the whole reply, so the password would be found under any other field name too.
  EXPECT_EQ(reply.body.find(room["passwort"].get<std::string>()), std::string::npos);
}

TEST(MeetingCreation, ConfiguredRoomsNeverCountAgainstTheCap) {
  server::SignalLimits limits;
  limits.max_rooms = 1;
  server::SignalHub hub(limits);
  hub.add_room({"100", "Fest", ""});
  hub.set_room_source([](const std::string& r) -> std::optional<server::RoomConfig> { return server::RoomConfig{r, "", ""}; });
  auto join = [&](const std::string& room) {
    auto c = hub.open("10.0.0.1");
    auto got = texts(hub.receive(c, json{{"t", "join"}, {"room", room}, {"name", "x"}, {"pass", ""}}.dump()), c);
    return got.empty() ? std::string() : got.front().value("t", "") + ":" + got.front().value("msg", "");
  };
  // The connections are never closed, so this room goes on holding the only place that max_rooms
  // allows. That is why the next room from the source, 556, is refused while the configured one
  // opens.
  EXPECT_EQ(join("555"), "welcome:");
  EXPECT_EQ(join("100"), "welcome:") << "the configured room opens beside a full table";
  EXPECT_EQ(join("556"), "denied:Der Server ist voll");
}

TEST(MeetingChat, LinesAndHistoryAreBoundedAsStored) {
  server::SignalLimits limits;
  limits.max_text = 4096;
  limits.max_chat_bytes = 20000;
  server::SignalHub hub(limits);
  hub.add_room({"100", "R", ""});
  auto join = [&](const std::string& name) {
    auto c = hub.open("10.0.0.1");
    hub.receive(c, json{{"t", "join"}, {"room", "100"}, {"name", name}, {"pass", ""}}.dump());
    return c;
  };
  auto a = join("a");
  // 1000 control characters fit as given but grow six-fold once escaped.
  auto outs = hub.receive(a, json{{"t", "chat"}, {"text", std::string(1000, '\x01')}}.dump());
  auto got = texts(outs, a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["code"], "too-long");
  // Forty lines of 1000 characters are about twice what the history may hold, so the oldest must
  // go. Each message is longer than its 1000 characters, so at most 19 fit into 20000 bytes.
  for (int i = 0; i < 40; ++i) hub.receive(a, json{{"t", "chat"}, {"text", std::string(1000, 'z')}}.dump());
  auto b = hub.open("10.0.0.2");
  std::size_t replayed = 0, lines = 0;
  for (const auto& o : hub.receive(b, json{{"t", "join"}, {"room", "100"}, {"name", "b"}, {"pass", ""}}.dump())) {
    if (o.to == b && o.text.find("\"chat\"") != std::string::npos) {
      // Counts the bytes of the message as sent, with its JSON around the text, and not just the
      // chat text.
      replayed += o.text.size();
      ++lines;
    }
  }
  EXPECT_LE(replayed, 20000u);
  EXPECT_GE(lines, 15u) << "the newest lines are kept";
}

TEST(MeetingSignalling, ALaggingReaderIsDroppedWhileTheOthersChat) {
  auto hub = std::make_shared<server::SignalHub>();
  hub->add_room({"100", "R", ""});
  auto started = server::MeetServer::start({"127.0.0.1", 0}, std::make_shared<server::MeetApi>(), 2, hub, {}, 256 * 1024);
  ASSERT_TRUE(started) << started.error();
  auto& meet = **started;
  const std::string join = json{{"t", "join"}, {"room", "100"}, {"name", "x"}, {"pass", ""}}.dump();
  RawWs lazy(meet.port(), "/ws", 4096);
  ASSERT_TRUE(lazy.open());
  ASSERT_TRUE(lazy.send_text(join));
  // The lazy one reads its welcome, then nothing more.
  auto welcome = lazy.next_text();
  ASSERT_TRUE(welcome);
  // Kept so that the listener can tell this participant's "peer-leave" from any other.
  const std::optional<std::uint64_t> lazy_id = json::parse(*welcome)["you"].get<std::uint64_t>();
  RawWs talker(meet.port(), "/ws"), listener(meet.port(), "/ws");
  ASSERT_TRUE(talker.open() && listener.open());
  ASSERT_TRUE(talker.send_text(join));
  ASSERT_TRUE(listener.send_text(join));
  // The talker chats on; the listener reads everything; the lazy one reads nothing.
  const std::string line = json{{"t", "chat"}, {"text", std::string(30000, 'c')}}.dump();
  bool lazy_left = false;
  // Each round adds 30000 characters that the lazy one leaves unread, up to 6 million in all. The
  // loop stops as soon as the listener sees it leave.
  for (int i = 0; i < 200 && !lazy_left; ++i) {
    ASSERT_TRUE(talker.send_text(line));
    // Waiting for the chat line before the next one is sent keeps the listener from falling behind
    // itself. Other messages, such as joins, are read and passed over.
    for (;;) {
      auto m = listener.next_text();
      ASSERT_TRUE(m) << "the reading participant stays";
      auto j = json::parse(*m);
      if (j["t"] == "peer-leave" && j["id"] == *lazy_id) lazy_left = true;
      if (j["t"] == "chat" || lazy_left) break;
    }
  }
  EXPECT_TRUE(lazy_left);
  // The other two still talk.
  ASSERT_TRUE(talker.send_text(json{{"t", "chat"}, {"text", "noch da"}}.dump()));
  for (;;) {
    auto m = listener.next_text();
    ASSERT_TRUE(m);
    // The loop above may have stopped at the "peer-leave" with a long chat line still unread, so
    // earlier messages are skipped here.
    if (m->find("noch da") != std::string::npos) break;
  }
}

}  // namespace
}  // namespace qx::testing
