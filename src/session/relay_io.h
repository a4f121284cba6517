// The I/O around the session protocol, shared by the host and viewer tasks (session
// internals; includes Asio). Only the session's coroutine files include it.
//
//   relay_writer_task   writes a relay writer queue to the WebSocket, in order
//   relay_reader_task   reads the WebSocket into a queue, so that waits on it can be cancelled
//   run_cpu_job         runs blocking work on the worker pool and awaits its result
#ifndef QX_SESSION_RELAY_IO_H
#define QX_SESSION_RELAY_IO_H

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "core/async_queue.h"
#include "core/net.h"
#include "core/queue.h"
#include "session/protocol.h"
#include "session/worker_pool.h"

namespace qx {

// Writes each queued message, each flushed before the next; ends when the queue is closed
// and drained or a write fails. Then closes the WebSocket. `done` is released at the end.
boost::asio::awaitable<void> relay_writer_task(Receiver<WsMessage> queue, RelaySender socket, Sender<bool> done);

// Reads messages into `out` until the connection is gone (the RelayClosed goes in too).
// `done` is released at the end.
//
// Neither task may be cancelled while it waits on the socket: with Boost 1.81 a cancelled
// wait on an operation that runs on another strand can use freed memory. They are ended by
// closing their queue (writer) or aborting the socket (reader), and awaited through `done`.
boost::asio::awaitable<void> relay_reader_task(RelayReceiver socket, Sender<RelayIncoming> out, Sender<bool> done);

// Starts a relay task that nobody cancels: it ends by itself when its queue closes or its
// socket is aborted (see above).
void spawn_relay_task(boost::asio::awaitable<void> task);

// Aborts the socket and closes the writer's queue when it goes out of scope, so that the
// relay tasks end also when the session task itself is aborted.
struct RelayTasksGuard {
  Sender<WsMessage> relay_queue;
  RelayReceiver socket;
  ~RelayTasksGuard() {
    socket.abort();
    relay_queue.close();
  }
};

// Ends a relay connection's two tasks without cancelling them. With `flush` the writer first
// writes what is queued and closes the socket in order; without, the socket is aborted at once.
enum class RelayStop { Flush, Abort };
boost::asio::awaitable<void> stop_relay_tasks(RelayStop how, Sender<WsMessage>& relay_queue, Receiver<bool>& writer_done,
                                              RelayReceiver& socket, Receiver<bool>& reader_done);

template <class R>
boost::asio::awaitable<std::optional<R>> await_cpu_result(Receiver<R> rx) {
  co_return co_await async_recv(rx);
}

// Runs `job` on the worker pool and gives an awaitable of its result (nothing when the
// awaiting task is cancelled first). Not a coroutine itself: call it in a statement of its
// own and await what it returns, so no temporary lives across the suspension.
template <class F>
auto run_cpu_job(F job) -> boost::asio::awaitable<std::optional<decltype(job())>> {
  using R = decltype(job());
  auto [tx, rx] = make_queue<R>();
  post_cpu_job([tx = std::move(tx), job = std::move(job)]() mutable { tx.send(job()); });
  return await_cpu_result<R>(std::move(rx));
}

}  // namespace qx

#endif
