/*
 * Serves relay WebSockets and plain HTTP on one port from a single io_context thread, which is why
 * the connection map and the byte counts are used without a lock. accept_loop starts a serve
 * coroutine per socket; it answers HTTP requests through route until a relay upgrade arrives, then
 * hands the stream to serve_relay. There each message goes to the hub, and apply turns the
 * returned actions into entries of the target connections' queues. A writer coroutine per
 * connection drains its queue, and the queued byte count makes readers pause and resume.
 */
#include "relay_server.h"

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

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <variant>

#include "core/async_queue.h"
#include "core/net.h"
#include "core/queue.h"
#include "device_ids.h"
#include "relay_hub.h"

namespace qx::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// A reader pauses while its peer has more than this queued, and resumes below the low mark.
// Kept small, like the socket's receive buffer: what the relay holds is delay the host cannot
// see, so a slow viewer must push back on the host quickly.
constexpr std::uint64_t kQueueHigh = 512 * 1024;
// The gap to kQueueHigh keeps a reader from stopping and starting on each frame: it pauses once
// more than 524288 bytes are queued and is woken when the writer has brought them down to 131072
// or less.
constexpr std::uint64_t kQueueLow = 128 * 1024;
constexpr int kSocketBuffer = 128 * 1024;

using Ws = websocket::stream<beast::tcp_stream>;

// One entry of a connection's ordered writer queue.
struct Outgoing {
  // Only Forwarded entries are paced by limit_kbps. Drop carries no data and closes the socket
  // when its turn comes.
  enum Kind { Text, Forwarded, Drop } kind = Text;
  std::vector<std::uint8_t> data;  // text or frame bytes
};

// State of one relay connection, shared by its reading coroutine, its writer and the conns map;
// the shared_ptr keeps it alive until the last of them lets go.
struct WsConn {
  explicit WsConn(Ws s) : ws(std::move(s)) {}
  Ws ws;
  Sender<Outgoing> tx;
  // Payload bytes queued and not yet finished: enqueue adds them, and the writer subtracts them
  // only after the write, so the entry being sent still counts.
  std::uint64_t queued_bytes = 0;
  ConnId id = 0;
  std::optional<ConnId> forwards_to;          // where this end's frames went last
  std::unique_ptr<asio::steady_timer> space;  // wakes this reader when that queue drained
  bool waiting = false;
};

}  // namespace

struct RelayServer::Impl {
  // The io_context goes last: everything below that owns sockets is released before it.
  asio::io_context ioc{1};
  ServerOptions options;
  std::vector<HttpRoute> routes;
  std::optional<DeviceRegistry> registry;
  std::unique_ptr<RelayHub> hub;
  std::FILE* frame_log = nullptr;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::map<ConnId, std::shared_ptr<WsConn>> conns;  // touched on the server thread only
  ConnId next_id = 0;
  std::uint16_t bound_port = 0;
  std::thread thread;

