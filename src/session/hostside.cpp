// The host's handling of one relay connection: registration answers, the handshake of each
// paired viewer, consent, and the sealed messages of a running session.
#include "session/hostside.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/config.h"
#include "session/res.h"

namespace qx {

namespace {

constexpr std::uint8_t kind_byte(FrameKind k) { return static_cast<std::uint8_t>(k); }

const char* const READY_TEXT = "Bereit - warte auf Verbindungen";
const char* const AUTOCONFIRM_NOTICE = " (QX_AUTOCONFIRM: Anfragen werden ohne Rueckfrage angenommen)";

}  // namespace

// The stop flag must be raised before the threads are released, since releasing them joins them
// and they would otherwise be waited for while still running. The wipes come last and cover paths
// that end before a handshake step has cleared the secret itself.
HostSession::~HostSession() {
  flags->stop = true;
  threads.clear();
  wipe(secret);
  wipe(key);
}

bool autoconfirm_from_env() { return env_text("QX_AUTOCONFIRM").has_value(); }

// A file that is missing or cannot be read gives an empty list, not an error, so only the session
// password is left to try. The default hook calls this for each proof, so an edited file counts
// from the next proof on without a restart.
std::vector<PermanentPassword> load_password_list() {
  auto text = read_text_file(config_dir() / "passwords.json");
  if (!text) return {};
  return parse_password_list(*text);
}

std::chrono::milliseconds PasswordThrottle::delay(SteadyTime now) const {
  // The first five failures in a streak cost nothing, and a streak whose last failure is more than
  // 60 s old is ignored here even though failed() has not reset it yet.
  if (streak_ < PASSWORD_FREE_FAILURES || now - last_failure_ > PASSWORD_FAILURE_MEMORY) return {};
  // A streak of 5 gives 0 doublings and 1 s, 7 gives 2 and 4 s, and 11 gives 6 and 64 s, which the
  // cap cuts to 60 s. The limit of 16 keeps the shift within its type however long the streak
  // grows.
  const unsigned doublings = std::min(streak_ - PASSWORD_FREE_FAILURES, 16u);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1) * (1u << doublings), PASSWORD_DELAY_CAP);
}

void PasswordThrottle::failed(SteadyTime now) {
  // The age test must use the previous failure's time, so it comes before last_failure_ is
  // overwritten. A failure after a quiet spell thus starts a new streak at 1, while total_ keeps
  // counting.
  if (now - last_failure_ > PASSWORD_FAILURE_MEMORY) streak_ = 0;
  ++streak_;
  last_failure_ = now;
  ++total_;
}

// A throttle made here belongs to this set of hooks alone. For the failure streak to outlive one
// HostLink, the caller has to pass the same throttle to the next one.
HostHooks complete_host_hooks(HostHooks hooks) {
  if (!hooks.throttle) hooks.throttle = std::make_shared<PasswordThrottle>();
  if (!hooks.autoconfirm) hooks.autoconfirm = autoconfirm_from_env;
  if (!hooks.permanent_passwords) hooks.permanent_passwords = [] { return load_password_list(); };
  return hooks;
}

ProofOutcome check_password_proof(const ProofJob& job) {
  // A frame of any other length never matches: nothing to compute.
  if (job.frame.size() != AUTH_PROOF_LEN) return {};
  std::size_t tries = std::min(job.candidates.size(), MAX_PASSWORD_CANDIDATES);
  for (std::size_t i = 0; i < tries; ++i) {
    const std::string& candidate = job.candidates[i];
    // An unset session password arrives as an empty candidate; without this skip, a proof made
    // from an empty password would match it.
    if (candidate.empty()) continue;
    auto pkey = password_key(candidate, job.salt);
    // A candidate whose key cannot be derived is passed over, so one failure does not keep the
    // later candidates from being tried.
    if (!pkey) continue;
    Proof expected = auth_proof(*pkey, job.viewer_public, job.host_public, job.salt);
    if (auth_proof_matches(job.frame, expected)) return {*pkey};
    wipe(*pkey);
  }
  return {};
}

