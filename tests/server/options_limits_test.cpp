// The command-line switches of the relay's limits and TLS.
#include <gtest/gtest.h>

#include <functional>

#include "server/listener/options.h"

namespace qx::server {
namespace {

using namespace std::chrono_literals;

// Defaults are checked first, on an empty command line, so a later change to a built-in limit
// fails here rather than in a running relay. The second half sets the same eight fields and
// expects each one to change.
TEST(ServerLimitOptions, SwitchesLandInTheirFieldsAndDefaultsStand) {
  auto d = parse_server_args({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->limits.threads, 0u);
  EXPECT_EQ(d->limits.login_timeout, 10s);
  EXPECT_EQ(d->limits.connections_per_address, 256u);
  EXPECT_EQ(d->limits.registrations_per_second, 20u);
  // The field holds bytes although the switch counts MiB: 256 << 20 is 268435456. The ull suffix
  // keeps the shift in 64 bits.
  EXPECT_EQ(d->limits.queue_budget, 256ull << 20);
  EXPECT_EQ(d->limits.identity_expiry, std::chrono::hours(24 * 180));
  EXPECT_TRUE(d->tls.cert.empty());

  // Both spellings are mixed on purpose, "--flag value" and "--flag=value", so each form is parsed
  // at least once. The certificate and key are given together because either one alone is refused.
  auto o = parse_server_args({"--threads", "2", "--login-timeout=1500", "--max-connections-per-address", "9",
                              "--max-registrations-per-second", "3", "--queue-budget-mib", "64", "--expire-days", "30",
                              "--tls-cert", "/tmp/r.crt", "--tls-key", "/tmp/r.key"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->limits.threads, 2u);
  // The bare 1500 is read as milliseconds; the default above compares equal to 10s because chrono
  // converts units before comparing.
  EXPECT_EQ(o->limits.login_timeout, 1500ms);
  EXPECT_EQ(o->limits.connections_per_address, 9u);
  EXPECT_EQ(o->limits.registrations_per_second, 3u);
  EXPECT_EQ(o->limits.queue_budget, 64ull << 20);
  EXPECT_EQ(o->limits.identity_expiry, std::chrono::hours(24 * 30));
  EXPECT_EQ(o->tls.cert, "/tmp/r.crt");
  EXPECT_EQ(o->tls.key, "/tmp/r.key");
}

// Each limit switch with a value no default has: it reaches its own field (and no other limit
// moves), at its unit.
TEST(ServerLimitOptions, EveryLimitSwitchReachesTheFieldItNames) {
  using Read = std::function<std::uint64_t(const ServerOptions&)>;
  // Declared before the table because two of its lambdas capture it by reference and call it
  // later, inside the loops.
  auto ms = [](std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); };
  // One row per switch: read fetches the field the switch should set, widened to 64 bits so that
  // sizes, counts and durations share one comparison. want is in the field's own unit, not the
  // switch's: "--token-hours 3" must read back as 3 * 3600 = 10800 seconds, and
  // "--account-book-kib 6" as 6144 bytes.
  struct Case {
    std::string_view flag, value;
    Read read;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"--max-header-bytes", "2048", [](const ServerOptions& o) { return std::uint64_t{o.listener.header_bytes}; }, 2048},
      {"--max-body-bytes", "777", [](const ServerOptions& o) { return o.listener.body_bytes; }, 777},
      {"--read-timeout-ms", "1234", [&](const ServerOptions& o) { return ms(o.listener.read_timeout); }, 1234},
      {"--write-timeout-ms", "4321", [&](const ServerOptions& o) { return ms(o.listener.write_timeout); }, 4321},
      {"--max-json-depth", "7", [](const ServerOptions& o) { return std::uint64_t{o.listener.json_depth}; }, 7},
      {"--meet-send-budget-kib", "3", [](const ServerOptions& o) { return o.service.meeting.send_budget; }, 3 * 1024},
      {"--meet-chat-history-kib", "5", [](const ServerOptions& o) { return o.service.meeting.chat_history_bytes; },
       5 * 1024},
      {"--meet-chat-line-bytes", "100", [](const ServerOptions& o) { return o.service.meeting.chat_line_bytes; }, 100},
      {"--meet-rooms-per-minute", "2", [](const ServerOptions& o) { return o.service.meeting.rooms_per_minute; }, 2},
      {"--meet-room-expiry-min", "9",
       [](const ServerOptions& o) { return static_cast<std::uint64_t>(o.service.meeting.room_expiry.count()); }, 9},
      {"--token-hours", "3",
       [](const ServerOptions& o) { return static_cast<std::uint64_t>(o.service.account.token_lifetime.count()); },
       3 * 3600},
      {"--login-failures-per-minute", "2",
       [](const ServerOptions& o) { return std::uint64_t{o.service.account.failures_per_minute}; }, 2},
      {"--account-book-kib", "6", [](const ServerOptions& o) { return o.service.account.book_bytes; }, 6 * 1024},
      {"--claims-per-code", "4", [](const ServerOptions& o) { return o.service.account.claims_per_code; }, 4},
  };
  // The baseline for both checks below: that a test value differs from the default, and that
  // unrelated fields stay put.
  auto defaults = parse_server_args({});
  ASSERT_TRUE(defaults);
  for (const Case& c : cases) {
    // If a test value equalled the default, a switch that did nothing would still pass.
    ASSERT_NE(c.read(*defaults), c.want) << c.flag << ": the test value must differ from the default";
    // One switch per parse, so any field that moves was moved by this switch.
    auto o = parse_server_args({c.flag, c.value});
    ASSERT_TRUE(o) << c.flag << ": " << o.error();
    EXPECT_EQ(c.read(*o), c.want) << c.flag;
    // Reads the other 13 fields of the table after each switch. Two switches wired to one field,
    // or a swapped pair such as the read and write timeouts, show up here. A new limit is covered
    // by this cross-check once it has a row in the table.
    for (const Case& other : cases) {
      if (other.flag == c.flag) continue;
      EXPECT_EQ(other.read(*o), other.read(*defaults)) << c.flag << " moved " << other.flag;
    }
  }
}

TEST(ServerLimitOptions, OutOfRangeValuesAndHalfATlsPairAreRefused) {
  // The first entry names its vector type so that the element type of the braced list can be
  // deduced; the later entries then convert to it. Each entry needs two strings, since the failure
  // message reads args[1].
  for (std::vector<std::string_view> args : {std::vector<std::string_view>{"--threads", "0"}, {"--threads", "257"},
                                             {"--login-timeout", "0"}, {"--max-connections-per-address", "0"},
                                             {"--max-registrations-per-second", "0"}, {"--queue-budget-mib", "0"},
                                             {"--expire-days", "0"}, {"--expire-days", "x"}, {"--tls-cert", "/tmp/r.crt"},
                                             {"--tls-key", "/tmp/r.key"}}) {
    // Zero is refused for each numeric limit listed, and 257 shows that the thread count also has
    // an upper bound. The last two entries are well formed by themselves and fail because the
    // other half of the TLS pair is absent.
    EXPECT_FALSE(parse_server_args(args)) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace qx::server
