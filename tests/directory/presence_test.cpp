// Partner presence against the local relay's service API: what a poll asks for, what it
// stores, and that a bad reply keeps the answers already there.
#include "directory/presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "directory/service_fixture.h"
#include "server/relay_fixture.h"

namespace qx {
namespace {

using server::RouteFault;
using namespace std::chrono_literals;

// Tests the presence client in layers: building the request address and parsing the reply need no
// server, while the fixture tests run polls against the local service. A PresenceState holds both
// the watch list and the answers. set_presence_ids fills the list, presence_poll sends one request
// and merges the reply, and presence_of looks up a single number. start_presence_thread repeats
// the poll at an interval until its handle is released. A number without an answer gives no value,
// which is different from an answer that says offline.
class PresenceTest : public testing::ServiceServers {
 protected:
  // Shared ownership, because the polling thread is given the same state that the test goes on
  // reading.
  std::shared_ptr<PresenceState> state() { return std::make_shared<PresenceState>(relay_url()); }
  // The whole request log as it stands at the call, not filtered by route. Call again to see later
  // requests.
  std::vector<server::LoggedRequest> online_requests() { return service->faults().requests(); }
};

// Consecutive nine-digit numbers: the one at index i is first + i, so the 200th is 100000199.
std::vector<std::string> numbers(int count, int first = 100000000) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::to_string(first + i));
  return out;
}

TEST(PresenceUrl, BaseThenOnlineThenTheFirst200DigitNumbers) {
  // The scheme turns from wss to https, and "online" replaces what follows the last slash of the
  // path.
  EXPECT_EQ(presence_url("wss://relay.qx.example/qx/ws", {"123456789", "987654321"}),
            "https://relay.qx.example/qx/online?ids=123456789,987654321");
  // With a slash at the end, nothing follows the last slash, so "ws" stays in the path.
  EXPECT_EQ(presence_url("wss://relay.qx.example/qx/ws/", {"1"}),
            "https://relay.qx.example/qx/ws/online?ids=1");
  // An id with anything but ASCII digits is dropped, not escaped: "12&x=1" would otherwise add a
  // parameter. Only 42 is left of the five.
  EXPECT_EQ(presence_url("ws://h/qx/ws", {"12&x=1", "", "1 2", "٣", "42"}), "http://h/qx/online?ids=42");
  // If no usable id remains there is no address at all, and so nothing to ask.
  EXPECT_EQ(presence_url("ws://h/qx/ws", {"abc"}), std::nullopt);
  EXPECT_EQ(presence_url("ws://h/qx/ws", {}), std::nullopt);
  auto url = presence_url("ws://h/qx/ws", numbers(250));
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("100000199"), std::string::npos);
  EXPECT_EQ(url->find("100000200"), std::string::npos);
}

