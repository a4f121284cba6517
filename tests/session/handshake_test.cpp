// The handshake between a real HostLink and a real ViewerLink, with the test as the relay.
#include <gtest/gtest.h>

#include <thread>

#include "session/session_pair.h"
#include "session/temp_config.h"

namespace qx {
namespace {

using test::SessionPair;
using namespace std::chrono_literals;

// Plays a whole handshake in one process. SessionPair holds both links and their queues: pair()
// starts a handshake, pump() carries frames across, and the to_host hook can drop or replace a
// frame on its way to the host. The first constructor argument is what the viewer types, or
// nullopt to ask the host's user for consent instead. Results are read from the link states,
// viewer_failure and the two shared states, which also carry the user's answer to the host. Time
// is passed in as offsets from t0, so timeouts need no waiting.
class Handshake : public ::testing::Test {
 protected:
  test::TempConfig config;
};

TEST_F(Handshake, PasswordAcceptedBothShowTheSameCode) {
  SessionPair p("geheim");
  p.pair();
  p.pump();
  EXPECT_FALSE(p.viewer_failure) << *p.viewer_failure;
  EXPECT_EQ(p.host_state(), HostSessionState::Running);
  EXPECT_EQ(p.host_shared->session_line.get(), "Verbunden - Bildschirm wird geteilt");
  EXPECT_EQ(p.viewer->state(), ViewerSessionState::Connected);
  EXPECT_EQ(p.viewer_shared->viewer_status.get(), "Verbunden");
  EXPECT_TRUE(p.viewer_shared->viewer_connected);
  std::string code = p.viewer_shared->session_code.get();
  EXPECT_EQ(code.size(), 4u);
  EXPECT_EQ(p.host_shared->session_code.get(), code);
  // The viewer's first sealed message is AllowH264(false); the host keeps the flag clear.
  for (int i = 0; i < 50 && p.viewer_rx.size() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The loop above waits up to 50 times 10 ms for that message; this pump delivers it, and the
  // host must take it without leaving Running.
  p.pump();
  EXPECT_EQ(p.host_state(), HostSessionState::Running);
  EXPECT_FALSE(p.host->session()->flags->allow_h264);
}

TEST_F(Handshake, WrongPasswordIsRejectedAndTheHostIsFreeAgain) {
  SessionPair p("falsch");
  p.pair();
  p.pump();
  EXPECT_EQ(p.viewer_failure, "Passwort falsch");
  // The host link itself lives on; only its session is gone, which lets the next viewer in.
  EXPECT_EQ(p.host->session(), nullptr);
  EXPECT_EQ(p.host_shared->session_line.get(), "Sitzung beendet: falsches Passwort");

  // The next viewer with the right password gets in on the same relay connection.
  auto [vtx, vrx] = make_queue<WsMessage>();
  // Only the viewer's end is replaced. The new link must send into the queue whose receiver the
  // pair now holds, or its frames would never reach the host.
  p.viewer_tx = vtx;
  p.viewer_rx = std::move(vrx);
  p.viewer = std::move(*ViewerLink::create(p.viewer_shared, "geheim", vtx, p.t0));
  // Still holds the first viewer's failure, which would make the check below fail.
  p.viewer_failure.reset();
  p.pair();
  p.pump();
  EXPECT_FALSE(p.viewer_failure);
  EXPECT_EQ(p.host_state(), HostSessionState::Running);
}

TEST_F(Handshake, CandidatePasswords) {
  auto list = [](std::vector<std::string> pws) {
    std::vector<PermanentPassword> out;
    for (auto& pw : pws) out.push_back({"l", pw});
    return out;
  };
  // Nine wrong entries, then the right one as the tenth. The session password takes the first
  // place even when empty, so this is candidate 11, the last one that is tried.
  std::vector<std::string> ten_wrong_then_right = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "zehn"};
  struct Case {
    const char* what;
    std::string session_password;
    std::vector<std::string> permanent;
    std::string typed;
    bool accepted;
  } cases[] = {
      {"session password", "geheim", {}, "geheim", true},
      {"permanent password", "geheim", {"dauer"}, "dauer", true},
      {"tenth permanent password is the eleventh candidate", "", ten_wrong_then_right, "zehn", true},
      {"an empty candidate never matches", "", {""}, "", false},
      {"empty session password, no list", "", {}, "", false},
  };
  for (const auto& c : cases) {
    HostHooks hooks;
    auto permanent = list(c.permanent);
    // The hook keeps its own copy of the list and returns a fresh one on each call.
    hooks.permanent_passwords = [permanent] { return permanent; };
    SessionPair p(c.typed, hooks, c.session_password);
    p.pair();
    p.pump();
    EXPECT_EQ(p.host_state() == HostSessionState::Running, c.accepted) << c.what;
    EXPECT_EQ(p.viewer_failure.has_value(), !c.accepted) << c.what;
  }
}

TEST_F(Handshake, ProofCheckStopsAtElevenCandidates) {
  ProofJob job;
  SessionPair p("x");  // only for its keys
  job.viewer_public = p.viewer->public_key();
  // The viewer's key stands in for both sides: the check only needs the proof and the job to be
  // built from the same bytes.
  job.host_public = p.viewer->public_key();
  job.salt.fill(1);
  auto pk = password_key("zwoelf", job.salt);
  ASSERT_TRUE(pk);
  job.frame = auth_proof_frame(auth_proof(*pk, job.viewer_public, job.host_public, job.salt));
  job.candidates = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "zwoelf"};
  // The right password is twelfth here and is not reached. Erasing one wrong entry moves it to
  // place eleven, where the same proof is accepted.
  EXPECT_FALSE(check_password_proof(job).password_key);
  job.candidates.erase(job.candidates.begin());
  EXPECT_TRUE(check_password_proof(job).password_key);
}

TEST_F(Handshake, PasswordCurrentWhenTheProofArrivesCounts) {
  // The viewer types the new password while the host still has the old one. Running at the end
  // shows that the host looks its password up when it checks the proof, not when the session
  // begins.
  SessionPair p("neu", {}, "alt");
  p.pair();
  // Hello and HelloReply go through; the password changes before the proof is checked.
  p.host_shared->session_password.set("neu");
  p.pump();
  EXPECT_EQ(p.host_state(), HostSessionState::Running);
}

TEST_F(Handshake, ShortHelloEndsTheSessionWithRejected) {
  SessionPair p("geheim");
  // Opens the session on the host; the Hello is then handed over directly, without the viewer
  // link.
  ASSERT_TRUE(p.host->on_text(R"({"t":"incoming"})"));
  // One byte short: a Hello has 33, the type byte and a 32-byte commitment.
  Bytes hello(32, 0x11);
  hello[0] = 0x01;
  p.host->on_binary(hello, p.t0);
  EXPECT_EQ(p.host->session(), nullptr);
  EXPECT_EQ(p.host_shared->session_line.get(), "Sitzung beendet: hello zu kurz");
  // Closing the session is not enough; the viewer must also be told, with exactly one Rejected
  // frame.
  auto sent = test::binaries(test::drain(p.host_rx));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], rejected_frame());
}

