// The viewer's half of the protocol: pairing, handshake, verdict, and the running session's
// received messages.
#include "session/viewer.h"

#include <fmt/format.h>

#include "core/config.h"
#include "session/input.h"
#include "session/xfer.h"

namespace qx {

namespace {

// constexpr, so that on_binary can use the kinds as case labels for a raw byte.
constexpr std::uint8_t kind_byte(FrameKind k) { return static_cast<std::uint8_t>(k); }

// One tap for the whole process, created on first use and empty until it is set. Access takes no
// lock, so set it before a link receives frames.
ViewerMessageTap& message_tap() {
  static ViewerMessageTap tap;
  return tap;
}

}  // namespace

void set_viewer_message_tap(ViewerMessageTap tap) { message_tap() = std::move(tap); }

// The closure keeps its own handle to the shared state, so the sink does not depend on the link
// that asked for it.
MessageSink viewer_msg_sink(SharedHandle shared) {
  return std::make_shared<const std::function<void(SessionMsg)>>(
      [shared = std::move(shared)](SessionMsg message) { post_session_msg(*shared, std::move(message)); });
}

// The key pair can fail to be made, which a constructor could not return as a Result, so it is
// made here and passed in.
Result<std::unique_ptr<ViewerLink>> ViewerLink::create(SharedHandle shared, std::optional<std::string> password,
                                                       Sender<WsMessage> relay_queue, SteadyTime started) {
  auto pair = ephemeral_keypair();
  if (!pair) return tl::unexpected(pair.error());
  return std::unique_ptr<ViewerLink>(
      new ViewerLink(std::move(shared), std::move(password), std::move(relay_queue), started, *pair));
}

ViewerLink::ViewerLink(SharedHandle shared, std::optional<std::string> password, Sender<WsMessage> relay_queue,
                       SteadyTime started, KeyPair keypair)
    : shared_(std::move(shared)),
      password_(std::move(password)),
      relay_queue_(std::move(relay_queue)),
      started_(started),
      stats_since_(started),
      keypair_(std::move(keypair)) {}

// Also covers a link dropped without finish(). After finish() the parts are stopped a second time,
// so stop_parts must stand repeated calls.
ViewerLink::~ViewerLink() {
  stop_parts();
  if (session_key_) wipe(*session_key_);
  wipe(keypair_.secret);
}

void ViewerLink::stop_parts() {
  ping_task_.cancel();
  send_task_.cancel();
  // Raised before our pointer goes: start_viewer_direct_task was given the same path, so dropping
  // the pointer here need not end it.
  if (direct_stop_) *direct_stop_ = true;
  direct_.reset();
  decoder_.reset();
  pictures_.reset();
  audio_.reset();
  clipboard_thread_.release();
}

// Hands out the receiver that tells when the send task has ended. Wait on it before calling
// finish(), so that queued messages get out ahead of "bye". Gives nothing when the link never
// connected or when this was already called.
std::optional<Receiver<bool>> ViewerLink::end_outgoing() {
  if (!connected_ || !send_done_) return std::nullopt;
  ping_task_.cancel();
  // The releases must be posted while the outgoing queue is still set; it is taken away further
  // down.
  for (auto& release : viewer_key_releases()) post_session_msg(*shared_, std::move(release));
  std::shared_ptr<TransferState> transfers;
  {
    auto state = shared_->transfer_state.lock();
    // The move leaves the shared field empty, so a file message dispatched after this finds no
    // state and is dropped.
    transfers = std::move(*state);
  }
  // Out of the shared field nobody else reaches it: its files are closed outside the lock.
  if (transfers) abort_open_transfers(*transfers);
  transfers.reset();  // joins its sender threads, outside the lock
  shared_->outgoing_queue.set(std::nullopt);  // the send task ends after what is queued
  auto done = std::move(send_done_);
  // A moved-from optional still counts as holding a value; without the reset a second call would
  // pass the check at the top.
  send_done_.reset();
  return done;
}

// Says "bye" first and stops the parts afterwards. Once a cipher exists, "bye" goes through it,
// because the ping and send tasks share that cipher; before the handshake the relay queue is
// enough.
void ViewerLink::finish() {
  ping_task_.cancel();
  // A ping the cancelled task seals a moment later must not follow "bye".
  if (cipher_) end_link_with(*cipher_, relay_queue_, WsMessage::text(bye_message()));
  else relay_queue_.send(WsMessage::text(bye_message()));
  stop_parts();
  cipher_.reset();
  wipe(keypair_.secret);
  state_ = ViewerSessionState::Ended;
}

std::uint64_t ViewerLink::millis_since_start(SteadyTime now) const {
  // A negative difference would turn into a huge number in the unsigned cast.
  if (now < started_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
}

ViewerStep ViewerLink::on_text(std::string_view text) {
  auto message = parse_relay_message(text);
  // Unreadable texts and unknown types are passed over; the session goes on.
  if (!message) return ViewerContinue{};
  if (message->type == "paired") {
    set_viewer_status(*shared_, "Gekoppelt - Authentifizierung...");
    // Commit to our key first; it is revealed only after the host has shown its own.
    if (!relay_queue_.send(WsMessage::bin(hello_frame(hello_commitment(keypair_.public_key))))) {
      return ViewerFailed{RELAY_QUEUE_CLOSED};
    }
    // A repeated "paired" sends the commitment again but does not move a later state back.
    if (state_ == ViewerSessionState::AwaitingPair) state_ = ViewerSessionState::AwaitingHelloReply;
  } else if (message->type == "peer_gone") {
    return ViewerFailed{"Gegenstelle hat die Sitzung beendet"};
  } else if (message->type == "error") {
    return ViewerFailed{viewer_relay_error_text(*message)};
  }
  return ViewerContinue{};
}

ViewerStep ViewerLink::on_binary(std::span<const std::uint8_t> frame, SteadyTime now) {
  if (frame.empty()) return ViewerContinue{};
  switch (frame[0]) {
    case kind_byte(FrameKind::HelloReply):
      if (connected_) return ViewerContinue{};  // a running session keeps its key
      return on_hello_reply(frame);
    case kind_byte(FrameKind::Accepted):
      if (connected_) return ViewerContinue{};
      return on_accepted(frame, now);
    case kind_byte(FrameKind::Rejected):
      // The same frame has two meanings: the end of a running session, or the verdict on the
      // password or the access request.
      if (connected_) return ViewerFailed{"Host hat die Sitzung beendet"};
      return ViewerFailed{password_ ? "Passwort falsch" : "Anfrage abgelehnt oder nicht beantwortet"};
    case kind_byte(FrameKind::SealedFrame):
      // Gives no result to act on: a sealed frame that cannot be opened does not end the session.
      on_sealed(frame, now);
      return ViewerContinue{};
    default:
      return ViewerContinue{};
  }
}

// Can run more than once before the session is connected; each reply then replaces the cipher, key
// and salt of the one before.
ViewerStep ViewerLink::on_hello_reply(std::span<const std::uint8_t> frame) {
  auto reply = parse_hello_reply(frame);
  if (!reply) return ViewerFailed{"ungueltige Antwort vom Host"};
  auto key = derive_session_key(keypair_.secret, reply->host_public_key, reply->salt);
  if (!key) return ViewerFailed{key.error()};
  auto cipher = make_link_cipher(*key, VIEWER_SENDER_ID, HOST_SENDER_ID);
  if (!cipher) return ViewerFailed{cipher.error()};
  cipher_ = *cipher;
  if (session_key_) wipe(*session_key_);
  session_key_ = *key;
  reply_ = *reply;
  // A proof computed for an earlier reply belongs to other keys or another salt. With it cleared,
  // on_accepted refuses until on_password_key has run for this reply.
  expected_host_proof_.reset();
  std::string code = confirmation_code(*key);
  // Wipes the local copy only; session_key_ keeps the key for the direct path.
  wipe(*key);
  shared_->session_code.set(code);
  if (!relay_queue_.send(WsMessage::bin(hello_key_frame(keypair_.public_key)))) {
    return ViewerFailed{RELAY_QUEUE_CLOSED};
  }
  state_ = ViewerSessionState::AwaitingVerdict;
  // The password key is not computed here: the caller runs the job and brings the result to
  // on_password_key, which goes on with the handshake.
  if (password_) return PasswordKeyJob{*password_, reply->salt};
  if (!relay_queue_.send(WsMessage::bin(access_request_frame(shared_->device_name.get())))) {
    return ViewerFailed{RELAY_QUEUE_CLOSED};
  }
  set_viewer_status(*shared_, fmt::format("Warte auf Bestaetigung ... (Code {})", code));
  return ViewerContinue{};
}

// Both proofs take the password key, both public keys and the salt, which ties them to this
// handshake.
ViewerStep ViewerLink::on_password_key(const Result<Key32>& key) {
  if (!key) return ViewerFailed{key.error()};
  Proof proof = auth_proof(*key, keypair_.public_key, reply_.host_public_key, reply_.salt);
  // Stored before our proof is sent, so it is there when the host's Accepted arrives.
  expected_host_proof_ = host_password_proof(*key, keypair_.public_key, reply_.host_public_key, reply_.salt);
  if (!relay_queue_.send(WsMessage::bin(auth_proof_frame(proof)))) return ViewerFailed{RELAY_QUEUE_CLOSED};
  return ViewerContinue{};
}

ViewerStep ViewerLink::on_accepted(std::span<const std::uint8_t> frame, SteadyTime now) {
  // No cipher means that Accepted came before a usable HelloReply.
  if (!cipher_) return ViewerFailed{"Handshake nicht abgeschlossen"};
  // After a password the host must show that it knows it too; a relay cannot forge that.
  if (password_ && (!expected_host_proof_ || !accepted_proof_matches(frame, *expected_host_proof_))) {
    return ViewerFailed{"Host konnte sich nicht ausweisen"};
  }
  start_connected();
  return ViewerContinue{};
}

void ViewerLink::start_connected() {
  connected_ = true;
  state_ = ViewerSessionState::Connected;
  shared_->viewer_connected = true;
  set_viewer_status(*shared_, "Verbunden");

  // The queue has to be in the shared state before the parts below start, since their messages go
  // out through post_session_msg.
  auto [out_tx, out_rx] = make_queue<SessionMsg>();
  shared_->outgoing_queue.set(std::move(out_tx));
  // The send task owns the sending end; end_outgoing hands out the receiving end.
  auto [done_tx, done_rx] = make_queue<bool>();
  send_done_ = std::move(done_rx);
  send_task_ = spawn_viewer_send_task(std::move(out_rx), cipher_, relay_queue_, std::move(done_tx));

  shared_->transfer_list.set({});
  shared_->transfer_state.set(new_transfer_state(shared_, viewer_msg_sink(shared_), TransferRole::Viewer, {}));

  post_session_msg(*shared_, msg::AllowH264{false});

  if (!decoder_) decoder_ = ensure_decoder_thread(shared_);
  // May be running already: on_sealed needs only the cipher, so a picture that came before
  // Accepted has started it in dispatch.
  if (!pictures_) pictures_ = start_picture_thread(shared_);

  if (!env_text("QX_NOP2P")) {
    direct_stop_ = std::make_shared<std::atomic<bool>>(false);
    // A direct path that fails to open is only logged; the session goes on over the relay.
    if (auto opened = open_direct_path(*session_key_, PeerRole::Viewer, direct_stop_)) {
      direct_ = *opened;
      start_viewer_direct_task(direct_, shared_, decoder_);
    } else {
      append_capture_log(fmt::format("p2p aus: {}", opened.error()));
    }
  }

  audio_ = start_session_sound(shared_->audio_control, viewer_msg_sink(shared_));
  clipboard_thread_ = start_viewer_clipboard_thread(shared_);
  // Pings count from started_, the same origin millis_since_start uses when the pong comes back.
  ping_task_ = spawn_viewer_ping_task(started_, cipher_, relay_queue_);
}

void ViewerLink::on_sealed(std::span<const std::uint8_t> frame, SteadyTime now) {
  if (!cipher_) return;
  // Frames that fail a check are dropped without a word.
  auto plain = open_on_link(*cipher_, frame);
  if (!plain) return;
  if (auto message = decode_session_msg(*plain)) {
    // The tap looks first, because dispatch moves the contents out of the message.
    if (const auto& tap = message_tap()) tap(*message, plain->size());
    dispatch(std::move(*message), now);
  }
  // Runs for frames that were opened but not decoded too. No timer calls it, so the figures stand
  // still while nothing arrives.
  statistics_tick(now);
}

// The message is consumed: larger contents are moved into the shared state or handed on. Types
// without a branch here are ignored.
void ViewerLink::dispatch(SessionMsg message, SteadyTime now) {
  SharedState& sh = *shared_;
  if (auto* m = std::get_if<msg::ScreenSize>(&message)) {
    sh.remote_screen.set({m->width, m->height});
  } else if (auto* m = std::get_if<msg::CursorPos>(&message)) {
    sh.remote_cursor.set(CursorState{m->x, m->y, m->shown});
  } else if (auto* m = std::get_if<msg::MonitorList>(&message)) {
    sh.remote_monitors.set(std::move(m->monitors));
    sh.monitor_index = m->current;
  } else if (auto* m = std::get_if<msg::ResolutionList>(&message)) {
    sh.remote_resolutions.set(std::move(m->sizes));
  } else if (auto* m = std::get_if<msg::ClipboardText>(&message)) {
    sh.clipboard_received += 1;
    sh.clipboard_in.set(std::move(m->text));
  } else if (std::holds_alternative<msg::JpegFrame>(message) || std::holds_alternative<msg::DeltaTiles>(message)) {
    // Decoded on the picture thread: the session task goes on with the next message at once.
    if (!pictures_) pictures_ = start_picture_thread(shared_);
    queue_picture(*pictures_, sh, std::move(message));
  } else if (std::holds_alternative<msg::H264Frame>(message)) {
    // Handled on this task with the link's own picture_ and counters_, unlike the JPEG and tile
    // messages above.
    handle_picture_msg(std::move(message), picture_, counters_, decoder_, shared_);
  } else if (std::holds_alternative<msg::FileOffer>(message) || std::holds_alternative<msg::FileChunk>(message) ||
             std::holds_alternative<msg::FileEnd>(message) || std::holds_alternative<msg::FileAck>(message)) {
    // The lock is held through the call, so the state cannot be taken out of the field while the
    // message is handled.
    auto state = sh.transfer_state.lock();
    if (*state) handle_transfer_msg(**state, std::move(message));
  } else if (auto* m = std::get_if<msg::P2pCandidates>(&message)) {
    // Without a direct path, because it is switched off, failed to open or has not been started,
    // the candidates are dropped.
    if (direct_) give_remote_candidates(*direct_, m->candidates);
  } else if (auto* m = std::get_if<msg::AudioPacket>(&message)) {
    if (audio_) play_sound_packet(*audio_, m->number, m->packet);
  } else if (auto* m = std::get_if<msg::Pong>(&message)) {
    std::uint64_t now_ms = millis_since_start(now);
    // The value is the ping's send time in milliseconds: 5000 answered at 5042 gives 42. A value
    // ahead of the clock gives 0, as the unsigned subtraction would wrap.
    float rtt = m->value > now_ms ? 0.0f : static_cast<float>(now_ms - m->value);
    auto stats = sh.session_stats.lock();
    stats->rtt_ms = rtt;
    ++stats->answers;
  }
}

void ViewerLink::statistics_tick(SteadyTime now) {
  // Shorter windows keep adding up. This also keeps the divisor below at one second or more.
  if (now - stats_since_ < std::chrono::seconds(1)) return;
  auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - stats_since_).count();
  // Whole seconds and the rest are converted separately: 1.25 s becomes 1 + 0.25.
  float elapsed = static_cast<float>(elapsed_ns / 1'000'000'000) + static_cast<float>(elapsed_ns % 1'000'000'000) / 1e9f;
  // Counts made outside this task arrive here. exchange takes and clears in one step, so what is
  // added meanwhile falls into the next window.
  counters_.frames += shared_->frames_counted.exchange(0);
  counters_.bytes += shared_->bytes_received.exchange(0);
  {
    auto stats = shared_->session_stats.lock();
    stats->fps = static_cast<float>(counters_.frames) / elapsed;
    // Kilobits per second: 250000 bytes in 1.25 s give 1600.
    stats->kbps = static_cast<float>(counters_.bytes) * 8.0f / 1000.0f / elapsed;
  }
  counters_ = {};
  stats_since_ = now;
}

}  // namespace qx
