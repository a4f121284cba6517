// The listener core every port of the local server runs on: binding, an accept loop that
// rests while the process is out of descriptors or memory, a cap of open connections per
// address, requests read within header, body and time limits (431, 413, 400 answered before
// the connection ends), replies written within a time limit, and exact route matching with
// the JSON nesting checked before any route parses a body.
// Included only by the few server sources that already use Asio and Beast.
#ifndef QX_SERVER_HTTP_SERVE_H
#define QX_SERVER_HTTP_SERVE_H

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

// Open connections one port may hold with `descriptor_limit` descriptors for the process: a
// quarter of them (at least 16) stays for the other ports and the process's own files, so that
// a flood on one port never starves another.
std::uint64_t port_connection_cap(std::uint64_t descriptor_limit);
// The process's current limit of open descriptors.
std::uint64_t descriptor_limit();

// Open connections per address and of the port in total. A slot goes back when its last copy
// is released, which may happen after the slots object is gone (the count lives as long as
// its slots).
class AddressSlots {
 public:
  using Slot = std::shared_ptr<void>;
  explicit AddressSlots(std::uint64_t cap);
  // A slot, or nothing when the address holds `cap` connections already.
  Slot take(const std::string& address);
  std::uint64_t open(const std::string& address) const;
  // Connections of every address together.
  std::uint64_t total() const;

 private:
  struct Counts {
    std::mutex mutex;  // guards by_address and total
    std::map<std::string, std::uint64_t> by_address;
    std::uint64_t total = 0;
  };
  std::uint64_t cap_;
  std::shared_ptr<Counts> counts_;
};

// Binds and listens: an address literal, else the first address the name resolves to.
// `what` names the port in the error text ("Relay-Port").
Result<std::unique_ptr<tcp::acceptor>> bind_acceptor(asio::io_context& ioc, const asio::any_io_executor& executor,
                                                    const ListenAddress& address, std::string_view what);

// Stops a port: the acceptor is closed on its strand, the io_context stopped and its
// threads joined (from a thread that is not one of them).
void stop_port(asio::io_context& ioc, const std::optional<Strand>& accept_strand, std::unique_ptr<tcp::acceptor>& acceptor,
               std::vector<std::thread>& threads);

// True for accept errors that mean "out of descriptors or memory": the pending connection
// stays in the backlog and accepting rests a while instead of spinning.
bool out_of_resources(const error_code& ec);

// Each accepted connection on a strand of its own, with its address slot; a connection past
// the address's cap is closed at once. While the port holds its cap of connections in total
// (port_connection_cap), accepting rests: newcomers wait in the backlog. Ends when the
// acceptor is closed.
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
// connection ends; `false` then (and when the client left or stayed silent).
template <class Stream>
asio::awaitable<std::optional<http::request<http::string_body>>> read_request(Stream& stream,
                                                                              beast::flat_buffer& buffer,
                                                                              const ListenerLimits& limits) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(limits.header_bytes);
  parser.body_limit(limits.body_bytes);
  beast::get_lowest_layer(stream).expires_after(limits.read_timeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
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
