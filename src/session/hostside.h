// The host side of remote sessions: one relay registration for the life of the process,
// at most one session at a time.
//
//   start_host_relay_session   the task that keeps the registration and runs the sessions
//   HostLink                   everything the host does with the messages of one relay
//                              connection (sans-IO: messages and ticks in, queued frames and
//                              shared-state changes out); the task drives it
//   HostSession, HostSessionState   the one session record and its phase
//   check_password_proof       the Argon2id proof check (blocking; run it off the runtime)
//   PasswordThrottle           the growing wait before proofs after repeated failures
//   host_session_start, host_msg_sink   starting a session once the viewer is accepted
//   load_password_list         permanent passwords from "passwords.json"
#ifndef QX_SESSION_HOSTSIDE_H
#define QX_SESSION_HOSTSIDE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/locked.h"
#include "core/owned_thread.h"
#include "core/queue.h"
#include "core/shared.h"
#include "core/task_handle.h"
#include "session/link.h"
#include "session/parts.h"
#include "session/protocol.h"

namespace qx {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class HostSessionState : std::uint8_t {
  AwaitingHello = 0,
  HelloAnswered = 1,
  AwaitingConfirmation = 2,
  Running = 3,
};

// The host's one session record.
struct HostSession {
  HostSessionState state = HostSessionState::AwaitingHello;
  Proof commitment{};         // from Hello: SHA-256 over the viewer's key
  bool key_revealed = false;  // a HelloKey matching the commitment arrived
  Salt salt{};
  Key32 secret{};  // ephemeral X25519 secret (HelloAnswered only; wiped)
  Key32 viewer_public{};
  Key32 host_public{};
  Key32 key{};  // session key derived at the access request
  SteadyTime request_time{};
  bool request_published = false;  // pending_request holds this session's request
  // The viewer's next handshake step (Hello, key, proof or request) must come before this;
  // unset until the first tick after "incoming", and while a proof waits or is checked.
  std::optional<SteadyTime> step_deadline;
  bool proof_taken = false;  // a proof arrived: no further step is awaited

  std::shared_ptr<SessionFlags> flags = std::make_shared<SessionFlags>();
  std::shared_ptr<LinkCipher> cipher;
  std::shared_ptr<DirectChannel> direct;
  std::shared_ptr<SessionAudio> audio;
  std::optional<Sender<SessionMsg>> input_queue;
  TaskHandle send_task;  // stops with the session
  // The session's threads (input, encode); released first: the stop flag is raised, then
  // they are joined (off the runtime threads).
  std::vector<OwnedThread> threads;

  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();
};

// Slows password guessing down. After PASSWORD_FREE_FAILURES failed proofs, each with less
// than a minute since the one before, every further proof waits 1 s, 2 s, 4 s ... (at most
// PASSWORD_DELAY_CAP) before it is checked; a success or a quiet minute starts afresh.
// Lives as long as the host's relay task, across relay connections; one task uses it.
inline constexpr unsigned PASSWORD_FREE_FAILURES = 5;
inline constexpr std::chrono::seconds PASSWORD_DELAY_CAP{60};
inline constexpr std::chrono::seconds PASSWORD_FAILURE_MEMORY{60};

class PasswordThrottle {
 public:
  // How long a proof arriving at `now` waits before it is checked.
  std::chrono::milliseconds delay(SteadyTime now) const;
  void failed(SteadyTime now);
  void succeeded() { streak_ = 0; }
  // Failed proofs since the host started.
  std::uint64_t failures() const { return total_; }

