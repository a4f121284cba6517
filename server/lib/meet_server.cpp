/*
 * Serves HTTP from an Asio io_context that a small group of threads runs together. Starting binds
 * the port, queues the accept coroutine and launches the threads; each accepted socket then gets a
 * coroutine of its own that reads a request, picks a reply, optionally waits, writes it and
 * repeats while the connection is kept alive. The one MeetApi object is shared by all connections,
 * so with several threads its handler can be entered concurrently. Destroying the server stops the
 * context and joins the threads before their shared state goes away.
 */
#include "meet_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <thread>
#include <vector>

namespace qx::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Awaited operations return their error code as the first tuple element instead of throwing.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

http::response<http::string_body> make_response(unsigned version, bool keep_alive, const HttpReply& reply) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::content_type, reply.content_type);
  // set replaces a field of the same name, so a Content-Type among the extra headers wins over the
  // one above.
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  // Must follow the body, whose size it puts into Content-Length.
  res.prepare_payload();
  return res;
}

}  // namespace

struct MeetServer::Impl {
  // Declared first and so destroyed last, after the acceptor that depends on it.
  asio::io_context ioc;
  std::shared_ptr<MeetApi> api;
  ListenAddress address;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t bound_port = 0;
  std::vector<std::thread> threads;

  ~Impl() {
    asio::post(ioc, [this] {
      error_code ignored;
      if (acceptor) acceptor->close(ignored);
    });
    // Makes run() return without waiting for open connections. The joins must come before the
    // members are freed, and the server must not be destroyed on one of its own threads, which
    // would then join itself.
    ioc.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    acceptor.reset();
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
};

asio::awaitable<void> MeetServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
    if (ec) {
      // A closed acceptor ends the loop; other errors concern a single attempt, so accepting goes
      // on.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> MeetServer::Impl::serve(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may already take in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // The 30 seconds include the idle wait for a request on a kept connection. They are not
    // renewed before the reply is written, so handling and reply.delay count against them.
    stream.expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (ec) {
      // A request the parser refuses (header or body too large, bad syntax) gets its 400.
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
        // No parsed request supplies a version, so 11 (HTTP/1.1) is fixed. The connection ends
        // because the start of a next request can no longer be found.
        auto res = make_response(11, false, bad_request(ec.message()));
        co_await http::async_write(stream, res, tuple_awaitable);
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    auto req = parser.release();
    std::string_view target = req.target();
    // Both views point into req, which must outlive them. "/api/x?a=1" gives "/api/x"; without a
    // question mark the whole target remains.
    std::string_view path = target.substr(0, target.find('?'));

    HttpReply reply;
    bool keep_alive = req.keep_alive();
    if (websocket::is_upgrade(req)) {
      // A refused upgrade ends the connection: the client waits for no further reply.
      keep_alive = false;
    }
    if (websocket::is_upgrade(req) && path == kSignalPath) {
      // The signalling WebSocket takes over the stream here once it exists.
      reply = HttpReply{404, "text/plain; charset=utf-8", "Signalisierung nicht verfuegbar\n"};
    } else if (path.starts_with("/api/")) {
      // Runs synchronously and occupies this thread until it returns. It receives the full target,
      // query included.
      reply = api->handle(HttpRequest{std::string(req.method_string()), std::string(target), req.body()});
    } else {
      reply = not_found();
    }
    if (reply.delay.count() > 0) {
      // Suspends just this connection; the thread goes on serving others.
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    auto res = make_response(req.version(), keep_alive, reply);
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) {
      // Ends the sending side after the complete reply; the socket closes when the coroutine's
      // stream is destroyed.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

MeetServer::MeetServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MeetServer::~MeetServer() = default;

std::uint16_t MeetServer::port() const {
  return impl_->bound_port;
}

std::string MeetServer::url() const {
  const auto& host = impl_->address.host;
  bool v6 = host.find(':') != std::string::npos;
  return fmt::format("http://{}:{}", v6 ? "[" + host + "]" : host, impl_->bound_port);
}

MeetApi& MeetServer::api() {
  return *impl_->api;
}

Result<std::unique_ptr<MeetServer>> MeetServer::start(const ListenAddress& address,
                                                      std::shared_ptr<MeetApi> api, unsigned threads) {
  auto impl = std::make_unique<Impl>();
  impl->api = api ? std::move(api) : std::make_shared<MeetApi>();
  impl->address = address;

  error_code ec;
  tcp::endpoint endpoint;
  // A literal address needs no lookup. Anything else is resolved here, blocking, and the first
  // result is used.
  auto ip = asio::ip::make_address(address.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(ip, address.port);
  } else {
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(address.host, std::to_string(address.port), ec);
    if (ec || results.empty())
      return fail(fmt::format("Meeting-Adresse {} nicht aufloesbar: {}", address.host, ec.message()));
    endpoint = results.begin()->endpoint();
  }
  impl->acceptor = std::make_unique<tcp::acceptor>(impl->ioc);
  impl->acceptor->open(endpoint.protocol(), ec);
  // Must precede bind to take effect. Each step runs only if the previous one succeeded, so ec
  // keeps the first failure.
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("Meeting-Port {}:{}: {}", address.host, address.port, ec.message()));
  impl->bound_port = impl->acceptor->local_endpoint().port();

  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  // The threads keep this plain pointer. It stays valid when the unique_ptr moves into the server,
  // and the destructor joins them before the object is freed.
  auto* raw = impl.get();
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    impl->threads.emplace_back([raw] {
      // Keeps run() from returning while nothing is pending, so the threads last until stop().
      auto guard = asio::make_work_guard(raw->ioc);
      for (;;) {
        // An exception from a handler leaves run(); the loop logs it and enters again, so the
        // thread is not lost.
        try {
          raw->ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "meet: unerwarteter Fehler: %s\n", e.what());
        }
      }
    });
  }
  return std::unique_ptr<MeetServer>(new MeetServer(std::move(impl)));
}

}  // namespace qx::server
