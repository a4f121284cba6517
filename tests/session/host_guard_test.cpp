// The host against viewers that stall the handshake or guess passwords: a stalled step ends
// the session and leaves the relay pair; failed proofs make later proofs wait.
#include <gtest/gtest.h>

#include "session/session_pair.h"
#include "session/temp_config.h"

namespace qx {
namespace {

using test::SessionPair;
using namespace std::chrono_literals;

// The fixture builds a new TempConfig before each test body and destroys it after the body, so it
// outlives the SessionPair objects created there.
class HostGuard : public ::testing::Test {
 protected:
  test::TempConfig config;
};

// Compares the whole text byte for byte, so a bye with extra fields or other spacing would not
// count; binary frames are skipped.
bool sent_bye(const std::vector<WsMessage>& sent) {
  for (const auto& m : sent)
    if (!m.binary && std::string(m.data.begin(), m.data.end()) == R"({"t":"bye"})") return true;
  return false;
}

// Each case stops the viewer at another point and then ticks the host by hand with made-up times,
// so no real waiting is involved.
TEST_F(HostGuard, StalledHandshakeStepIsRejectedAndThePairLeft) {
  // The viewer stops after the given frame kind reached the host (0: sends nothing at all).
  struct Case {
    const char* what;
    std::uint8_t last_kind;
    HostSessionState stalled_in;
  } cases[] = {
      {"no Hello after pairing", 0, HostSessionState::AwaitingHello},
      {"no key after Hello", 0x01, HostSessionState::HelloAnswered},
      {"no proof after the key", 0x07, HostSessionState::HelloAnswered},
  };
  for (const auto& c : cases) {
    SessionPair p("geheim");
    // The step lies three seconds after the first tick so that a limit still counted from t0 would
    // show up: it would already have ended the session at the check 1 ms before the limit.
    SteadyTime step_at = p.t0 + 3s;  // when the last frame the viewer sends reaches the host
    bool stop = false;
    std::uint8_t last = c.last_kind;
    // Returning nullopt drops the frame. The frame of the last kind still gets through, because
    // stop only affects the frames after it; with kind 0 even the first one is dropped.
    p.to_host = [&](Bytes f) -> std::optional<Bytes> {
      if (stop || last == 0) return std::nullopt;
      if (f[0] == last) stop = true;
      return f;
    };
    p.pair();
    p.host->on_tick(p.t0);  // the first tick after "incoming" starts the clock
    p.pump(c.last_kind == 0 ? p.t0 : step_at);
    SteadyTime from = c.last_kind == 0 ? p.t0 : step_at;
    ASSERT_EQ(p.host_state(), c.stalled_in) << c.what;
    // Empties the queue of handshake replies, so that the later count of exactly one binary frame
    // covers only what the timeout sends.
    test::drain(p.host_rx);

    p.host->on_tick(from + HANDSHAKE_STEP_LIMIT - 1ms);
    EXPECT_EQ(p.host_state(), c.stalled_in) << c.what << ": one step has the whole limit";
    p.host->on_tick(from + HANDSHAKE_STEP_LIMIT);
    EXPECT_EQ(p.host->session(), nullptr) << c.what;
    EXPECT_EQ(p.host_shared->session_line.get(), "Sitzung beendet: Zeitlimit der Anmeldung ueberschritten") << c.what;
    // Drained once and kept, because the rejected frame and the bye are both looked for in this
    // batch.
    auto sent = test::drain(p.host_rx);
    auto frames = test::binaries(sent);
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(frames[0], rejected_frame()) << c.what;
    EXPECT_TRUE(sent_bye(sent)) << c.what << ": the relay pair must be left";
  }
}

TEST_F(HostGuard, ConsentWaitKeepsItsOwnMinute) {
  SessionPair p(std::nullopt);
  p.pair();
  p.host->on_tick(p.t0);
  p.pump(p.t0 + 1s);
  ASSERT_EQ(p.host_state(), HostSessionState::AwaitingConfirmation);
  // Consent waiting began at t0 + 1 s, so this tick is 59 s into it but 60 s after the first tick;
  // a minute counted from t0 would be over here.
  p.host->on_tick(p.t0 + 1s + 59s);
  EXPECT_EQ(p.host_state(), HostSessionState::AwaitingConfirmation);
  EXPECT_FALSE(sent_bye(test::drain(p.host_rx)));
}

// Four failures cost nothing, the fifth 1 s, and each further one doubles the wait: the tenth
// gives 32 s, the eleventh would give 64 s and is cut to 60 s.
TEST(PasswordThrottleTest, WaitGrowsAfterFiveFailuresUpToAMinute) {
  const SteadyTime t0{};
  struct Case {
    unsigned failures;
    std::chrono::milliseconds wait;
  } cases[] = {{0, 0ms}, {4, 0ms}, {5, 1s}, {6, 2s}, {7, 4s}, {10, 32s}, {11, 60s}, {30, 60s}};
  for (const auto& c : cases) {
    PasswordThrottle t;
    SteadyTime now = t0 + 1h;
    for (unsigned i = 0; i < c.failures; ++i) {
      // Each wait is sat out before the next failure. At the cap that is a gap of exactly 60 s,
      // which must still count as the same run.
      now += t.delay(now);
      t.failed(now);
    }
    EXPECT_EQ(t.delay(now), c.wait) << c.failures << " failures";
    EXPECT_EQ(t.failures(), c.failures);
  }
  // A success, or a quiet minute, starts afresh.
  PasswordThrottle t;
  SteadyTime now = t0 + 1h;
  for (int i = 0; i < 7; ++i) t.failed(now);
  t.succeeded();
  EXPECT_EQ(t.delay(now), 0ms);
  for (int i = 0; i < 7; ++i) t.failed(now);
  // Seven failures since the success give 4 s; had the earlier seven still counted, it would be 60
  // s. The wait is not shortened by the minute that has passed, and one millisecond later it is
  // gone.
  EXPECT_EQ(t.delay(now + 60s), 4s);
  EXPECT_EQ(t.delay(now + 60s + 1ms), 0ms);
  t.failed(now + 61s);
  EXPECT_EQ(t.delay(now + 61s), 0ms);
  // The total is separate from the run that sets the wait: 7 + 7 + 1, untouched by the success and
  // the quiet minute.
  EXPECT_EQ(t.failures(), 15u);
}

TEST_F(HostGuard, RepeatedWrongPasswordsWaitBeforeTheCheckAndShowTheCount) {
  HostHooks hooks;
  hooks.throttle = std::make_shared<PasswordThrottle>();
  SessionPair p("falsch", hooks);
  SteadyTime now = p.t0;
  // Swaps in a new viewer with its own queue while the host stays, so the failures add up on one
  // host. The old failure has to be cleared, or the later checks would read the previous viewer's
  // result.
  auto next_viewer = [&](std::optional<std::string> password) {
    auto [vtx, vrx] = make_queue<WsMessage>();
    p.viewer_tx = vtx;
    p.viewer_rx = std::move(vrx);
    p.viewer = std::move(*ViewerLink::create(p.viewer_shared, std::move(password), vtx, now));
    p.viewer_failure.reset();
    p.pair();
  };
  p.pair();
  // The time stands still in this loop: the fifth proof meets only four failures and so no wait
  // yet.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) next_viewer("falsch");
    p.pump(now);
    ASSERT_EQ(p.viewer_failure, "Passwort falsch") << i;  // checked at once
  }
  EXPECT_EQ(p.host_shared->host_status.get(), "Bereit - warte auf Verbindungen (5 fehlgeschlagene Passwortversuche)");

