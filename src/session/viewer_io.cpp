// The viewer session task and its send and ping tasks: the I/O around ViewerLink.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/task.h"
#include "session/relay_io.h"
#include "session/xfer.h"
#include "session/viewer.h"

namespace qx {

namespace {

// The incoming queue of the viewer session that runs now, so that the window can end it in
// order; with its generation, so that an ending session clears only its own entry.
struct EndSlot {
  std::uint64_t generation = 0;
  std::optional<Sender<RelayIncoming>> incoming;
};
Locked<EndSlot>& end_slot() {
  static Locked<EndSlot>* slot = new Locked<EndSlot>();  // never destroyed (threads may outlive main)
  return *slot;
}

struct EndSlotRegistration {
  std::uint64_t generation;
  explicit EndSlotRegistration(Sender<RelayIncoming> incoming) {
    auto slot = end_slot().lock();
    generation = ++slot->generation;
    slot->incoming = std::move(incoming);
  }
  ~EndSlotRegistration() {
    std::optional<Sender<RelayIncoming>> dropped;
    auto slot = end_slot().lock();
    if (slot->generation == generation) dropped = std::move(slot->incoming), slot->incoming.reset();
  }
  EndSlotRegistration(const EndSlotRegistration&) = delete;
  EndSlotRegistration& operator=(const EndSlotRegistration&) = delete;
};

boost::asio::awaitable<void> viewer_send_task(Receiver<SessionMsg> outgoing, std::shared_ptr<LinkCipher> cipher,
                                              Sender<WsMessage> relay_queue, Sender<bool> done) {
  while (auto message = co_await async_recv(outgoing)) {
    if (!seal_and_queue(*cipher, encode_session_msg(*message), relay_queue)) co_return;
  }
}

boost::asio::awaitable<void> viewer_ping_task(SteadyTime started, std::shared_ptr<LinkCipher> cipher,
                                              Sender<WsMessage> relay_queue) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    std::uint64_t ms = now < started ? 0
                                     : static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
    if (!seal_and_queue(*cipher, encode_session_msg(msg::Ping{ms}), relay_queue)) co_return;
    next += std::chrono::seconds(2);
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Reads relay messages and hands them to the link until the session ends: an error text, or
// nothing when the relay closed the connection in order.
boost::asio::awaitable<Status> viewer_receive_loop(ViewerLink& link, Receiver<RelayIncoming>& incoming_rx) {
  while (auto incoming = co_await async_recv(incoming_rx)) {
    ViewerStep step = ViewerContinue{};
    if (auto* text = std::get_if<RelayText>(&*incoming)) {
      step = link.on_text(text->text);
    } else if (auto* binary = std::get_if<RelayBinary>(&*incoming)) {
      step = link.on_binary(binary->data, std::chrono::steady_clock::now());
    } else if (auto* closed = std::get_if<RelayClosed>(&*incoming)) {
      if (!closed->reason.empty()) co_return fail(closed->reason);
      co_return Status{};
    }
    if (auto* job = std::get_if<PasswordKeyJob>(&step)) {
      // Argon2id runs on the worker pool, never on a runtime thread.
      auto compute = [password = std::move(job->password), salt = job->salt] { return password_key(password, salt); };
      auto pending = run_cpu_job(std::move(compute));
      auto key = co_await std::move(pending);
      if (!key) co_return fail("abgebrochen");
      step = link.on_password_key(*key);
      if (*key) wipe(**key);
    }
    if (auto* failed = std::get_if<ViewerFailed>(&step)) co_return fail(failed->text);
  }
  co_return Status{};
}

// The session proper: an error text, or nothing when it ended in order.
boost::asio::awaitable<Status> viewer_relay_session(SharedHandle shared, std::string device_number,
                                                    std::optional<std::string> password) {
  auto connection = co_await relay_connect(shared->relay_url);
  if (!connection) co_return fail(connection.error());
  auto [socket_tx, socket_rx] = std::move(*connection).split();

  auto [relay_tx, relay_rx] = make_queue<WsMessage>();
  auto [writer_done_tx, writer_done_rx] = make_queue<bool>();
  spawn_relay_task(relay_writer_task(std::move(relay_rx), socket_tx, std::move(writer_done_tx)));
  auto [incoming_tx, incoming_rx] = make_queue<RelayIncoming>();
  EndSlotRegistration end_request{incoming_tx};
  auto [reader_done_tx, reader_done_rx] = make_queue<bool>();
  spawn_relay_task(relay_reader_task(socket_rx, std::move(incoming_tx), std::move(reader_done_tx)));
  RelayTasksGuard guard{relay_tx, socket_rx};

  Status outcome;
  if (!relay_tx.send(WsMessage::text(connect_message(device_number)))) {
    outcome = fail(RELAY_QUEUE_CLOSED);
  } else if (auto link = ViewerLink::create(shared, std::move(password), relay_tx, std::chrono::steady_clock::now());
             !link) {
    outcome = fail(link.error());
  } else {
    outcome = co_await viewer_receive_loop(**link, incoming_rx);
    // Key releases and FileEnd go out before "bye".
    if (auto sent = (*link)->end_outgoing()) co_await async_recv(*sent);
    (*link)->finish();
  }
  // "bye" is the last message written; then the writer closes the connection.
  co_await stop_relay_tasks(RelayStop::Flush, relay_tx, writer_done_rx, socket_rx, reader_done_rx);
  co_return outcome;
}

boost::asio::awaitable<void> run_viewer_session(SharedHandle shared, std::string device_number,
                                                std::optional<std::string> password) {
  shared->viewer_running = true;
  set_viewer_status(*shared, fmt::format("Verbinde mit {} ...", device_number));
  Status outcome = co_await viewer_relay_session(shared, device_number, std::move(password));
  shared->viewer_connected = false;
  shared->viewer_running = false;
  std::shared_ptr<TransferState> transfers;
  {
    auto state = shared->transfer_state.lock();
    transfers = std::move(*state);
  }
  // Out of the shared field nobody else reaches it: its files are closed outside the lock.
  if (transfers) abort_open_transfers(*transfers);
  transfers.reset();  // joins its sender threads, outside the lock
  shared->outgoing_queue.set(std::nullopt);
  shared->remote_frame.set(nullptr);
  // The session window's input grab ends with the session (the window owns the flag).
  set_viewer_status(*shared, outcome ? std::string("Sitzung beendet") : fmt::format("Fehler: {}", outcome.error()));
}

}  // namespace

TaskHandle spawn_viewer_send_task(Receiver<SessionMsg> outgoing, std::shared_ptr<LinkCipher> cipher,
                                  Sender<WsMessage> relay_queue, Sender<bool> done) {
  return spawn_task(viewer_send_task(std::move(outgoing), std::move(cipher), std::move(relay_queue), std::move(done)));
}

TaskHandle spawn_viewer_ping_task(SteadyTime started, std::shared_ptr<LinkCipher> cipher,
                                  Sender<WsMessage> relay_queue) {
  return spawn_task(viewer_ping_task(started, std::move(cipher), std::move(relay_queue)));
}

bool request_viewer_end() {
  auto slot = end_slot().lock();
  if (!slot->incoming) return false;
  // Read like an orderly close of the relay: the session ends the way it ends on its own.
  bool sent = slot->incoming->send(RelayIncoming{RelayClosed{}});
  slot->incoming.reset();
  return sent;
}

TaskHandle start_viewer_session(SharedHandle shared, std::string device_number, std::optional<std::string> password) {
  return spawn_task(run_viewer_session(std::move(shared), std::move(device_number), std::move(password)));
}

}  // namespace qx