MessageSink host_msg_sink(Sender<Bytes> session_queue) {
  return std::make_shared<const std::function<void(SessionMsg)>>(
      [queue = std::move(session_queue)](SessionMsg message) { queue.send(encode_session_msg(message)); });
}

// ---------------------------------------------------------------------------------------------

HostLink::HostLink(SharedHandle shared, Sender<WsMessage> relay_queue, HostHooks hooks)
    : shared_(std::move(shared)), relay_queue_(std::move(relay_queue)), hooks_(complete_host_hooks(std::move(hooks))) {}

HostLink::~HostLink() { end_session(); }

// Every way a session ends comes through here. The held proof is dropped even when no session
// exists, so that it can never be checked against the keys of a later one. Resetting session_ runs
// the destructor, which joins any threads still in the record, so the call can block.
void HostLink::end_session() {
  held_proof_.reset();
  if (!session_) return;
  session_->flags->stop = true;
  if (session_->request_published) {
    // A click that comes after this session ended must not admit the next requester.
    shared_->pending_request.set(std::nullopt);
    shared_->request_answer = RequestAnswer::None;
  }
  session_.reset();
}

void HostLink::leave(HostLeave& leave) {
  held_proof_.reset();
  if (!session_) return;
  // Both may be refused when the connection is already going: the relay then tells the viewer.
  relay_queue_.send(WsMessage::bin(rejected_frame()));
  relay_queue_.send(WsMessage::text(bye_message()));
  shared_->session_line.set("Sitzung beendet: Quorvantel wird beendet");
  // The flag goes up before the threads are handed over, so they are already winding down when
  // whoever receives them starts to wait.
  session_->flags->stop = true;
  {
    auto threads = leave.threads.lock();
    for (auto& t : session_->threads) threads->push_back(std::move(t));
  }
  // Only moved-from entries are left. Clearing them means that end_session has no thread to join
  // and does not block here.
  session_->threads.clear();
  end_session();
}

// Rejects the viewer, shows the reason and destroys the session. Afterwards session_ is null and
// any HostSession reference a caller holds is dangling, so callers return at once or test session_
// again.
void HostLink::fail_session(std::string text) {
  // The relay may still pair us with this viewer: tell it, so it does not wait for ever.
  if (!relay_queue_.send(WsMessage::bin(rejected_frame()))) text = RELAY_QUEUE_CLOSED;
  shared_->session_line.set(fmt::format("Sitzung beendet: {}", text));
  end_session();
}

// Text that does not parse and message types not listed here are ignored with a good status; only
// "replaced" gives an error.
Status HostLink::on_text(std::string_view text) {
  auto message = parse_relay_message(text);
  if (!message) return {};
  const std::string& t = message->type;
  if (t == "registered") {
    shared_->own_id.set(message->id.value_or(""));
    std::string status = READY_TEXT;
    if (hooks_.autoconfirm()) status += AUTOCONFIRM_NOTICE;
    if (auto n = hooks_.throttle->failures()) status += fmt::format(" ({} fehlgeschlagene Passwortversuche)", n);
    set_host_status(*shared_, status);
  } else if (t == "incoming") {
    // A new pairing replaces whatever session is still present, so its threads are joined and its
    // published request is withdrawn before the new record exists.
    end_session();
    session_ = std::make_unique<HostSession>();
    shared_->session_line.set("Eingehende Verbindung - Authentifizierung...");
  } else if (t == "peer_gone") {
    end_session();
    shared_->session_line.set("Keine aktive Sitzung");
  } else if (t == "error") {
    set_host_status(*shared_, host_relay_error_text(*message));
  } else if (t == "replaced") {
    return fail("an anderer Stelle neu registriert");
  }
  return {};
}

