// The viewer side of a remote session: one task per session that reaches a host through the
// relay, runs the viewer's half of the handshake and then the running session.
//
//   start_viewer_session   the session task (command-line viewers, the window's connect actions)
//   ViewerLink             what the viewer does with each relay message (sans-IO apart from
//                          the tasks it starts once accepted); the task drives it
//   ViewerSessionState     the phases of a viewer session
//   viewer_msg_sink        the viewer's message sink (through post_session_msg)
//   set_viewer_message_tap test seam: sees every message a viewer session opened
#ifndef QX_SESSION_VIEWER_H
#define QX_SESSION_VIEWER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/crypto.h"
#include "core/owned_thread.h"
#include "core/queue.h"
#include "core/shared.h"
#include "core/task_handle.h"
#include "session/link.h"
#include "session/parts.h"
#include "session/protocol.h"

namespace qx {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class ViewerSessionState : std::uint8_t {
  ConnectingRelay,
  AwaitingPair,
  AwaitingHelloReply,
  AwaitingVerdict,
  Connected,
  Ended,
};

// What the task does after one message: go on, end with a failure text, or first compute the
// password key (Argon2id) off the runtime and hand it to on_password_key.
struct ViewerContinue {};
struct ViewerFailed {
  std::string text;
};
struct PasswordKeyJob {
  std::string password;
  Salt salt{};
};
using ViewerStep = std::variant<ViewerContinue, ViewerFailed, PasswordKeyJob>;

// The viewer's handling of one session's relay connection. Not thread-safe: one task drives
// it. Its destructor stops everything it started (ping and send tasks, direct path, sound)
// and wipes the secret key, also when the session task is aborted.
class ViewerLink {
 public:
  // Makes the session's key pair; `started` is the origin of pings and round-trip times.
  static Result<std::unique_ptr<ViewerLink>> create(SharedHandle shared, std::optional<std::string> password,
                                                    Sender<WsMessage> relay_queue, SteadyTime started);
  ~ViewerLink();
  ViewerLink(const ViewerLink&) = delete;
  ViewerLink& operator=(const ViewerLink&) = delete;

  ViewerStep on_text(std::string_view text);
  ViewerStep on_binary(std::span<const std::uint8_t> frame, SteadyTime now);
  ViewerStep on_password_key(const Result<Key32>& key);

  // The first half of an orderly end of a connected session: stops the ping task, posts the
  // releases of the modifier keys, ends open transfers (FileEnd) and closes the outgoing
  // queue. The returned queue closes once the send task has sealed everything queued before;
  // nothing is returned when the session never got connected.
  std::optional<Receiver<bool>> end_outgoing();

  // The orderly end: stops the ping task, queues "bye" as the last message, stops the direct
  // path, releases decoder, sound and cipher and wipes the secret key.
  void finish();

  ViewerSessionState state() const { return state_; }
  const Key32& public_key() const { return keypair_.public_key; }

 private:
  ViewerLink(SharedHandle shared, std::optional<std::string> password, Sender<WsMessage> relay_queue,
             SteadyTime started, KeyPair keypair);
  ViewerStep on_hello_reply(std::span<const std::uint8_t> frame);
  ViewerStep on_accepted(std::span<const std::uint8_t> frame, SteadyTime now);
  void on_sealed(std::span<const std::uint8_t> frame, SteadyTime now);
  void start_connected();
  void dispatch(SessionMsg message, SteadyTime now);
  void statistics_tick(SteadyTime now);
  void stop_parts();
  std::uint64_t millis_since_start(SteadyTime now) const;

  SharedHandle shared_;
  std::optional<std::string> password_;
  Sender<WsMessage> relay_queue_;
  SteadyTime started_;
  SteadyTime stats_since_;
  KeyPair keypair_;
  ViewerSessionState state_ = ViewerSessionState::AwaitingPair;

  std::optional<Key32> session_key_;
  std::shared_ptr<LinkCipher> cipher_;
  HelloReply reply_{};                  // of the latest HelloReply (for the proofs)
  std::optional<Proof> expected_host_proof_;  // what Accepted must carry after a password
  bool connected_ = false;

  PictureBuffer picture_;  // stays empty: JPEG pictures live on the picture thread
  PictureCounters counters_;
  std::shared_ptr<DecoderQueue> decoder_;
  std::unique_ptr<PictureThread> pictures_;
  std::shared_ptr<DirectChannel> direct_;
  std::shared_ptr<std::atomic<bool>> direct_stop_;
  std::shared_ptr<SessionAudio> audio_;
  OwnedThread clipboard_thread_;
  TaskHandle send_task_;
  std::optional<Receiver<bool>> send_done_;  // closes when the send task has ended
  TaskHandle ping_task_;
};

// Test seam for tools: called on the session task with every session message a viewer
// session opened and decoded, before it is handled, and the length of its encoded form.
// Set it before the first session starts; an empty function switches it off.
using ViewerMessageTap = std::function<void(const SessionMsg&, std::size_t)>;
void set_viewer_message_tap(ViewerMessageTap tap);

// The viewer's message sink: hands each message to post_session_msg.
MessageSink viewer_msg_sink(SharedHandle shared);

// The session task: runs the whole viewer session on the runtime and leaves its outcome in
// viewer_status ("Sitzung beendet" or "Fehler: {}"). Releasing the handle aborts it.
TaskHandle start_viewer_session(SharedHandle shared, std::string device_number, std::optional<std::string> password);

// Asks the viewer session that runs now to end in order, as if the relay had closed: it posts
// the key releases, ends open transfers (FileEnd), closes the outgoing queue and sends "bye".
// False when no session runs. The caller still owns the task handle and aborts it when the
// session takes too long.
bool request_viewer_end();

// Tasks of a connected viewer (viewer_io.cpp): the send task seals the outgoing queue in
// order and drops `done` when it ends; the ping task sends a Ping every 2 s, the first at once.
TaskHandle spawn_viewer_send_task(Receiver<SessionMsg> outgoing, std::shared_ptr<LinkCipher> cipher,
                                  Sender<WsMessage> relay_queue, Sender<bool> done = {});
TaskHandle spawn_viewer_ping_task(SteadyTime started, std::shared_ptr<LinkCipher> cipher,
                                  Sender<WsMessage> relay_queue);

}  // namespace qx

#endif