  ~Impl() {
    asio::post(ioc, [this] {
      error_code ignored;
      if (acceptor) acceptor->close(ignored);
      for (auto& [id, c] : conns) beast::get_lowest_layer(c->ws).close();
    });
    // stop() makes run() return without waiting for suspended coroutines. Only after the join may
    // this thread touch conns and close frame_log, since the server thread uses both until then.
    ioc.stop();
    if (thread.joinable()) thread.join();
    conns.clear();
    acceptor.reset();
    if (frame_log) std::fclose(frame_log);
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> serve_relay(beast::tcp_stream stream, http::request<http::string_body> req);
  asio::awaitable<void> writer(std::shared_ptr<WsConn> conn, Receiver<Outgoing> rx);
  void apply(std::vector<HubAction> actions);
  void enqueue(ConnId to, Outgoing out);
  void wake_waiters_of(ConnId id);
  HttpReply route(const HttpRequest& req);
};

namespace {

// set replaces a field of the same name, so a route's headers can override content_type.
// prepare_payload comes last because it derives Content-Length from the finished body.
http::response<http::string_body> make_response(const http::request<http::string_body>& req, const HttpReply& reply) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  res.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(req.keep_alive());
  res.body() = reply.body;
  res.prepare_payload();
  return res;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

HttpReply RelayServer::Impl::route(const HttpRequest& req) {
  std::string_view path = path_of(req.target);
  if (path == kRelayPath) return HttpReply{426, "text/plain; charset=utf-8", "WebSocket erwartet\n"};
  // Prefixes match by characters, not by path segments: "/meet" also takes "/meetings", so the
  // longer prefix has to stand first.
  for (const auto& r : routes)
    if (path.starts_with(r.prefix)) return r.handler(req);
  return HttpReply{404, "text/plain; charset=utf-8", "nicht gefunden\n"};
}

asio::awaitable<void> RelayServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;  // e.g. out of descriptors for a moment
    }
    asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> RelayServer::Impl::serve(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  beast::tcp_stream stream(std::move(socket));
  // Lives across the loop because a read can take in the start of the next request as well; a
  // fresh buffer would lose those bytes.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Set anew for each request, so a kept-alive connection that stays silent for 30 s is ended
    // too.
    stream.expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (ec) co_return;
    auto req = parser.release();

    if (websocket::is_upgrade(req) && path_of(req.target()) == kRelayPath) {
      if (options.switches.reject_upgrade) {
        auto res = make_response(req, HttpReply{404, "text/plain; charset=utf-8", "nicht gefunden\n"});
        res.keep_alive(false);
        co_await http::async_write(stream, res, tuple_awaitable);
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      co_await serve_relay(std::move(stream), std::move(req));
      co_return;
    }

    HttpRequest plain{std::string(req.method_string()), std::string(req.target()), req.body()};
    auto reply = route(plain);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    auto res = make_response(req, reply);
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> RelayServer::Impl::serve_relay(beast::tcp_stream stream, http::request<http::string_body> req) {
  // The WebSocket stream brings its own timeouts, set below; a deadline left on the tcp_stream
  // would run against them.
  stream.expires_never();
  auto conn = std::make_shared<WsConn>(Ws(std::move(stream)));
  auto& ws = conn->ws;
  ws.read_message_max(kRelayMessageLimit);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
  if (aec) co_return;

  ConnId id = ++next_id;
  conn->id = id;
  auto [tx, rx] = make_queue<Outgoing>();
  conn->tx = std::move(tx);
  conn->space = std::make_unique<asio::steady_timer>(ioc);
  conns[id] = conn;
  asio::co_spawn(ioc, writer(conn, std::move(rx)), asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    // Back-pressure: a fast sender waits while the queue of the end it forwards to is long.
    while (conn->forwards_to) {
      // Looked up again after each wake, because the target may have closed meanwhile. If it is
      // gone there is no queue to wait for and reading goes on.
      auto it = conns.find(*conn->forwards_to);
      if (it == conns.end() || it->second->queued_bytes <= kQueueHigh) break;
      conn->waiting = true;
      // The timer never expires by itself; wake_waiters_of cancels it, and the wait returns with
      // an error that is ignored. The loop then tests the queue again.
      conn->space->expires_at(asio::steady_timer::time_point::max());
      co_await conn->space->async_wait(tuple_awaitable);
      conn->waiting = false;
    }

    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    if (ec) break;
    auto bytes = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(bytes.data());
    std::vector<HubAction> actions;
    if (ws.got_text()) {
      actions = hub->on_text(id, std::string_view(reinterpret_cast<const char*>(p), bytes.size()));
    } else {
      actions = hub->on_binary(id, std::vector<std::uint8_t>(p, p + bytes.size()));
      // Remembers whose queue this reader's frames fill; with several SendBinary actions the last
      // target counts. Text leaves it unchanged.
      for (const auto& a : actions)
        if (auto* s = std::get_if<SendBinary>(&a)) conn->forwards_to = s->to;
    }
    // async_read appends to the buffer, so without this the next message would arrive with this
    // one in front. The view given to on_text points into the buffer and ends here.
    buffer.consume(bytes.size());
    apply(std::move(actions));
  }

  // Taken out of the map first: actions of on_closed aimed at this id are then dropped by enqueue,
  // and woken readers find no queue to wait for.
  conns.erase(id);
  apply(hub->on_closed(id));
  wake_waiters_of(id);
  conn->tx = Sender<Outgoing>();  // the writer drains and ends
  beast::get_lowest_layer(ws).close();
}

// The sole writer of the connection, since a WebSocket stream allows one write at a time. It takes
// entries in order until the sender is gone.
asio::awaitable<void> RelayServer::Impl::writer(std::shared_ptr<WsConn> conn, Receiver<Outgoing> rx) {
  auto& ws = conn->ws;
  const std::uint64_t kbps = options.switches.limit_kbps;
  auto next_send = std::chrono::steady_clock::now();
  asio::steady_timer pace(ioc);
  bool broken = false;
  while (auto out = co_await async_recv(rx)) {
    std::uint64_t size = out->data.size();
    if (out->kind == Outgoing::Drop) {
      // After a drop or a failed write the loop keeps draining without sending, so queued_bytes
      // still falls and paused readers get woken.
      broken = true;
      beast::get_lowest_layer(ws).close();
    }
    if (!broken && out->kind != Outgoing::Drop) {
      if (out->kind == Outgoing::Forwarded && kbps > 0) {
        auto now = std::chrono::steady_clock::now();
        if (next_send > now) {
          pace.expires_at(next_send);
          co_await pace.async_wait(tuple_awaitable);
        }
        // size * 8 bits at kbps bits per millisecond, in microseconds: 125000 bytes at 1000 kbps
        // take 125000 * 8 * 1000 / 1000 = 1000000, one second. Starting from the later of
        // next_send and now keeps idle time from being saved up for a burst.
        next_send = std::max(next_send, now) +
                    std::chrono::microseconds(static_cast<std::int64_t>(size * 8 * 1000 / kbps));
      }
      ws.text(out->kind == Outgoing::Text);
      auto [ec, n] = co_await ws.async_write(asio::buffer(out->data), tuple_awaitable);
      if (ec) broken = true;
    }
    conn->queued_bytes -= std::min(conn->queued_bytes, size);
    if (conn->queued_bytes <= kQueueLow) wake_waiters_of(conn->id);
  }
}

void RelayServer::Impl::wake_waiters_of(ConnId id) {
  for (auto& [pid, p] : conns)
    if (p->waiting && p->forwards_to == id) p->space->cancel();
}

void RelayServer::Impl::enqueue(ConnId to, Outgoing out) {
  auto it = conns.find(to);
  if (it == conns.end()) return;
  it->second->queued_bytes += out.data.size();
  it->second->tx.send(std::move(out));
}

void RelayServer::Impl::apply(std::vector<HubAction> actions) {
  for (auto& action : actions) {
    if (auto* t = std::get_if<SendText>(&action)) {
      enqueue(t->to, Outgoing{Outgoing::Text, std::vector<std::uint8_t>(t->text.begin(), t->text.end())});
    } else if (auto* b = std::get_if<SendBinary>(&action)) {
      enqueue(b->to, Outgoing{Outgoing::Forwarded, std::move(b->data)});
    } else if (auto* d = std::get_if<DropConnection>(&action)) {
      // Dropping goes through the queue, so text the hub queued before it is still sent first.
      enqueue(d->conn, Outgoing{Outgoing::Drop, {}});
    }
  }
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() = default;

std::uint16_t RelayServer::port() const { return impl_->bound_port; }

bool RelayServer::is_online(const std::string& number) const { return impl_->hub->is_online(number); }

std::string RelayServer::url() const {
  const auto& host = impl_->options.relay.host;
  bool v6 = host.find(':') != std::string::npos;
  return fmt::format("ws://{}:{}{}", v6 ? "[" + host + "]" : host, impl_->bound_port, kRelayPath);
}

// The thread starts last, so setup needs no synchronisation, and each early return destroys impl,
// which closes what was opened so far.
Result<std::unique_ptr<RelayServer>> RelayServer::start(const ServerOptions& options, std::vector<HttpRoute> routes) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->routes = std::move(routes);

  auto state_file = options.state_file.empty() ? default_state_file() : options.state_file;
  auto registry = DeviceRegistry::open(state_file);
  if (!registry) return tl::unexpected(registry.error());
  impl->registry.emplace(std::move(*registry));

  std::function<void(std::string)> log;
  if (!options.switches.frame_log.empty()) {
    impl->frame_log = std::fopen(options.switches.frame_log.c_str(), "a");
    if (!impl->frame_log)
      return fail(fmt::format("Rahmenprotokoll {} nicht beschreibbar", options.switches.frame_log.string()));
    std::setvbuf(impl->frame_log, nullptr, _IOLBF, 0);
    log = [f = impl->frame_log](std::string line) { std::fprintf(f, "%s\n", line.c_str()); };
  }
  impl->hub = std::make_unique<RelayHub>(*impl->registry, options.switches, std::move(log));

  // Bind: an address literal, else the first address the name resolves to.
  error_code ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(options.relay.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, options.relay.port);
  } else {
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(options.relay.host, std::to_string(options.relay.port), ec);
    if (ec || results.empty())
      return fail(fmt::format("Relay-Adresse {} nicht aufloesbar: {}", options.relay.host, ec.message()));
    endpoint = results.begin()->endpoint();
  }
  impl->acceptor = std::make_unique<tcp::acceptor>(impl->ioc);
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("Relay-Port {}:{}: {}", options.relay.host, options.relay.port, ec.message()));
  impl->bound_port = impl->acceptor->local_endpoint().port();

  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  auto* raw = impl.get();
  impl->thread = std::thread([raw] {
    // The guard keeps run() from returning for lack of work; only stop() ends the thread.
    auto guard = asio::make_work_guard(raw->ioc);
    for (;;) {
      // An exception leaving run() does not stop the context, so calling run() again carries on
      // with the remaining handlers.
      try {
        raw->ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "relay: unerwarteter Fehler: %s\n", e.what());
      }
    }
  });
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

}  // namespace qx::server