// Lets a frame through only when its kind fits the current phase and drops the rest without an
// answer. The order is Hello, HelloKey, then either one AuthProof or an AccessRequest; after
// acceptance only sealed frames count. While the user is being asked, nothing from the viewer is
// handled.
std::optional<ProofJob> HostLink::on_binary(std::span<const std::uint8_t> frame, SteadyTime now) {
  if (!session_ || frame.empty()) return std::nullopt;
  std::uint8_t kind = frame[0];
  switch (session_->state) {
    case HostSessionState::AwaitingHello:
      if (kind == kind_byte(FrameKind::Hello)) {
        on_hello(frame);
        // on_hello may have failed and destroyed the session, hence the test. The deadline then
        // starts afresh, so each step gets the full time and not a share of one total.
        if (session_) session_->step_deadline = now + hooks_.handshake_step;
      }
      break;
    case HostSessionState::HelloAnswered:
      if (session_->proof_taken) break;  // one proof per session
      if (kind == kind_byte(FrameKind::HelloKey) && !session_->key_revealed) {
        on_hello_key(frame);
        if (session_) session_->step_deadline = now + hooks_.handshake_step;
      }
      // Proofs and requests count only once the viewer has revealed the key it committed to.
      else if (kind == kind_byte(FrameKind::AuthProof) && session_->key_revealed) {
        // This flag, and not the cleared deadline, is what keeps on_tick from timing the viewer
        // out: on_tick would set a missing deadline again. A throttled proof can wait up to 60 s,
        // longer than a handshake step may take.
        session_->proof_taken = true;
        session_->step_deadline.reset();
        auto job = on_auth_proof(frame);
        auto wait = hooks_.throttle->delay(now);
        // Without a wait the caller gets the job at once. Otherwise it is kept, nothing is
        // returned, and due_proof gives it out once held_until_ is reached.
        if (wait.count() == 0) return job;
        held_proof_ = std::move(job);
        held_until_ = now + wait;
        // The milliseconds are rounded up to whole seconds: 1000 gives 1 and 1001 would give 2.
        shared_->session_line.set(fmt::format("Passwort wird nach {} s Wartezeit geprueft (wiederholte Fehlversuche)",
                                              (wait.count() + 999) / 1000));
      } else if (kind == kind_byte(FrameKind::AccessRequest) && session_->key_revealed) {
        on_access_request(frame, now);
      }
      break;
    case HostSessionState::AwaitingConfirmation:
      break;
    case HostSessionState::Running:
      if (kind == kind_byte(FrameKind::SealedFrame)) on_sealed(frame);
      break;
  }
  return std::nullopt;
}

// Answers the viewer's commitment with a fresh key pair and salt. The viewer had to fix its key
// before seeing the host's, so it cannot choose one to suit the host's key afterwards. The session
// record changes only once the reply is queued, so a failure leaves no half-filled handshake
// behind.
void HostLink::on_hello(std::span<const std::uint8_t> frame) {
  auto commitment = parse_hello(frame);
  if (!commitment) return fail_session("hello zu kurz");
  auto pair = ephemeral_keypair();
  auto salt = handshake_salt();
  if (!pair) return fail_session(pair.error());
  if (!salt) return fail_session(salt.error());
  if (!relay_queue_.send(WsMessage::bin(hello_reply_frame(pair->public_key, *salt)))) {
    return fail_session(RELAY_QUEUE_CLOSED);
  }
  HostSession& s = *session_;
  s.commitment = *commitment;
  s.salt = *salt;
  s.secret = pair->secret;
  s.host_public = pair->public_key;
  s.state = HostSessionState::HelloAnswered;
}

void HostLink::on_hello_key(std::span<const std::uint8_t> frame) {
  auto key = parse_hello_key(frame);
  // The revealed key must hash to the commitment from the Hello frame. This is what binds the
  // viewer to its earlier choice, and a mismatch ends the session.
  if (!key || !equal_ct(hello_commitment(*key), session_->commitment)) {
    return fail_session("Schluessel passt nicht zur Zusage");
  }
  session_->viewer_public = *key;
  session_->key_revealed = true;
}

// Collects everything the check needs by value, so that it can run on another thread without
// touching the session or the shared state. The session password comes first, which leaves room
// for at most 10 permanent ones under the limit of 11.
std::optional<ProofJob> HostLink::on_auth_proof(std::span<const std::uint8_t> frame) {
  ProofJob job;
  // The password current when the proof arrives, then the permanent passwords in file order.
  job.candidates.push_back(shared_->session_password.get());
  for (auto& p : hooks_.permanent_passwords()) {
    if (job.candidates.size() == MAX_PASSWORD_CANDIDATES) break;
    job.candidates.push_back(std::move(p.password));
  }
  job.frame.assign(frame.begin(), frame.end());
  job.viewer_public = session_->viewer_public;
  job.host_public = session_->host_public;
  job.salt = session_->salt;
  return job;
}

