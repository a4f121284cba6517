// Connectivity checks of the controlling agent against descriptions with few and with very many
// candidates: how many datagrams leave, to how many addresses, and that every pair is tried.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "rtc/ice.h"

namespace qx::rtc {
namespace {

SocketAddr candidate(std::size_t i) {
  return SocketAddr{{10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                     static_cast<std::uint8_t>(i)},
                    static_cast<std::uint16_t>(2000 + i % 50000)};
}

struct Sent {
  std::size_t total = 0;
  std::map<SocketAddr, std::size_t> per_address;
  Instant first_to_last_pair{};  // when the last pair got its first check
};

// Runs the agent for `span` of simulated time, waking it at its deadlines; nobody answers.
Sent run_checks(std::size_t candidates, milliseconds span) {
  const Instant t0{};
  IceAgent agent(false, {"loc", "locpwd0123456789012345"});
  for (std::size_t i = 0; i < candidates; ++i) agent.add_remote_candidate(candidate(i), t0);
  agent.set_remote({"rem", "rempwd0123456789012345"}, t0);
  Sent out;
  Instant now = t0;
  for (int wakeups = 0; wakeups < 100000; ++wakeups) {
    agent.handle_timeout(now);
    while (auto t = agent.take_transmit()) {
      ++out.total;
      if (out.per_address[t->destination]++ == 0) out.first_to_last_pair = now;
    }
    auto next = agent.deadline();
    if (!next || *next >= t0 + span) break;
    now = std::max(*next, now);
  }
  return out;
}

TEST(IceChecks, DatagramRateAndPairsWhateverTheCandidates) {
  struct Case {
    std::size_t candidates;
    std::size_t pairs;       // addresses checked
    std::size_t max_per_s;   // datagrams in the first second, at most
    std::size_t min_per_s;   // and at least (the checks are not starved)
  };
  const Case cases[] = {
      {1, 1, 20, 20},          // one pair: a check every 50 ms, as before
      {4, 4, 80, 80},          // few pairs: each at its own interval
      {32, 32, 200, 190},      // the bound: paced to one check per 5 ms
      {33, 32, 200, 190},      // beyond it, candidates are ignored
      {15000, 32, 200, 190},
  };
  for (const Case& c : cases) {
    const Sent s = run_checks(c.candidates, milliseconds(1000));
    EXPECT_EQ(s.per_address.size(), c.pairs) << c.candidates;
    EXPECT_LE(s.total, c.max_per_s) << c.candidates;
    EXPECT_GE(s.total, c.min_per_s) << c.candidates;
    // Every pair has been tried within its first rounds, not after the others gave up.
    EXPECT_LE(s.first_to_last_pair - Instant{}, milliseconds(5) * c.pairs) << c.candidates;
  }
}

TEST(IceChecks, PeerReflexiveCandidatesCountInTheBound) {
  IceAgent agent(false, {"loc", "locpwd0123456789012345"});
  const Instant t0{};
  for (std::size_t i = 0; i < ICE_REMOTE_CANDIDATES_MAX; ++i) agent.add_remote_candidate(candidate(i), t0);
  agent.set_remote({"rem", "rempwd0123456789012345"}, t0);
  // Addresses learnt later (a check arriving from a new address lands here too) add no pair.
  std::set<SocketAddr> destinations;
  Instant now = t0;
  for (int i = 0; i < 400; ++i, now += milliseconds(5)) {
    agent.add_remote_candidate(candidate(1000 + i), now);
    agent.handle_timeout(now);
    while (auto t = agent.take_transmit()) destinations.insert(t->destination);
  }
  EXPECT_EQ(destinations.size(), ICE_REMOTE_CANDIDATES_MAX);
}

}  // namespace
}  // namespace qx::rtc
