// Joins and leaves reach the media side in the order the signalling rules saw them, also when
// two connections' threads act on one participant at once.
#include "server/meetings/meet_signal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Records the media calls. The first "joined" of `slow` lingers (as a queue hand-over may on a
// busy machine) until a "left" comes or half a second passes.
struct Recorder : MediaHooks {
  ConnId slow = 0;
  std::promise<void> entered;
  std::mutex mutex;  // guards calls
  std::vector<std::string> calls;
  std::condition_variable left_seen;

  void joined(ConnId conn, std::uint64_t, const std::string&) override {
    if (conn == slow) {
      entered.set_value();
      std::unique_lock lock(mutex);
      left_seen.wait_for(lock, 500ms, [&] { return !calls.empty(); });
      calls.push_back("joined " + std::to_string(conn));
      return;
    }
    std::lock_guard lock(mutex);
    calls.push_back("joined " + std::to_string(conn));
  }
  void left(ConnId conn) override {
    std::lock_guard lock(mutex);
    calls.push_back("left " + std::to_string(conn));
    left_seen.notify_all();
  }
  void message(ConnId, const std::string&, const std::string&) override {}
};

TEST(MeetSignalOrder, ALeaveNeverOvertakesItsJoin) {
  SignalHub hub;
  hub.add_room({"100", "Runde", ""});
  auto media = std::make_shared<Recorder>();
  hub.set_media(media);
  auto join = [&](const std::string& name) {
    ConnId c = hub.open();
    hub.receive(c, json{{"t", "join"}, {"room", "100"}, {"name", name}, {"pass", ""}, {"qxid", ""}}.dump());
    return c;
  };
  ConnId host = join("H");
  hub.receive(host, R"({"t":"lobby","action":"on","peer":null})");
  ConnId guest = join("G");
  const auto guest_pid = hub.participant_of(guest);
  ASSERT_TRUE(guest_pid);
  {
    std::lock_guard lock(media->mutex);
    media->calls.clear();
  }
  media->slow = guest;
  auto entered = media->entered.get_future();
  // The host admits the guest on one thread; the guest's connection drops on another while the
  // media side is still taking the join.
  std::thread admit([&] {
    hub.receive(host, json{{"t", "lobby"}, {"action", "admit"}, {"peer", *guest_pid}}.dump());
  });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  std::thread drop([&] { hub.closed(guest); });
  admit.join();
  drop.join();
  std::lock_guard lock(media->mutex);
  EXPECT_EQ(media->calls, (std::vector<std::string>{"joined " + std::to_string(guest), "left " + std::to_string(guest)}));
}

}  // namespace
}  // namespace qx::server
