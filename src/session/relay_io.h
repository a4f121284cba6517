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
boost::asio::awaitable<void> relay_reader_task(RelayReceiver socket, Sender<RelayIncoming> out);

// Runs `job` on the worker pool; nothing when the awaiting task is cancelled first.
template <class F>
auto run_cpu_job(F job) -> boost::asio::awaitable<std::optional<decltype(job())>> {
  using R = decltype(job());
  auto [tx, rx] = make_queue<R>();
  post_cpu_job([tx = std::move(tx), job = std::move(job)]() mutable { tx.send(job()); });
  co_return co_await async_recv(rx);
}

}  // namespace qx

#endif