TEST_F(Handshake, ProofBeforeTheKeyIsRevealedIsIgnored) {
  SessionPair p("geheim");
  p.to_host = [](Bytes f) -> std::optional<Bytes> {
    if (f[0] == 0x07) return std::nullopt;  // the relay swallows HelloKey
    return f;
  };
  p.pair();
  p.pump();
  // The host stays where it was after its HelloReply: without the key it neither accepts nor
  // rejects.
  EXPECT_EQ(p.host_state(), HostSessionState::HelloAnswered);
  EXPECT_FALSE(p.viewer_failure);
}

// The viewer commits to its key in Hello and reveals it only after HelloReply: a relay must
// choose the key and salt it shows the viewer before it knows the viewer's key, so it cannot
// search for salts that give both sides the same code.
TEST_F(Handshake, ViewerKeyLeavesOnlyAfterHelloReply) {
  SessionPair p(std::nullopt);
  p.pair();
  // Drained before any pump, so this is what the viewer sends without having heard from the host.
  auto first = test::binaries(test::drain(p.viewer_rx));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].size(), 33u);
  Proof commitment = hello_commitment(p.viewer->public_key());
  EXPECT_TRUE(std::equal(commitment.begin(), commitment.end(), first[0].begin() + 1));
  const Key32& pk = p.viewer->public_key();
  // Looks for the raw key at every offset; the frame may carry only the commitment to it.
  EXPECT_EQ(std::search(first[0].begin(), first[0].end(), pk.begin(), pk.end()), first[0].end());
}

