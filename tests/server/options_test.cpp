/*
 * Checks how parse_server_args turns a command line into ServerOptions, without starting a server.
 * Each test parses a list of arguments and then either reads the resulting fields or expects the
 * parse to fail. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "server/listener/options.h"

namespace qx::server {
namespace {

// Without arguments the relay listens on loopback, so reaching it from other machines takes an
// explicit --relay.
TEST(ServerOptions, DefaultsToLoopbackRelayPort) {
  auto o = parse_server_args({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->relay.host, "127.0.0.1");
  EXPECT_EQ(o->relay.port, 8765);
  EXPECT_TRUE(o->state_file.empty());
  EXPECT_FALSE(o->switches.reject_upgrade);
}

// Switches with values appear in both spellings, "--state=/tmp/s.json" and "--relay [::1]:0". The
// brackets around an IPv6 host separate it from the port and are stripped from the stored host.
TEST(ServerOptions, EverySwitchLandsInItsOwnField) {
  auto o = parse_server_args({"--relay", "[::1]:0", "--state=/tmp/s.json", "--test-reject-upgrade", "--test-ignore-connect",
                              "--test-corrupt", "h2v:3", "--test-replay", "v2h:1", "--test-drop=v2h:7",
                              "--test-limit-kbps", "512", "--test-frame-log", "/tmp/f.log"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->relay.host, "::1");
  EXPECT_EQ(o->relay.port, 0);
  EXPECT_EQ(o->state_file, "/tmp/s.json");
  EXPECT_TRUE(o->switches.reject_upgrade);
  EXPECT_TRUE(o->switches.ignore_connect);
  // These are optionals, so the test must stop here if one is empty, before the lines below
  // dereference them.
  ASSERT_TRUE(o->switches.corrupt && o->switches.replay && o->switches.drop);
  // "h2v:3" splits into a direction and a count: host to viewer, nth 3.
  EXPECT_EQ(o->switches.corrupt->direction, Direction::HostToViewer);
  EXPECT_EQ(o->switches.corrupt->nth, 3u);
  EXPECT_EQ(o->switches.replay->direction, Direction::ViewerToHost);
  EXPECT_EQ(o->switches.replay->nth, 1u);
  EXPECT_EQ(o->switches.drop->nth, 7u);
  EXPECT_EQ(o->switches.limit_kbps, 512u);
  EXPECT_EQ(o->switches.frame_log, "/tmp/f.log");
}

// Each line breaks one rule: an unknown switch, a missing value or port, a port above 65535, an
// empty host, a missing or zero count, an unknown direction, a word for a number, a value on a
// plain flag.
TEST(ServerOptions, MalformedCommandLinesAreRefused) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"--unbekannt"},         {"--relay"},          {"--relay", "127.0.0.1"},  {"--relay", "127.0.0.1:70000"},
      {"--relay", ":80"},      {"--test-replay", "h2v"}, {"--test-drop", "h2v:0"}, {"--test-corrupt", "hv:1"},
      {"--test-limit-kbps", "viel"}, {"--test-reject-upgrade=1"},
  };
  for (const auto& args : cases) EXPECT_FALSE(parse_server_args(args)) << args[0];
}

}  // namespace
}  // namespace qx::server

namespace qx::server {
namespace {

TEST(ServerOptions, ServiceAndMeetingSwitches) {
  auto plain = parse_server_args({});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->service.meet_enabled) << "two servers on one machine must not fight over 8766";

  auto o = parse_server_args({"--meet", "127.0.0.1:0", "--meet-threads", "3", "--test-fault", "online:status=500",
                              "--test-fault=meetings:gzip", "--test-request-log", "/tmp/r.log", "--test-online",
                              "123456789:Buero"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->service.meet_enabled);
  EXPECT_EQ(o->service.meet.port, 0);
  EXPECT_EQ(o->service.meet_threads, 3u);
  // A repeated --test-fault adds to the list in command-line order instead of replacing the
  // earlier value.
  EXPECT_EQ(o->service.faults, (std::vector<std::string>{"online:status=500", "meetings:gzip"}));
  EXPECT_EQ(o->service.request_log, "/tmp/r.log");
  EXPECT_EQ(o->service.online, std::vector<std::string>{"123456789:Buero"});

  // Refused in turn: an address without a host, zero threads, a fault without its action, and an
  // online entry with nothing before the colon.
  for (auto args : {std::vector<std::string_view>{"--meet", "8766"}, {"--meet-threads", "0"},
                    {"--test-fault", "online"}, {"--test-online", ":x"}})
    EXPECT_FALSE(parse_server_args(args)) << args[0];
}

}  // namespace
}  // namespace qx::server