TEST(OnlineReply, ReadStrictly) {
  auto ok = parse_online_reply(nlohmann::json::parse(
      R"({"ids":{"1":{"online":true,"name":"A","seen":7,"extra":[1]},"2":{}},"other":1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at("1"), (Presence{true, "A", 7}));
  EXPECT_EQ(ok->at("2"), Presence{});
  // Unknown keys and missing fields are fine, but one field of the wrong type refuses the whole
  // reply, not just its entry. That includes 1 for online and a negative or fractional seen.
  for (const char* bad :
       {R"({})", R"([])", R"({"ids":[]})", R"({"ids":{"1":5}})", R"({"ids":{"1":{"online":1}}})",
        R"({"ids":{"1":{"name":3}}})", R"({"ids":{"1":{"seen":-1}}})", R"({"ids":{"1":{"seen":1.5}}})"})
    EXPECT_FALSE(parse_online_reply(nlohmann::json::parse(bad))) << bad;
}

TEST_F(PresenceTest, EmptyWatchListSendsNothing) {
  auto s = state();
  auto thread = start_presence_thread(s, 10ms);
  ASSERT_TRUE(thread);
  EXPECT_FALSE(start_presence_thread(s, 10ms)) << "a second start does nothing";
  // Time for about twenty intervals, so a thread that polled with an empty list would show up in
  // the log.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(online_requests().empty());

  // Once a list is set, the thread asks for it within a poll.
  set_presence_ids(*s, {"123456789"});
  // Waits for the answer for at most about 5 seconds (500 times 10 ms) and stops as soon as it is
  // there.
  for (int i = 0; i < 500 && !presence_of(*s, "123456789"); ++i) std::this_thread::sleep_for(10ms);
  thread.reset();
  // The service answers for a number it does not know as well: a value is present and says
  // offline.
  EXPECT_EQ(presence_of(*s, "123456789"), (Presence{false, "", 0}));
  ASSERT_FALSE(online_requests().empty());
  EXPECT_EQ(online_requests()[0].target, "/qx/online?ids=123456789");
}

TEST_F(PresenceTest, AsksForTheFirst200Only) {
  auto s = state();
  set_presence_ids(*s, numbers(250));
  ASSERT_TRUE(presence_poll(*s));
  auto log = online_requests();
  ASSERT_EQ(log.size(), 1u);
  std::string expected = "/qx/online?ids=";
  // Rebuilds the expected query, with a comma before every number but the first.
  for (int i = 0; i < 200; ++i) expected += (i ? "," : "") + std::to_string(100000000 + i);
  EXPECT_EQ(log[0].target, expected);
  EXPECT_TRUE(presence_of(*s, "100000199"));
  // Number 201 was not asked for, so it has no answer, not even offline.
  EXPECT_FALSE(presence_of(*s, "100000200"));
}

TEST_F(PresenceTest, RegisteredHostsAndTheTableAreOnline) {
  start_runtime();
  auto host = testing::RelayClient::open(relay_url());
  ASSERT_TRUE(host) << host.error();
  // The relay hands out the number on registration, so the watch list can be set only after this.
  std::string number = host->register_host(testing::secret_of('a'));
  service->set_presence("555000111", server::DevicePresence{true, "Büro", 1700000000});

  auto s = state();
  set_presence_ids(*s, {number, "555000111", "999999999"});
  ASSERT_TRUE(presence_poll(*s));
  auto registered = presence_of(*s, number);
  // Has to hold before the value is read through the pointer below.
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->online);
  EXPECT_EQ(presence_of(*s, "555000111"), (Presence{true, "Büro", 1700000000}));
  EXPECT_EQ(presence_of(*s, "999999999"), (Presence{false, "", 0}));
  EXPECT_FALSE(presence_of(*s, " 999999999")) << "looked up exactly as given";
  // Closed only after the poll, so that the host is still registered when the service is asked.
  host->close();
}

TEST_F(PresenceTest, BadReplyKeepsTheOldValues) {
  service->set_presence("555000111", server::DevicePresence{true, "Büro", 5});
  auto s = state();
  set_presence_ids(*s, {"555000111", "555000222"});
  ASSERT_TRUE(presence_poll(*s));
  const Presence before{true, "Büro", 5};
  // Fixes the starting point. Without it, a poll that stored nothing would make the later
  // comparisons meaningless.
  ASSERT_EQ(presence_of(*s, "555000111"), before);

  struct Case {
    const char* what;
    RouteFault fault;
  };
  std::vector<Case> cases;
  auto body = [](const char* b) {
    RouteFault f;
    f.body = b;
    return f;
  };
  cases.push_back({"no ids", body(R"({"x":{}})")});
  cases.push_back({"text after the object", body(R"({"ids":{"555000111":{}}} x)")});
  // Repeated keys are refused even where both values agree.
  cases.push_back({"repeated key", body(R"({"ids":{"555000111":{"online":false,"online":false}}})")});
  // A parser that lets the last key win would read the second ids and reset the partner to
  // offline.
  cases.push_back({"repeated ids", body(R"({"ids":{},"ids":{"555000111":{}}})")});
  cases.push_back({"wrong kind", body(R"({"ids":{"555000111":{"online":"no"}}})")});
  RouteFault status;
  status.status = 500;
  cases.push_back({"status 500", status});
  RouteFault utf8;
  utf8.bad_utf8 = true;
  cases.push_back({"invalid UTF-8", utf8});
  RouteFault big;
  // One byte more than 10 MiB, that is 10485761.
  big.oversize = 10 * 1024 * 1024 + 1;
  cases.push_back({"too long", big});
  for (auto& c : cases) {
    // Replaces the previous fault while the state stays the same, so a value spoiled by one case
    // would fail the following ones too.
    service->faults().set("online", c.fault);
    EXPECT_FALSE(presence_poll(*s)) << c.what;
    EXPECT_EQ(presence_of(*s, "555000111"), before) << c.what;
  }

  // A reply naming only some numbers updates only those.
  service->faults().set("online", body(R"({"ids":{"555000222":{"online":true}}})"));
  // Replies are merged into the stored answers: 555000222 goes online, and 555000111 keeps its old
  // answer although the reply does not name it.
  ASSERT_TRUE(presence_poll(*s));
  EXPECT_EQ(presence_of(*s, "555000111"), before);
  EXPECT_EQ(presence_of(*s, "555000222"), (Presence{true, "", 0}));
}

TEST_F(PresenceTest, ReleasingTheHandleEndsAPollUnderWay) {
  RouteFault slow;
  // Far longer than the test may take, so the reply cannot arrive by itself before the handle is
  // released.
  slow.delay = 600s;
  service->faults().set("online", slow);
  auto s = state();
  set_presence_ids(*s, {"123456789"});
  auto thread = start_presence_thread(s, 10ms);
  // Waits until the request is in the log. Released any earlier, the thread might not have begun
  // its poll, and the test would show nothing.
  for (int i = 0; i < 500 && service->faults().requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(service->faults().requests().empty());
  thread.reset();  // returns without waiting for the reply (a hang ends at the test's timeout)
  // The poll that was cut off has stored no answer.
  EXPECT_FALSE(presence_of(*s, "123456789"));
}

}  // namespace
}  // namespace qx
