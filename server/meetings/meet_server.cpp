#include "meet_server.h"
#include "server/listener/io_threads.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async_queue.h"
#include "meet_media.h"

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
constexpr std::uint64_t kSignalMessageLimit = 1024 * 1024;
constexpr auto kJoinLimit = std::chrono::seconds(10);

http::response<http::string_body> make_response(unsigned version, bool keep_alive, const HttpReply& reply) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  res.prepare_payload();
  return res;
}

using SignalWs = websocket::stream<beast::tcp_stream>;

// The writer of one signalling connection: frames in order; a close request ends it.
asio::awaitable<void> write_signal(std::shared_ptr<SignalWs> ws, Receiver<SignalOut> rx) {
  while (auto frame = co_await async_recv(rx)) {
    if (!frame->text.empty()) {
      ws->text(true);
      auto [wec, n] = co_await ws->async_write(asio::buffer(frame->text), tuple_awaitable);
      if (wec) break;
    }
    if (frame->close) {
      co_await ws->async_close(websocket::close_code::normal, tuple_awaitable);
      break;
    }
  }
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

}  // namespace

struct MeetServer::Impl {
  asio::io_context ioc;
  std::shared_ptr<MeetApi> api;
  std::shared_ptr<SignalHub> hub;
  std::shared_ptr<MeetMedia> media;
  std::mutex links_mutex;  // guards links
  std::map<ConnId, Sender<SignalOut>> links;
  ListenAddress address;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t bound_port = 0;
  std::vector<std::thread> threads;

  ~Impl() {
    asio::post(ioc, [this] {
      error_code ignored;
      if (acceptor) acceptor->close(ignored);
    });
    ioc.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    acceptor.reset();
    // The media thread talks through deliver(): it ends before the links go.
    if (media) {
      hub->set_media(nullptr);
      media.reset();
    }
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> serve_signal(beast::tcp_stream stream, http::request<http::string_body> req);

  void deliver(std::vector<SignalOut> frames) {
    std::lock_guard lock(links_mutex);
    for (auto& f : frames) {
      auto it = links.find(f.to);
      if (it == links.end()) continue;
      it->second.send(std::move(f));
    }
  }
};

asio::awaitable<void> MeetServer::Impl::serve_signal(beast::tcp_stream stream, http::request<http::string_body> req) {
  auto ws = std::make_shared<SignalWs>(std::move(stream));
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->read_message_max(kSignalMessageLimit);
  auto [aec] = co_await ws->async_accept(req, tuple_awaitable);
  if (aec) co_return;

  ConnId id = hub->open();
  auto [tx, rx] = make_queue<SignalOut>();
  {
    std::lock_guard lock(links_mutex);
    links.emplace(id, std::move(tx));
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, write_signal(ws, std::move(rx)), asio::detached);
  // The join must come in time.
  auto timer = std::make_shared<asio::steady_timer>(ex, kJoinLimit);
  timer->async_wait([this, id, timer](error_code ec) {
    if (!ec) deliver(hub->join_timeout(id));
  });

  for (;;) {
    beast::flat_buffer buffer;
    auto [rec, n] = co_await ws->async_read(buffer, tuple_awaitable);
    if (rec) {
      if (rec == websocket::error::message_too_big) {
        // Beast closes with "too big" itself; the participant is gone either way.
      }
      break;
    }
    if (!ws->got_text()) {
      deliver(hub->receive(id, "binary"));
      continue;
    }
    deliver(hub->receive(id, beast::buffers_to_string(buffer.data())));
  }
  timer->cancel();
  deliver(hub->closed(id));
  std::lock_guard lock(links_mutex);
  links.erase(id);  // the writer ends once its queue is drained
}


asio::awaitable<void> MeetServer::Impl::accept_loop() {
  for (;;) {
    // Each connection on a strand of its own: its reader and writer never run at once.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ioc), tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> MeetServer::Impl::serve(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (ec) {
      // A request the parser refuses (header or body too large, bad syntax) gets its 400.
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
        auto res = make_response(11, false, bad_request(ec.message()));
        co_await http::async_write(stream, res, tuple_awaitable);
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    auto req = parser.release();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));

    HttpReply reply;
    bool keep_alive = req.keep_alive();
    if (websocket::is_upgrade(req)) {
      // A refused upgrade ends the connection: the client waits for no further reply.
      keep_alive = false;
    }
    if (websocket::is_upgrade(req) && path == kSignalPath) {
      co_await serve_signal(std::move(stream), std::move(req));
      co_return;
    } else if (path.starts_with("/api/")) {
      reply = api->handle(HttpRequest{std::string(req.method_string()), std::string(target), req.body()});
    } else {
      reply = not_found();
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    auto res = make_response(req.version(), keep_alive, reply);
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) {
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

MeetApi& MeetServer::api() { return *impl_->api; }
MeetMedia* MeetServer::media() { return impl_->media.get(); }
SignalHub& MeetServer::signal() { return *impl_->hub; }
void MeetServer::deliver(std::vector<SignalOut> frames) { impl_->deliver(std::move(frames)); }

void MeetServer::send_cursor(const std::string& room, std::uint64_t peer, double x, double y) {
  nlohmann::json m = {{"t", "cursor"}, {"peer", peer}, {"x", x}, {"y", y}};
  deliver(impl_->hub->broadcast(room, m.dump()));
}

void MeetServer::send_speaker(const std::string& room, std::optional<std::uint64_t> peer) {
  nlohmann::json m = {{"t", "speaker"}, {"peer", peer ? nlohmann::json(*peer) : nlohmann::json(nullptr)}};
  deliver(impl_->hub->broadcast(room, m.dump()));
}

Result<std::unique_ptr<MeetServer>> MeetServer::start(const ListenAddress& address, std::shared_ptr<MeetApi> api,
                                                      unsigned threads, std::shared_ptr<SignalHub> hub) {
  auto impl = std::make_unique<Impl>();
  impl->api = api ? std::move(api) : std::make_shared<MeetApi>();
  impl->hub = hub ? std::move(hub) : std::make_shared<SignalHub>();
  // Rooms created through the API can be joined; the hub keeps only a weak look at the API.
  std::weak_ptr<MeetApi> weak_api = impl->api;
  impl->hub->set_room_source([weak_api](const std::string& id) -> std::optional<RoomConfig> {
    auto api = weak_api.lock();
    if (!api) return std::nullopt;
    for (const auto& room : api->rooms())
      if (room.id == id) return RoomConfig{room.id, room.titel, room.passwort};
    return std::nullopt;
  });
  impl->address = address;

  error_code ec;
  tcp::endpoint endpoint;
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
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("Meeting-Port {}:{}: {}", address.host, address.port, ec.message()));
  impl->bound_port = impl->acceptor->local_endpoint().port();

  // Media on the same address, over UDP; without it the server still signals.
  {
    auto* raw_impl = impl.get();
    auto media = MeetMedia::start(address.host, impl->bound_port, [raw_impl](ConnId conn, std::string text) {
      raw_impl->deliver(raw_impl->hub->to(conn, text));
    });
    if (media) {
      impl->media = *media;
      impl->hub->set_media(impl->media);
    } else {
      std::fprintf(stderr, "meet: keine Medien: %s\n", media.error().c_str());
    }
  }
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  start_io_threads(impl->ioc, threads == 0 ? 1 : threads, "meet", impl->threads);
  return std::unique_ptr<MeetServer>(new MeetServer(std::move(impl)));
}

}  // namespace qx::server
