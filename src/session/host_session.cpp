// Starting an accepted host session, and its send task: everything for the viewer goes
// through one session queue, sealed for the relay in queue order.
#include <fmt/format.h>

#include "core/task.h"
#include "core/config.h"
#include "core/p2p.h"
#include "session/host_video.h"
#include "session/hostside.h"
#include "session/relay_io.h"

namespace qx {

namespace {

constexpr std::uint8_t H264_FRAME_TAG = 0x25;

// Takes encoded messages from the session queue and sends them sealed over the relay. Ends
// when the session queue is closed and drained, or the relay writer's queue is closed.
boost::asio::awaitable<void> host_send_task(Receiver<Bytes> session_queue, std::shared_ptr<LinkCipher> cipher,
                                            Sender<WsMessage> relay_queue, std::shared_ptr<DirectChannel> direct,
                                            std::shared_ptr<std::atomic<std::uint64_t>> backlog) {
  while (auto message = co_await async_recv(session_queue)) {
    // H264Frame takes the direct path while it is up; everything else, and every unit the
    // direct path does not take, goes sealed over the relay in queue order.
    if (direct && !message->empty() && (*message)[0] == H264_FRAME_TAG && send_direct_message(*direct, *message)) {
      continue;
    }
    if (!seal_and_queue(*cipher, *message, relay_queue, backlog)) co_return;
  }
}

}  // namespace

Status host_session_start(HostSession& session, const Key32& key, const Sender<WsMessage>& relay_queue,
                          const SharedHandle& shared, Bytes accepted) {
  shared->session_code.set(confirmation_code(key));
  auto cipher = make_link_cipher(key, HOST_SENDER_ID, VIEWER_SENDER_ID);
  if (!cipher) return tl::unexpected(cipher.error());
  if (!relay_queue.send(WsMessage::bin(std::move(accepted)))) return fail(RELAY_QUEUE_CLOSED);

  std::shared_ptr<std::atomic<bool>> stop(session.flags, &session.flags->stop);
  std::shared_ptr<DirectChannel> direct;
  if (auto opened = open_direct_path(key, PeerRole::Host, stop)) {
    direct = *opened;
  } else {
    append_capture_log(fmt::format("p2p aus: {}", opened.error()));
  }

  auto [session_tx, session_rx] = make_queue<Bytes>();
  // Sealed bytes not yet written to the relay: the encode thread skips pictures above a limit.
  auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  session.send_task = spawn_task(host_send_task(std::move(session_rx), *cipher, relay_queue, direct, backlog));
  if (direct) {
    start_host_direct_task(direct, session_tx, shared);
    session.direct = direct;
  }
  session.audio = start_session_sound(shared->audio_control, host_msg_sink(session_tx));

  auto geometry = std::make_shared<Locked<CaptureGeometry>>();
  auto [input_tx, input_rx] = make_queue<SessionMsg>();
  session.threads.push_back(start_host_input_thread(std::move(input_rx), geometry, session_tx, session.flags, shared));
  session.threads.push_back(OwnedThread(host_encode_thread, session.flags, session_tx, geometry, shared,
                                        [backlog] { return backlog->load(); }, OpenBackendFn{}));

  session.cipher = *cipher;
  session.input_queue = std::move(input_tx);
  session.state = HostSessionState::Running;
  wipe(session.secret);
  wipe(session.key);
  shared->session_line.set("Verbunden - Bildschirm wird geteilt");
  return {};
}

}  // namespace qx
