/*
 * Serves plain HTTP routes on one port with one or more threads. start binds the acceptor and runs
 * accept_loop on a strand; each accepted socket gets a serve coroutine on the strand handed over
 * with it, so one connection's steps do not overlap although several threads may run the context.
 * serve reads requests, dispatches them to the routes and writes replies until read_request or
 * write_response tells it to stop. A reply that carries a file goes to stream_file and ends the
 * connection.
 */
#include "http_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "server/listener/http_serve.h"
#include "server/listener/io_threads.h"

namespace qx::server {

using namespace serve;

struct HttpListener::Impl {
  explicit Impl(const ListenerLimits& l) : limits(l), slots(l.connections_per_address) {}
  // Connection tasks hold address slots until their frames go, possibly as late as the
  // io_context's destruction: the slots' counts outlive it by holding their own share.
  ListenerLimits limits;
  AddressSlots slots;
  asio::io_context ioc;
  std::vector<HttpRoute> routes;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::optional<Strand> accept_strand;
  std::uint16_t bound_port = 0;
  std::vector<std::thread> threads;

  ~Impl() {
    serve::stop_port(ioc, accept_strand, acceptor, threads, slots);
    acceptor.reset();
  }

  asio::awaitable<void> serve(tcp::socket socket, std::string address, AddressSlots::Slot slot);
  asio::awaitable<bool> stream_file(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                    const HttpReply& reply);
};

// The head, then the file in pieces, each written within the write limit: a reader that
// stalls loses its connection instead of holding anything.
asio::awaitable<bool> HttpListener::Impl::stream_file(beast::tcp_stream& stream,
                                                      const http::request<http::string_body>& req,
                                                      const HttpReply& reply) {
  const StreamedFile& f = *reply.file;
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto res = make_response(req, HttpReply{500, "text/plain; charset=utf-8", "Datei nicht lesbar\n"}, false);
    co_await write_response(stream, res, limits);
    co_return false;
  }
  // Closes fd on each way out, also when the suspended coroutine is destroyed with the io_context.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  http::response<http::empty_body> head{static_cast<http::status>(reply.status), req.version()};
  head.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) head.set(name, value);
  head.content_length(f.length);
  head.keep_alive(false);
  // Only the header goes through this serializer; the body follows as raw writes, which is why
  // content_length is set by hand.
  http::response_serializer<http::empty_body> serializer(head);
  stream.expires_after(limits.write_timeout);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, tuple_awaitable);
  if (hec) co_return false;

  // The head has announced the full length, so stop_after leaves the body short: length 1000 with
  // stop_after 300 promises 1000 bytes and sends 300.
  const std::uint64_t to_send = f.stop_after ? std::min(*f.stop_after, f.length) : f.length;
  std::vector<char> piece(64 * 1024);
  std::uint64_t sent = 0;
  while (sent < to_send) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), to_send - sent));
    ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(sent));
    if (got < 0) co_return false;
    // A file shorter than length is padded with zeros to keep the announced size: with want 1000
    // and got 600, bytes 600 to 999 are cleared. The vector is reused, so they would otherwise
    // hold the previous piece.
    if (got < static_cast<ssize_t>(want)) std::fill(piece.begin() + got, piece.begin() + static_cast<std::ptrdiff_t>(want), '\0');
    // head overlays the start of the file, and i counts from the start of the body: a head of
    // 70000 bytes fills the first piece of 65536 and the first 4464 bytes of the second.
    for (std::uint64_t i = sent; i < f.head.size() && i < sent + want; ++i) piece[i - sent] = f.head[i];
    stream.expires_after(limits.write_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(piece.data(), want), tuple_awaitable);
    if (wec) co_return false;
    sent += want;
  }
  // Keeps the shortened reply open for hold, so the client sees a stall before the connection
  // ends.
  if (f.stop_after) {
    asio::steady_timer hold(co_await asio::this_coro::executor, f.hold);
    co_await hold.async_wait(tuple_awaitable);
  }
  co_return false;
}

// The parameters are taken by value because the coroutine runs detached and outlives its caller;
// slot stays held in its frame until the connection ends.
asio::awaitable<void> HttpListener::Impl::serve(tcp::socket socket, std::string address, AddressSlots::Slot slot) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    auto req = co_await read_request(stream, buffer, limits, slot.get());
    if (!req) co_return;
    HttpRequest plain{std::string(req->method_string()), std::string(req->target()), std::move(req->body()), address};
    HttpReply reply = dispatch(routes, plain, limits.json_depth);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    if (reply.file) {
      co_await stream_file(stream, *req, reply);
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto res = make_response(*req, reply, req->keep_alive());
    if (!co_await write_response(stream, res, limits)) co_return;
  }
}

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::~HttpListener() = default;

std::uint16_t HttpListener::port() const { return impl_->bound_port; }

Result<std::unique_ptr<HttpListener>> HttpListener::start(const ListenAddress& address, const ListenerLimits& limits,
                                                          std::vector<HttpRoute> routes, unsigned threads,
                                                          std::string name) {
  auto impl = std::make_unique<Impl>(limits);
  impl->routes = std::move(routes);
  impl->accept_strand.emplace(asio::make_strand(impl->ioc));
  auto acceptor = bind_acceptor(impl->ioc, *impl->accept_strand, address, name);
  if (!acceptor) return tl::unexpected(acceptor.error());
  impl->acceptor = std::move(*acceptor);
  impl->bound_port = impl->acceptor->local_endpoint().port();
  // The Impl stays at this address when the unique_ptr moves into the HttpListener, so the accept
  // handler may keep the plain pointer.
  auto* raw = impl.get();
  asio::co_spawn(*impl->accept_strand,
                 accept_loop(impl->ioc, *impl->acceptor, impl->slots, limits.accept_pause,
                             [raw](tcp::socket socket, std::string addr, Strand strand, AddressSlots::Slot slot) {
                               asio::co_spawn(strand, raw->serve(std::move(socket), std::move(addr), std::move(slot)),
                                              asio::detached);
                             }),
                 asio::detached);
  // Last, so no handler runs before acceptor and bound_port are set; 0 threads counts as one.
  start_io_threads(impl->ioc, threads == 0 ? 1 : threads, "http", impl->threads);
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(impl)));
}

}  // namespace qx::server