  // The sixth proof is held for a second.
  next_viewer("falsch");
  p.pump(now);
  ASSERT_EQ(p.host_state(), HostSessionState::HelloAnswered);
  EXPECT_FALSE(p.viewer_failure);
  EXPECT_FALSE(p.host->due_proof(now + 999ms));
  p.host->on_tick(now + 999ms);  // a held proof is no stalled handshake
  auto job = p.host->due_proof(now + 1s);
  ASSERT_TRUE(job);
  EXPECT_FALSE(p.host->due_proof(now + 1s));  // handed out once
  now += 1s;
  // The check runs outside the host: due_proof hands out the job, and the result comes back
  // through on_proof_checked.
  p.host->on_proof_checked(check_password_proof(*job), now);
  p.pump(now);
  EXPECT_EQ(p.viewer_failure, "Passwort falsch");
  EXPECT_EQ(p.host_shared->host_status.get(), "Bereit - warte auf Verbindungen (6 fehlgeschlagene Passwortversuche)");

  // The right password also waits (two seconds now), then gets in and resets the wait.
  next_viewer("geheim");
  p.pump(now);
  // Six failures by now, hence 2 s: nothing is due at 1999 ms.
  EXPECT_FALSE(p.host->due_proof(now + 1999ms));
  job = p.host->due_proof(now + 2s);
  ASSERT_TRUE(job);
  p.host->on_proof_checked(check_password_proof(*job), now + 2s);
  p.pump(now + 2s);
  EXPECT_FALSE(p.viewer_failure);
  EXPECT_EQ(p.host_state(), HostSessionState::Running);
  EXPECT_EQ(hooks.throttle->delay(now + 2s), 0ms);
}

TEST_F(HostGuard, HeldProofIsDroppedWhenTheViewerLeaves) {
  HostHooks hooks;
  hooks.throttle = std::make_shared<PasswordThrottle>();
  // Failures entered directly produce the one second wait without playing five wrong viewers
  // first.
  for (int i = 0; i < 5; ++i) hooks.throttle->failed(std::chrono::steady_clock::now());
  SessionPair p("geheim", hooks);
  p.pair();
  p.pump(p.t0);
  ASSERT_EQ(p.host_state(), HostSessionState::HelloAnswered);
  ASSERT_TRUE(p.host->on_text(R"({"t":"peer_gone"})"));
  // An hour is far beyond the wait, so an empty answer means the proof was dropped and is not
  // merely still held.
  EXPECT_FALSE(p.host->due_proof(p.t0 + 1h));
}

}  // namespace
}  // namespace qx