 private:
  unsigned streak_ = 0;
  SteadyTime last_failure_{};
  std::uint64_t total_ = 0;
};

// A request that the host relay task end (the process is asked to stop): a session ends as an
// orderly end does (the viewer is told, the relay pair is left, the session's threads are
// stopped) and the task returns. The session's threads are handed over here, so that whoever
// asked can wait for them on a plain thread: the input thread lets go of every key and button
// the viewer holds and empties the spare keys before it ends.
struct HostLeave {
  std::atomic<bool> requested{false};
  Locked<std::vector<OwnedThread>> threads;
};

// Each handshake step of a paired viewer (Hello, the key, then the proof or the access
// request) must arrive within this time; a viewer that stalls is rejected and unpaired.
// The user's answer to an access request keeps its own REQUEST_LIMIT.
inline constexpr std::chrono::seconds HANDSHAKE_STEP_LIMIT{10};

// What the host needs from its surroundings; the defaults read the environment and the
// configuration folder.
struct HostHooks {
  // True when access requests are allowed without asking (QX_AUTOCONFIRM set).
  std::function<bool()> autoconfirm;
  // The permanent passwords, read again for every proof.
  std::function<std::vector<PermanentPassword>()> permanent_passwords;
  // Waits of the connection loop.
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds reconnect_wait{3000};
  std::chrono::milliseconds replaced_wait{60000};
  // Shared by the connections of one host task (made when empty).
  std::shared_ptr<PasswordThrottle> throttle;
  // The time each handshake step may take (tests shorten it).
  std::chrono::milliseconds handshake_step{HANDSHAKE_STEP_LIMIT};
  // Asks the task to end (none: it runs as long as the process).
  std::shared_ptr<HostLeave> leave;
};

// The defaults filled in where a hook is empty.
HostHooks complete_host_hooks(HostHooks hooks);

// True when QX_AUTOCONFIRM is set to valid text (any value, the empty one included).
bool autoconfirm_from_env();

// "passwords.json" in the configuration folder, read as parse_password_list says.
std::vector<PermanentPassword> load_password_list();

inline constexpr std::size_t MAX_PASSWORD_CANDIDATES = 11;
inline constexpr std::chrono::seconds REQUEST_LIMIT{60};

// One password proof to check: the candidates in order (at most 11; empty ones are skipped
// but count), the received frame and the handshake's keys and salt.
struct ProofJob {
  std::vector<std::string> candidates;
  Bytes frame;
  Key32 viewer_public{};
  Key32 host_public{};
  Salt salt{};
};

// The password key of the first candidate whose proof matches, or nothing.
struct ProofOutcome {
  std::optional<Key32> password_key;
};

// Computes Argon2id for each candidate until one matches. Blocking and expensive.
ProofOutcome check_password_proof(const ProofJob& job);

// The host's handling of one relay connection. Not thread-safe: one task drives it.
class HostLink {
 public:
  HostLink(SharedHandle shared, Sender<WsMessage> relay_queue, HostHooks hooks = {});
  ~HostLink();  // ends a present session
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // A relay text message. An error ends the relay connection ("replaced").
  Status on_text(std::string_view text);

  // A binary frame. When it is a password proof, the check is returned to be run off the
  // runtime; its outcome then goes to on_proof_checked before any other message.
  // A proof that must wait (PasswordThrottle) is held back and comes out of due_proof.
  std::optional<ProofJob> on_binary(std::span<const std::uint8_t> frame, SteadyTime now);
  void on_proof_checked(const ProofOutcome& outcome, SteadyTime now);
  void on_proof_checked(const ProofOutcome& outcome) { on_proof_checked(outcome, std::chrono::steady_clock::now()); }

  // A held-back proof whose wait is over at `now`; run it like one from on_binary.
  std::optional<ProofJob> due_proof(SteadyTime now);

  // The 200 ms tick: answers a waiting access request and ends a handshake that stalls.
  void on_tick(SteadyTime now);

  // Ends a present session (the relay connection is gone).
  void end_session();

  // Ends a present session because the host stops: the viewer is told ("rejected"), the
  // relay pair is left ("bye"), the stop flag is raised and the session's threads go to
  // `leave` instead of being joined here.
  void leave(HostLeave& leave);

  const HostSession* session() const { return session_.get(); }

 private:
  void fail_session(std::string text);
  void on_hello(std::span<const std::uint8_t> frame);
  void on_hello_key(std::span<const std::uint8_t> frame);
  std::optional<ProofJob> on_auth_proof(std::span<const std::uint8_t> frame);
  void on_access_request(std::span<const std::uint8_t> frame, SteadyTime now);
  void on_sealed(std::span<const std::uint8_t> frame);
  void dispatch(SessionMsg message);

  SharedHandle shared_;
  Sender<WsMessage> relay_queue_;
  HostHooks hooks_;
  std::unique_ptr<HostSession> session_;
  std::optional<ProofJob> held_proof_;  // waiting for the throttle
  SteadyTime held_until_{};
};

// Starts an accepted session: publishes the code, makes the cipher, queues `accepted`,
// opens the direct path, starts the send task, the sound, the input and encode threads,
// and moves the session to Running with "Verbunden - Bildschirm wird geteilt".
Status host_session_start(HostSession& session, const Key32& key, const Sender<WsMessage>& relay_queue,
                          const SharedHandle& shared, Bytes accepted);

// The host's message sink: encodes each message into the session queue; dropped when closed.
MessageSink host_msg_sink(Sender<Bytes> session_queue);

// The host relay session task on the runtime: registers with the relay, runs the sessions,
// reconnects after 3 s (60 s after a replacement outside agent mode). Ends only when
// hooks.leave asks it to.
TaskHandle start_host_relay_session(std::string identity, SharedHandle shared, bool agent, HostHooks hooks = {});

}  // namespace qx

#endif