std::optional<ProofJob> HostLink::due_proof(SteadyTime now) {
  if (!held_proof_ || now < held_until_) return std::nullopt;
  auto job = std::move(held_proof_);
  // Moving from an optional leaves it engaged with an emptied value. Without the reset the next
  // call would return a hollow job.
  held_proof_.reset();
  return job;
}

void HostLink::on_proof_checked(const ProofOutcome& outcome, SteadyTime now) {
  // The check runs elsewhere, so the session may have ended in the meantime; an outcome that finds
  // no session in this phase is dropped.
  if (!session_ || session_->state != HostSessionState::HelloAnswered) return;
  HostSession& s = *session_;
  // A wrong password costs the viewer the whole session, so another try needs a new pairing and
  // handshake, while the throttle remembers the failure across them.
  if (!outcome.password_key) {
    hooks_.throttle->failed(now);
    std::string status = READY_TEXT;
    if (hooks_.autoconfirm()) status += AUTOCONFIRM_NOTICE;
    set_host_status(*shared_, status + fmt::format(" ({} fehlgeschlagene Passwortversuche)", hooks_.throttle->failures()));
    return fail_session("falsches Passwort");
  }
  hooks_.throttle->succeeded();
  auto key = derive_session_key(s.secret, s.viewer_public, s.salt);
  if (!key) return fail_session(key.error());
  // The host answers with a proof built from the same password key, showing the viewer that this
  // side knows the password too. A session accepted by a click has no password and gets an
  // accepted frame without one.
  Proof host_proof = host_password_proof(*outcome.password_key, s.viewer_public, s.host_public, s.salt);
  auto started = host_session_start(s, *key, relay_queue_, shared_, accepted_frame(host_proof));
  wipe(*key);
  if (!started) fail_session(started.error());
}

// Publishes the request for the user and waits; the answer is picked up by on_tick. The code comes
// from the session key, so both ends show the same one only if they agreed on the same key.
void HostLink::on_access_request(std::span<const std::uint8_t> frame, SteadyTime now) {
  HostSession& s = *session_;
  std::string name = clean_request_name(frame.subspan(1));
  auto key = derive_session_key(s.secret, s.viewer_public, s.salt);
  if (!key) return fail_session(key.error());
  std::string code = confirmation_code(*key);
  // An answer left from an earlier request is cleared before the new one becomes visible, or
  // on_tick could take it as the answer to this request.
  shared_->request_answer = RequestAnswer::None;
  shared_->pending_request.set(PendingRequest{name, code, now});
  shared_->session_line.set("Verbindungsanfrage - bitte bestaetigen");
  // The ephemeral secret has done its work once the session key exists. From here on only s.key is
  // kept, until the user answers.
  wipe(s.secret);
  s.key = *key;
  wipe(*key);
  s.request_time = now;
  s.request_published = true;
  s.state = HostSessionState::AwaitingConfirmation;
}

