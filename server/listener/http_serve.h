// The listener core every port of the local server runs on: binding, an accept loop that
// rests while the process is out of descriptors or memory, a cap of open connections per
// address, requests read within header, body and time limits (431, 413, 400 answered before
// the connection ends), replies written within a time limit, and exact route matching with
// the JSON nesting checked before any route parses a body.
// Included only by the few server sources that already use Asio and Beast.
#ifndef QX_SERVER_HTTP_SERVE_H
#define QX_SERVER_HTTP_SERVE_H

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "server/listener/listener_limits.h"
#include "server/listener/options.h"
#include "server/listener/http_types.h"

namespace qx::server::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One descriptor budget for the whole process, whatever port a connection came to: with
// `descriptor_limit` descriptors, all ports together hold at most connection_budget() of
// them; a quarter (at least 16) stays for the process's own files and for newcomers. While
// the budget is spent, a newcomer is still let in (up to connection_ceiling()) and in exchange
// the oldest connection that waits for a request, of the address with the most such
// connections, is closed: a flood of idle connections, on one port or on all of them at
// once, never keeps a stranger from being answered.
std::uint64_t connection_budget(std::uint64_t descriptor_limit);
std::uint64_t connection_ceiling(std::uint64_t descriptor_limit);
// The process's current limit of open descriptors.
std::uint64_t descriptor_limit();
// Connections of every port of the process together.
std::uint64_t open_connections();

class AddressSlots;

// One connection's place in its port's count per address and in the process's budget; it
// goes back when the last copy is released, which may happen after its port is gone.
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
 public:
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();
  // While the connection waits for a request it may be closed to make room: `stream` is its
  // socket then, nullptr once the request is read. On the connection's strand only.
  void waiting(beast::tcp_stream* stream);

  struct Port;
  using Waiting = std::list<std::weak_ptr<ConnectionSlot>>;
  ConnectionSlot(std::shared_ptr<Port> port, std::string address, asio::any_io_executor strand);

 private:
  friend struct Budget;
  std::shared_ptr<Port> port_;
  std::string address_;
  asio::any_io_executor strand_;
  beast::tcp_stream* stream_ = nullptr;  // on the strand
  // Its place among the waiting connections of its address, under the budget's lock.
  bool listed_ = false;
  Waiting::iterator listed_at_;
};

// Open connections per address of one port; every slot also counts in the process's budget.
class AddressSlots {
 public:
  using Slot = std::shared_ptr<ConnectionSlot>;
  explicit AddressSlots(std::uint64_t cap);
  // A slot for a connection served on `strand`, or nothing when the address holds `cap`
  // connections of this port already.
  Slot take(const std::string& address, asio::any_io_executor strand);
  std::uint64_t open(const std::string& address) const;
  // Connections of every address of this port together.
  std::uint64_t total() const;
  // The port stops: none of its connections is picked to make room any more (its strands
  // are about to go).
  void close();

 private:
  std::uint64_t cap_;
  std::shared_ptr<ConnectionSlot::Port> port_;
};

// Binds and listens: an address literal, else the first address the name resolves to.
// `what` names the port in the error text ("Relay-Port").
Result<std::unique_ptr<tcp::acceptor>> bind_acceptor(asio::io_context& ioc, const asio::any_io_executor& executor,
                                                    const ListenAddress& address, std::string_view what);

// Stops a port: its slots are closed, the acceptor is closed on its strand, the io_context
// stopped and its threads joined (from a thread that is not one of them).
void stop_port(asio::io_context& ioc, const std::optional<Strand>& accept_strand, std::unique_ptr<tcp::acceptor>& acceptor,
               std::vector<std::thread>& threads, AddressSlots& slots);

// True for accept errors that mean "out of descriptors or memory": the pending connection
// stays in the backlog and accepting rests a while instead of spinning.
bool out_of_resources(const error_code& ec);

// Each accepted connection on a strand of its own, with its address slot; a connection past
// the address's cap is closed at once. Past the process's connection budget a newcomer takes
// the place of a waiting connection (see connection_budget); with none to close, or at the
// ceiling, accepting rests: newcomers wait in the backlog. Ends when the acceptor is closed.
using OnAccept = std::function<void(tcp::socket socket, std::string address, Strand strand, AddressSlots::Slot slot)>;
asio::awaitable<void> accept_loop(asio::io_context& ioc, tcp::acceptor& acceptor, AddressSlots& slots,
                                  std::chrono::milliseconds pause, OnAccept on_accept);

// The route of exactly this path, or none.
const HttpRoute* find_route(const std::vector<HttpRoute>& routes, std::string_view path);

// What a route answers, with the shared checks first: unknown path 404, a body nesting
// deeper than the limit 400 (before any route parses or prints it).
HttpReply dispatch(const std::vector<HttpRoute>& routes, const HttpRequest& request, std::size_t json_depth);

std::string_view path_of(std::string_view target);

// The reply to a request the parser refused (431, 413 or 400); none when the client simply
// went away or stayed silent (nothing to answer).
std::optional<HttpReply> refusal_of(const error_code& ec);

template <class Body>
http::response<http::string_body> make_response(const http::request<Body>& req, const HttpReply& reply,
                                               bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  res.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  res.prepare_payload();
  return res;
}

// Reads one request within the limits. On a refusal the answer is written and the
// connection ends; `false` then (and when the client left, stayed silent or was closed to
// make room). While it waits, the connection's `slot` offers it for closing.
template <class Stream>
asio::awaitable<std::optional<http::request<http::string_body>>> read_request(Stream& stream,
                                                                              beast::flat_buffer& buffer,
                                                                              const ListenerLimits& limits,
                                                                              ConnectionSlot* slot) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(limits.header_bytes);
  parser.body_limit(limits.body_bytes);
  beast::get_lowest_layer(stream).expires_after(limits.read_timeout);
  if (slot) slot->waiting(&beast::get_lowest_layer(stream));
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  if (slot) slot->waiting(nullptr);
  if (!ec) co_return parser.release();
  if (auto refusal = refusal_of(ec)) {
    http::request<http::string_body> dummy;
    dummy.version(11);
    auto res = make_response(dummy, *refusal, false);
    beast::get_lowest_layer(stream).expires_after(limits.write_timeout);
    co_await http::async_write(stream, res, tuple_awaitable);
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    // What the client still sends is read and dropped for a moment, so that closing with
    // unread bytes does not reset the connection before the answer arrives.
    std::array<char, 16 * 1024> sink;
    std::uint64_t drained = 0;
    beast::get_lowest_layer(stream).expires_after(std::min(limits.read_timeout, std::chrono::milliseconds(2000)));
    while (drained < limits.body_bytes + 1024 * 1024) {
      auto [rec, got] = co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(sink), tuple_awaitable);
      if (rec) break;
      drained += got;
    }
  }
  co_return std::nullopt;
}

// Writes a reply within the write limit; false when it failed or the connection must end.
template <class Stream, class Response>
asio::awaitable<bool> write_response(Stream& stream, Response& res, const ListenerLimits& limits) {
  beast::get_lowest_layer(stream).expires_after(limits.write_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, tuple_awaitable);
  if (ec || !res.keep_alive()) {
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  co_return true;
}

}  // namespace qx::server::serve

#endif
