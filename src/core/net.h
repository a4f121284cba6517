// The relay connection: one WebSocket (ws:// or wss://) to the relay service.
//
// relay_connect opens it; the connection splits into a sending half for the relay writer
// task and a receiving half for the session loop. Both halves may live on different tasks
// and threads; all socket work runs on the connection's own strand. Pings are answered by
// the connection itself and never reach the caller.
#ifndef QX_CORE_NET_H
#define QX_CORE_NET_H

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace qx {

// One received text message (one JSON object on the relay).
struct RelayText {
  std::string text;
};

// One received binary message (one frame, first byte a FrameKind).
struct RelayBinary {
  std::vector<std::uint8_t> data;
};

// The connection is gone: the peer closed it, the stream ended or a read failed.
// `reason` says why: "Verbindung vom Relay geschlossen" after a close message, the
// "IO error: ..." text of a broken stream, the WebSocket layer's description of a protocol
// error (an oversized message, for one), "Verbindung abgebrochen" after abort().
struct RelayClosed {
  std::string reason;
};

using RelayIncoming = std::variant<RelayText, RelayBinary, RelayClosed>;

// Largest message accepted from the relay (bytes).
inline constexpr std::uint64_t kRelayMessageLimit = 32ull * 1024 * 1024;

namespace detail {
class RelayLink;
}

// The receiving half, read by exactly one task.
class RelayReceiver {
 public:
  RelayReceiver() = default;
  explicit RelayReceiver(std::shared_ptr<detail::RelayLink> link) : link_(std::move(link)) {}

  // The next message. After RelayClosed every further read gives RelayClosed again.
  boost::asio::awaitable<RelayIncoming> read();
  // Closes the socket at once (no close handshake); pending operations of both halves end.
  void abort();
  explicit operator bool() const { return link_ != nullptr; }

 private:
  std::shared_ptr<detail::RelayLink> link_;
};

// The sending half, owned by exactly one task (the relay writer).
class RelaySender {
 public:
  RelaySender() = default;
  explicit RelaySender(std::shared_ptr<detail::RelayLink> link) : link_(std::move(link)) {}

  // Sends one whole message; an error text when the connection is gone.
  boost::asio::awaitable<Status> write_text(std::string text);
  boost::asio::awaitable<Status> write_binary(std::vector<std::uint8_t> data);
  // Ends the connection with a close handshake (bounded to a few seconds), then closes the
  // socket. Never fails; a pending read of the other half ends with RelayClosed.
  boost::asio::awaitable<void> close();
  // Closes the socket at once (no close handshake).
  void abort();
  explicit operator bool() const { return link_ != nullptr; }

 private:
  std::shared_ptr<detail::RelayLink> link_;
};

// An open relay connection. The socket closes when the last half that refers to it is
// released (or at abort/close).
class RelayConnection {
 public:
  RelayConnection() = default;
  explicit RelayConnection(std::shared_ptr<detail::RelayLink> link) : link_(std::move(link)) {}

  boost::asio::awaitable<RelayIncoming> read() { return RelayReceiver(link_).read(); }
  boost::asio::awaitable<Status> write_text(std::string text) { return RelaySender(link_).write_text(std::move(text)); }
  boost::asio::awaitable<Status> write_binary(std::vector<std::uint8_t> data) {
    return RelaySender(link_).write_binary(std::move(data));
  }
  boost::asio::awaitable<void> close() { return RelaySender(link_).close(); }
  void abort() { RelaySender(link_).abort(); }

  // Hands the two halves out; this object is empty afterwards.
  std::pair<RelaySender, RelayReceiver> split() && {
    auto link = std::move(link_);
    return {RelaySender(link), RelayReceiver(link)};
  }
  explicit operator bool() const { return link_ != nullptr; }

 private:
  std::shared_ptr<detail::RelayLink> link_;
};

// Opens a relay WebSocket to `url` ("ws://" or "wss://", host, optional port, path and
// query). Runs on the calling task's executor; the whole opening (resolve, TCP, TLS,
// upgrade) is bounded to 15 s. Failures carry the texts "IO error: ...", "TLS error: ...",
// "URL error: ...", "HTTP error: <status> <reason>" or the WebSocket layer's description.
boost::asio::awaitable<Result<RelayConnection>> relay_connect(std::string url);

// Tests only: adds a PEM certificate to the roots that wss:// connections trust (for a
// test relay with its own CA). Affects connections opened afterwards.
Status relay_trust_test_ca(std::string_view pem);

}  // namespace qx

#endif