TEST_F(Handshake, RelaySubstitutingTheViewerKeyIsRefused) {
  SessionPair p(std::nullopt);
  auto mallory = ephemeral_keypair();
  ASSERT_TRUE(mallory);
  p.to_host = [&](Bytes f) -> std::optional<Bytes> {
    // The Hello with the viewer's commitment passes unchanged, so the swapped key no longer fits
    // it.
    if (f[0] == 0x07) return hello_key_frame(mallory->public_key);
    return f;
  };
  p.pair();
  p.pump();
  EXPECT_EQ(p.host->session(), nullptr);
  EXPECT_EQ(p.host_shared->session_line.get(), "Sitzung beendet: Schluessel passt nicht zur Zusage");
  EXPECT_EQ(p.viewer_failure, "Anfrage abgelehnt oder nicht beantwortet");
  // The check comes before the dialog: the host's user is not asked about a key that fails it.
  EXPECT_FALSE(p.host_shared->pending_request.get());
}

// A relay that runs two handshakes of its own (one with each end) gets past the commitment,
// but the two codes then come from different keys and the host cannot prove the password.
TEST_F(Handshake, RelayInTheMiddleCannotForgeAcceptedAfterAPassword) {
  SessionPair p("geheim");
  p.to_host = [](Bytes) -> std::optional<Bytes> { return std::nullopt; };  // the host never hears of it
  p.pair();
  p.pump();
  // The relay plays host: its own HelloReply, then a bare Accepted and one with a made-up proof.
  auto mallory = ephemeral_keypair();
  Salt salt{};
  salt.fill(5);
  // Shaped like a real proof of acceptance, type byte 0x04 and 32 bytes, but filled with a
  // constant.
  Bytes proof_frame(33, 0x42);
  proof_frame[0] = 0x04;
  for (const Bytes& forged : {accepted_frame(), proof_frame}) {
    // Cleared for each forgery, so the second cannot pass on the first one's failure.
    p.viewer_failure.reset();
    p.apply(p.viewer->on_binary(hello_reply_frame(mallory->public_key, salt), p.t0));
    // The false HelloReply raises no failure by itself; the viewer only notices when the
    // acceptance comes without a valid proof.
    EXPECT_FALSE(p.viewer_failure);
    p.apply(p.viewer->on_binary(forged, p.t0));
    EXPECT_EQ(p.viewer_failure, "Host konnte sich nicht ausweisen") << forged.size();
    EXPECT_FALSE(p.viewer_shared->viewer_connected);
  }
}

TEST_F(Handshake, AccessRequestAcceptedByTheUser) {
  SessionPair p(std::nullopt);
  p.pair();
  p.pump();
  EXPECT_EQ(p.host_state(), HostSessionState::AwaitingConfirmation);
  auto request = p.host_shared->pending_request.get();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "Betrachter");
  std::string code = p.viewer_shared->session_code.get();
  // The same code appears in the host's request and in the viewer's status, so the two people can
  // compare them.
  EXPECT_EQ(request->code, code);
  EXPECT_EQ(p.viewer_shared->viewer_status.get(), "Warte auf Bestaetigung ... (Code " + code + ")");
  EXPECT_EQ(p.host_shared->session_line.get(), "Verbindungsanfrage - bitte bestaetigen");

  // A tick without an answer leaves the request open.
  p.host->on_tick(p.t0 + 1s);
  EXPECT_EQ(p.host_state(), HostSessionState::AwaitingConfirmation);
  // The answer travels through the shared state and takes effect at the next on_tick. It is then
  // set back to None, so one click admits one requester.
  p.host_shared->request_answer = RequestAnswer::Accept;
  p.host->on_tick(p.t0 + 2s);
  p.pump();
  EXPECT_EQ(p.host_state(), HostSessionState::Running);
  EXPECT_EQ(p.host_shared->session_code.get(), code);
  EXPECT_EQ(p.viewer->state(), ViewerSessionState::Connected);
  EXPECT_FALSE(p.host_shared->pending_request.get());
  EXPECT_EQ(p.host_shared->request_answer, RequestAnswer::None);
}

TEST_F(Handshake, AccessRequestAutoconfirmedAtTheFirstTick) {
  HostHooks hooks;
  hooks.autoconfirm = [] { return true; };
  SessionPair p(std::nullopt, hooks);
  p.pair();
  p.pump();
  // Even with autoconfirm the request first waits like any other; the hook takes effect on a tick,
  // not when the request arrives.
  EXPECT_EQ(p.host_state(), HostSessionState::AwaitingConfirmation);
  p.host->on_tick(p.t0 + 200ms);
  p.pump();
  EXPECT_EQ(p.host_state(), HostSessionState::Running);
  EXPECT_EQ(p.viewer->state(), ViewerSessionState::Connected);
  // Admission without a click leaves a line in the log.
  EXPECT_NE(config.read("capture.log").find("QX_AUTOCONFIRM"), std::string::npos);
}

