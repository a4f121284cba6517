/*
 * Carries messages between in-process queues and a relay WebSocket, with one coroutine for each
 * direction. Each coroutine owns its done sender as a parameter, so the sender goes away with the
 * coroutine, and stop_relay_tasks waits for that on the matching receiver. A task ends through its
 * queue or its socket, not through cancellation.
 */
#include "session/relay_io.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime.h"

namespace qx {

boost::asio::awaitable<void> relay_writer_task(Receiver<WsMessage> queue, RelaySender socket, Sender<bool> done) {
  while (auto message = co_await async_recv(queue)) {
    // Size and counter are taken before the write, which moves the data out of the message.
    const std::uint64_t size = message->data.size();
    auto backlog = std::move(message->backlog);
    // Two statements, not one conditional expression: g++ 12 destroys the result of a
    // co_await inside ?: twice.
    Status sent;
    if (message->binary) {
      sent = co_await socket.write_binary(std::move(message->data));
    } else {
      std::string text(message->as_text());
      sent = co_await socket.write_text(std::move(text));
    }
    // Comes before the failure check, so a failed write also gives its bytes back to the counter.
    if (backlog) backlog->fetch_sub(size);
    if (!sent) {
      socket.abort();
      co_return;
    }
  }
  co_await socket.close();
}

boost::asio::awaitable<void> relay_reader_task(RelayReceiver socket, Sender<RelayIncoming> out, Sender<bool> done) {
  for (;;) {
    RelayIncoming incoming = co_await socket.read();
    // Must be read before the move on the next line takes the value away.
    bool closed = std::holds_alternative<RelayClosed>(incoming);
    if (!out.send(std::move(incoming)) || closed) co_return;
  }
}

void spawn_relay_task(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(runtime()), std::move(task), boost::asio::detached);
}

boost::asio::awaitable<void> stop_relay_tasks(RelayStop how, Sender<WsMessage>& relay_queue, Receiver<bool>& writer_done,
                                              RelayReceiver& socket, Receiver<bool>& reader_done) {
  if (how == RelayStop::Abort) socket.abort();
  relay_queue.close();
  // The reader's socket is aborted only after this wait; earlier, a flush could be cut off.
  co_await async_recv(writer_done);
  socket.abort();
  co_await async_recv(reader_done);
}

}  // namespace qx