void HostLink::on_tick(SteadyTime now) {
  // Handles the two waits that end by time: the viewer's next handshake step and the user's
  // answer. The first tick only sets a missing deadline, so the time for the first step runs from
  // that tick and not from the pairing.
  if (session_ && !session_->proof_taken &&
      (session_->state == HostSessionState::AwaitingHello || session_->state == HostSessionState::HelloAnswered)) {
    if (!session_->step_deadline) {
      session_->step_deadline = now + hooks_.handshake_step;
    } else if (now >= *session_->step_deadline) {
      // A viewer that stalls would hold the relay pair, and so the host, for as long as it
      // likes: reject it and leave the pair.
      fail_session("Zeitlimit der Anmeldung ueberschritten");
      if (!relay_queue_.send(WsMessage::text(bye_message())))
        shared_->session_line.set(fmt::format("Sitzung beendet: {}", RELAY_QUEUE_CLOSED));
      return;
    }
  }
  if (!session_ || session_->state != HostSessionState::AwaitingConfirmation) return;
  HostSession& s = *session_;
  bool auto_allow = hooks_.autoconfirm();
  RequestAnswer answer = auto_allow ? RequestAnswer::Accept : shared_->request_answer.load();
  bool timed_out = now - s.request_time > REQUEST_LIMIT;
  // Acceptance is tested before the time limit, so a click found on the tick that passes 60 s
  // still admits the viewer. With autoconfirm the first tick accepts and the user's answer is not
  // read.
  if (answer == RequestAnswer::Accept) {
    shared_->request_answer = RequestAnswer::None;
    auto request = shared_->pending_request.take();
    // The request has already been taken out of the shared state, so end_session must not clear it
    // again later.
    s.request_published = false;
    if (auto_allow && request) {
      append_capture_log(
          fmt::format("Anfrage von {} (Code {}) automatisch angenommen (QX_AUTOCONFIRM)", request->name, request->code));
    }
    // A copy is passed because the call also receives the session for changing; its key argument
    // then does not depend on what happens to s.key.
    Key32 key = s.key;
    auto started = host_session_start(s, key, relay_queue_, shared_, accepted_frame());
    wipe(key);
    if (!started) fail_session(started.error());
  } else if (answer == RequestAnswer::Decline || timed_out) {
    shared_->request_answer = RequestAnswer::None;
    shared_->pending_request.set(std::nullopt);
    s.request_published = false;
    fail_session(answer == RequestAnswer::Decline ? "Anfrage abgelehnt" : "Anfrage wurde nicht beantwortet");
  }
}

// A frame that does not open ends the session, whereas one that opens but does not decode is
// skipped, so an unknown message type does no harm to a running session.
void HostLink::on_sealed(std::span<const std::uint8_t> frame) {
  if (!session_->cipher) return fail_session("kein Schluessel");
  auto plain = open_on_link(*session_->cipher, frame);
  if (!plain) return fail_session("Entschluesselung fehlgeschlagen");
  auto message = decode_session_msg(*plain);
  if (!message) return;
  dispatch(std::move(*message));
}

void HostLink::dispatch(SessionMsg message) {
  HostSession& s = *session_;
  SessionFlags& flags = *s.flags;
  if (auto* m = std::get_if<msg::AllowH264>(&message)) {
    // exchange returns the old value, so a new picture is asked for only when the setting really
    // changed and repeated messages cost nothing.
    if (flags.allow_h264.exchange(m->allowed) != m->allowed) flags.refresh = true;
  } else if (auto* m = std::get_if<msg::SetMode>(&message)) {
    flags.mode = session_mode(m->mode);
    shared_->session_line.set(flags.mode == SessionMode::Game ? "Verbunden - Spielmodus (relative Maus)" : "Verbunden - Fernwartung");
  } else if (auto* m = std::get_if<msg::SelectMonitor>(&message)) {
    flags.monitor = m->index;
  } else if (auto* m = std::get_if<msg::ResolutionRequest>(&message)) {
    refuse_resolution_request(m->width, m->height);
  } else if (std::holds_alternative<msg::KeyFrameRequest>(message)) {
    flags.refresh = true;
  } else if (auto* m = std::get_if<msg::P2pCandidates>(&message)) {
    if (s.direct) give_remote_candidates(*s.direct, m->candidates);
  } else if (auto* m = std::get_if<msg::AudioPacket>(&message)) {
    if (s.audio) play_sound_packet(*s.audio, m->number, m->packet);
  } else if (auto* m = std::get_if<msg::Ping>(&message)) {
    Bytes pong = encode_session_msg(msg::Pong{m->millis});
    // The pong is sealed straight into the relay queue and does not pass through the session
    // queue. The cipher is present because on_sealed tested it, and fail_session may come last
    // here because s is not used after it.
    if (!seal_and_queue(*s.cipher, pong, relay_queue_)) fail_session(RELAY_QUEUE_CLOSED);
  } else if (s.input_queue) {
    s.input_queue->send(std::move(message));
  }
}

}  // namespace qx