TEST_F(Handshake, AccessRequestDeclinedOrUnanswered) {
  struct Case {
    const char* what;
    RequestAnswer answer;
    std::chrono::milliseconds tick_at;
    const char* host_line;  // empty: still waiting
  } cases[] = {
      {"declined", RequestAnswer::Decline, 1s, "Sitzung beendet: Anfrage abgelehnt"},
      {"exactly 60 s is not yet too late", RequestAnswer::None, 60s, ""},
      {"just over 60 s", RequestAnswer::None, 60001ms, "Sitzung beendet: Anfrage wurde nicht beantwortet"},
  };
  for (const auto& c : cases) {
    SessionPair p(std::nullopt);
    p.pair();
    // Passing t0 ties the request's arrival to a known time, so its age at the tick is exactly
    // tick_at. The limit is exclusive: 60000 ms still waits, 60001 ms ends it.
    p.pump(p.t0);
    p.host_shared->request_answer = c.answer;
    p.host->on_tick(p.t0 + c.tick_at);
    p.pump();
    // Nothing has been decided in this case, so neither side may have ended.
    if (std::string(c.host_line).empty()) {
      EXPECT_EQ(p.host_state(), HostSessionState::AwaitingConfirmation) << c.what;
      EXPECT_FALSE(p.viewer_failure) << c.what;
      continue;
    }
    EXPECT_EQ(p.host->session(), nullptr) << c.what;
    EXPECT_EQ(p.host_shared->session_line.get(), c.host_line) << c.what;
    EXPECT_EQ(p.viewer_failure, "Anfrage abgelehnt oder nicht beantwortet") << c.what;
    EXPECT_FALSE(p.host_shared->pending_request.get()) << c.what;
  }
}

TEST_F(Handshake, AnEarlierAnswerNeverAdmitsTheNextRequester) {
  SessionPair p(std::nullopt);
  p.host_shared->request_answer = RequestAnswer::Accept;  // left over from an earlier dialog
  p.pair();
  p.pump();
  // The tick would act on an answer, so still waiting after it shows that the leftover Accept was
  // discarded when the new request came in.
  p.host->on_tick(p.t0 + 200ms);
  EXPECT_EQ(p.host_state(), HostSessionState::AwaitingConfirmation);

  // The requester leaves; a click that comes late must not count for the next one.
  ASSERT_TRUE(p.host->on_text(R"({"t":"peer_gone"})"));
  EXPECT_FALSE(p.host_shared->pending_request.get());
  // The late click lands in the shared state when no request is open any more.
  p.host_shared->request_answer = RequestAnswer::Accept;
  SessionPair q(std::nullopt);
  // The second pair takes over the first one's shared state, stale Accept included. Its host link
  // was built on another state, so a new one is created below, with a new queue.
  q.host_shared = p.host_shared;
  auto [htx, hrx] = make_queue<WsMessage>();
  q.host_tx = htx;
  q.host_rx = std::move(hrx);
  HostHooks hooks;
  // This host link is built directly, so the test supplies the hooks itself; autoconfirm must be
  // off, or the request could be let in without a click.
  hooks.autoconfirm = [] { return false; };
  hooks.permanent_passwords = [] { return std::vector<PermanentPassword>{}; };
  q.host = std::make_unique<HostLink>(q.host_shared, htx, hooks);
  q.pair();
  q.pump();
  q.host->on_tick(q.t0 + 200ms);
  EXPECT_EQ(q.host_state(), HostSessionState::AwaitingConfirmation);
}

TEST_F(Handshake, RequestNameShownToTheHostIsCleaned) {
  SessionPair p(std::nullopt);
  p.viewer_shared->device_name.set(std::string("Lap\ntop") + std::string(60, 'x'));
  p.pair();
  p.pump();
  auto request = p.host_shared->pending_request.get();
  ASSERT_TRUE(request);
  // The line break is removed and the name cut to 48 characters: 6 for Laptop leave room for 42 of
  // the 60 x.
  EXPECT_EQ(request->name, "Laptop" + std::string(42, 'x'));
}

}  // namespace
}  // namespace qx
