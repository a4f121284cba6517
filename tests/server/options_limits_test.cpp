// The command-line switches of the relay's limits and TLS.
#include <gtest/gtest.h>

#include "server/listener/options.h"

namespace qx::server {
namespace {

using namespace std::chrono_literals;

TEST(ServerLimitOptions, SwitchesLandInTheirFieldsAndDefaultsStand) {
  auto d = parse_server_args({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->limits.threads, 0u);
  EXPECT_EQ(d->limits.login_timeout, 10s);
  EXPECT_EQ(d->limits.connections_per_address, 256u);
  EXPECT_EQ(d->limits.registrations_per_second, 20u);
  EXPECT_EQ(d->limits.queue_budget, 256ull << 20);
  EXPECT_EQ(d->limits.identity_expiry, std::chrono::hours(24 * 180));
  EXPECT_TRUE(d->tls.cert.empty());

  auto o = parse_server_args({"--threads", "2", "--login-timeout=1500", "--max-connections-per-address", "9",
                              "--max-registrations-per-second", "3", "--queue-budget-mib", "64", "--expire-days", "30",
                              "--tls-cert", "/tmp/r.crt", "--tls-key", "/tmp/r.key"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->limits.threads, 2u);
  EXPECT_EQ(o->limits.login_timeout, 1500ms);
  EXPECT_EQ(o->limits.connections_per_address, 9u);
  EXPECT_EQ(o->limits.registrations_per_second, 3u);
  EXPECT_EQ(o->limits.queue_budget, 64ull << 20);
  EXPECT_EQ(o->limits.identity_expiry, std::chrono::hours(24 * 30));
  EXPECT_EQ(o->tls.cert, "/tmp/r.crt");
  EXPECT_EQ(o->tls.key, "/tmp/r.key");
}

TEST(ServerLimitOptions, OutOfRangeValuesAndHalfATlsPairAreRefused) {
  for (std::vector<std::string_view> args : {std::vector<std::string_view>{"--threads", "0"}, {"--threads", "257"},
                                             {"--login-timeout", "0"}, {"--max-connections-per-address", "0"},
                                             {"--max-registrations-per-second", "0"}, {"--queue-budget-mib", "0"},
                                             {"--expire-days", "0"}, {"--expire-days", "x"}, {"--tls-cert", "/tmp/r.crt"},
                                             {"--tls-key", "/tmp/r.key"}}) {
    EXPECT_FALSE(parse_server_args(args)) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace qx::server
