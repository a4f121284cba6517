/*
 * Serves HTTP and the relay's WebSocket on one port, over TCP or TLS. An accepted socket runs
 * through serve and serve_http; an upgrade on the relay path goes on to serve_relay, which hands
 * messages to the hub under hub_mutex and the returned actions to apply. apply fills the
 * receivers' queues, and one writer coroutine per connection empties its queue. Reader, writer and
 * login_guard of a connection share its strand; counters and maps are reached from several threads
 * and are atomic or locked. hub_mutex is taken before conns_mutex and buckets_mutex, not after
 * them.
 */
#include "relay_server.h"
#include "server/listener/http_serve.h"
#include "server/listener/io_threads.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <variant>

#include "core/async_queue.h"
#include "core/net.h"
#include "core/queue.h"
#include "device_ids.h"
#include "relay_hub.h"
#include "server/listener/text_limits.h"

namespace qx::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using serve::tuple_awaitable;
// A reader pauses while its peer has more than this queued, and resumes below the low mark.
// Kept small, like the socket's receive buffer: what the relay holds is delay the host cannot
// see, so a slow viewer must push back on the host quickly.
constexpr std::uint64_t kQueueHigh = 512 * 1024;
// The writer wakes a waiting reader at this mark. The gap to the high mark keeps the pair from
// stopping and starting on every frame.
constexpr std::uint64_t kQueueLow = 128 * 1024;
constexpr int kSocketBuffer = 128 * 1024;
// Binary frames are read in pieces of this size; a read buffer grown beyond it by a large
// frame is given back once that frame is handled.
constexpr std::size_t kReadChunk = 1024 * 1024;
// A waiting reader looks at its peer's queue again at least this often.
constexpr auto kSpaceRecheck = std::chrono::milliseconds(250);

using serve::Strand;

// The WebSocket operations the relay needs, the same over TCP and over TLS.
class WsIo {
 public:
  virtual ~WsIo() = default;
  virtual asio::awaitable<error_code> accept(const http::request<http::string_body>& req) = 0;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> read_some(beast::flat_buffer& buffer,
                                                                         std::size_t limit) = 0;
  virtual bool got_text() const = 0;
  virtual bool is_message_done() const = 0;
  // The bytes behind `data` must stay alive until the write has completed, and one write must end
  // before the next begins.
  virtual asio::awaitable<error_code> write(bool text, asio::const_buffer data) = 0;
  // Closes the socket at once (no close frame). On the connection's strand.
  virtual void close() = 0;
};

template <class Next>
class WsIoOf final : public WsIo {
 public:
  // The TCP stream's own timer is switched off because the WebSocket layer brings its own
  // timeouts, and the two would get in each other's way. With auto_fragment off, a message goes
  // out as one frame.
  explicit WsIoOf(Next next) : ws_(std::move(next)) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(kRelayMessageLimit);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  }
  asio::awaitable<error_code> accept(const http::request<http::string_body>& req) override {
    auto [ec] = co_await ws_.async_accept(req, tuple_awaitable);
    co_return ec;
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(beast::flat_buffer& buffer,
                                                                 std::size_t limit) override {
    auto [ec, n] = co_await ws_.async_read_some(buffer, limit, tuple_awaitable);
    co_return std::tuple{ec, n};
  }
  bool got_text() const override { return ws_.got_text(); }
  bool is_message_done() const override { return ws_.is_message_done(); }
  asio::awaitable<error_code> write(bool text, asio::const_buffer data) override {
    // The flag sets the kind of the next message, so it is set again before each write.
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(data, tuple_awaitable);
    co_return ec;
  }
  void close() override {
    error_code ignored;
    // Closing makes pending reads and writes complete with an error, which is how the reader and
    // writer coroutines come to an end.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<Next> ws_;
};

// One entry of a connection's ordered writer queue.
struct Outgoing {
  // Drop carries no bytes; it marks the place in the queue at which the socket is closed.
  enum Kind { Text, Forwarded, Drop } kind = Text;
  std::vector<std::uint8_t> data;  // text or frame bytes
};

struct Conn {
  // `space` is built from the member `strand`, not from the moved-from parameter, so `strand` must
  // stay declared before it.
  Conn(Strand s, std::unique_ptr<WsIo> w, std::string addr)
      : strand(std::move(s)), io(std::move(w)), address(std::move(addr)), space(strand) {}
  Strand strand;
  std::unique_ptr<WsIo> io;  // used on the strand only
  std::string address;
  ConnId id = 0;

  std::mutex tx_mutex;  // guards tx
  Sender<Outgoing> tx;
  // Raised by enqueue, lowered by the writer after an entry is dealt with, so a frame being
  // written still counts.
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<bool> closed{false};  // the reader ended or the connection was shed
  std::atomic<bool> shed{false};    // dropped for the memory budget

  std::mutex waiter_mutex;              // guards waiter
  // There is one slot. A reader pushed out of it by another still goes on, because its own timer
  // runs out after kSpaceRecheck.
  std::shared_ptr<Conn> waiter;         // a reader waiting for this queue to drain
  asio::steady_timer space;             // wakes this reader (on the strand)
};

// The per-address token bucket of registrations.
struct Bucket {
  // Registrations still allowed at the time `last`; fractions are kept, so a partial refill is not
  // lost.
  double tokens = 0;
  std::chrono::steady_clock::time_point last{};
};

}  // namespace

struct RelayServer::Impl {
  explicit Impl(const ServerOptions& o) : options(o), slots(o.limits.connections_per_address) {}
  // The io_context comes next so that it is destroyed after everything else: all that owns
  // sockets, strands or timers is released before it.
  ServerOptions options;
  // Connection tasks give their address slot back when their frames are destroyed, which may
  // happen as late as the io_context's destruction: the counts outlive it (see AddressSlots).
  serve::AddressSlots slots;
  asio::io_context ioc;
  std::vector<HttpRoute> routes;
  std::optional<DeviceRegistry> registry;
  std::optional<ssl::context> tls;

  std::mutex hub_mutex;  // guards hub
  std::unique_ptr<RelayHub> hub;

  std::FILE* frame_log = nullptr;
  std::unique_ptr<tcp::acceptor> acceptor;  // on accept_strand
  std::optional<Strand> accept_strand;

  std::mutex conns_mutex;  // guards conns
  std::map<ConnId, std::shared_ptr<Conn>> conns;

  std::mutex buckets_mutex;  // guards buckets
  std::map<std::string, Bucket> buckets;

  std::atomic<ConnId> next_id{0};
  std::atomic<std::uint64_t> queued_total{0};
  std::uint16_t bound_port = 0;
  std::vector<std::thread> threads;

  std::mutex saver_mutex;  // guards nothing but the saver's wait
  std::condition_variable_any saver_wake;
  std::jthread saver;

  // The order matters: the I/O threads stop first, then the sockets close, then the saver ends.
  // Its last save therefore takes in what those threads had still registered, and the frame log is
  // closed once nobody writes to it.
  ~Impl() {
    serve::stop_port(ioc, accept_strand, acceptor, threads, slots);
    // The I/O threads are gone: nothing else touches the connections now.
    for (auto& [id, c] : conns) c->io->close();
    conns.clear();
    acceptor.reset();
    // The saver is not joinable when start failed before launching it.
    if (saver.joinable()) {
      saver.request_stop();
      saver.join();
    }
    if (frame_log) std::fclose(frame_log);
  }

  asio::awaitable<void> serve(tcp::socket socket, std::string address, Strand strand, serve::AddressSlots::Slot slot);
  template <class Stream>
  asio::awaitable<void> serve_http(Stream stream, std::string address, Strand strand, serve::ConnectionSlot* slot);
  asio::awaitable<void> serve_relay(std::unique_ptr<WsIo> io, http::request<http::string_body> req,
                                    std::string address, Strand strand);
  asio::awaitable<void> writer(std::shared_ptr<Conn> conn, Receiver<Outgoing> rx);
  asio::awaitable<void> login_guard(std::shared_ptr<Conn> conn);
  void apply(std::vector<HubAction> actions, Conn& from);
  void enqueue(const std::shared_ptr<Conn>& to, Outgoing out);
  std::shared_ptr<Conn> find(ConnId id);
  void close_conn(const std::shared_ptr<Conn>& conn);
  void wake_waiter(Conn& conn);
  void shed_load();
  bool admit_registration(ConnId id);
  void save_loop(std::stop_token stop);
  HttpReply route(const HttpRequest& req);
};

namespace {

using serve::make_response;
using serve::path_of;

// Also serves as the hub's event log. A single fprintf call per line keeps lines from different
// threads apart.
void log_line(const std::string& text) { std::fprintf(stderr, "relay: %s\n", text.c_str()); }

// Raises the open-file limit to the hard limit: each client costs a descriptor.
void raise_file_limit() {
  rlimit lim{};
  // A failure is ignored: the server then runs with the limit it was given.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

// An upgrade request on the relay path is taken by serve_http before this point, so 426 goes to
// plain HTTP requests for that path.
HttpReply RelayServer::Impl::route(const HttpRequest& req) {
  if (path_of(req.target) == kRelayPath) return HttpReply{426, "text/plain; charset=utf-8", "WebSocket erwartet\n"};
  return serve::dispatch(routes, req, options.listener.json_depth);
}

// `slot` lives in this coroutine's frame, so the address stays counted until the whole connection
// has ended; serve_http gets a plain pointer to it.
asio::awaitable<void> RelayServer::Impl::serve(tcp::socket socket, std::string address, Strand strand,
                                               serve::AddressSlots::Slot slot) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  if (tls) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // The login timeout also bounds the TLS handshake, so a client that connects and stays silent
    // does not hold its descriptor for longer.
    beast::get_lowest_layer(stream).expires_after(options.limits.login_timeout);
    // A handshake that has not come yet waits like a request: it may make room for others.
    slot->waiting(&beast::get_lowest_layer(stream));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
    // Withdrawn before the stream is moved into serve_http, since the slot would otherwise keep
    // pointing at an object that is no longer in use.
    slot->waiting(nullptr);
    if (ec) co_return;
    co_await serve_http(std::move(stream), std::move(address), std::move(strand), slot.get());
  } else {
    co_await serve_http(beast::tcp_stream(std::move(socket)), std::move(address), std::move(strand), slot.get());
  }
}

// Answers requests one after another on the same connection until reading or writing fails or an
// upgrade takes the stream over. `buffer` sits outside the loop because it may already hold the
// start of the next request.
template <class Stream>
asio::awaitable<void> RelayServer::Impl::serve_http(Stream stream, std::string address, Strand strand,
                                                    serve::ConnectionSlot* slot) {
  beast::flat_buffer buffer;
  // An idle connection holds a descriptor: it gets no longer than a relay client that
  // never registers.
  ListenerLimits limits = options.listener;
  limits.read_timeout = std::min(limits.read_timeout, options.limits.login_timeout);
  for (;;) {
    auto read = co_await serve::read_request(stream, buffer, limits, slot);
    if (!read) co_return;
    auto req = std::move(*read);

    if (websocket::is_upgrade(req) && path_of(req.target()) == kRelayPath) {
      // A test switch: the relay path answers 404 as if it did not exist. Shutting down the
      // sending side tells the client that the answer is complete.
      if (options.switches.reject_upgrade) {
        auto res = make_response(req, HttpReply{404, "text/plain; charset=utf-8", "nicht gefunden\n"}, false);
        beast::get_lowest_layer(stream).expires_after(limits.write_timeout);
        co_await http::async_write(stream, res, tuple_awaitable);
        error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      // The stream now belongs to the WebSocket, so the HTTP loop cannot go on after this call.
      co_await serve_relay(std::make_unique<WsIoOf<Stream>>(std::move(stream)), std::move(req), std::move(address),
                            std::move(strand));
      co_return;
    }

    // Only the body is moved out; make_response and keep_alive still read the rest of `req` below.
    HttpRequest plain{std::string(req.method_string()), std::string(req.target()), std::move(req.body()), address};
    auto reply = route(plain);
    // Releases the body now, so it does not take up memory during the delay and the write.
    plain = HttpRequest();
    if (reply.delay.count() > 0) {
      // Waits on a timer, which leaves the I/O thread free for other connections.
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    auto res = make_response(req, reply, req.keep_alive());
    if (!co_await serve::write_response(stream, res, limits)) co_return;
  }
}

// Returns a shared pointer, so the connection outlives the lock even when its reader removes it
// from the map right afterwards. Null when it is already gone.
std::shared_ptr<Conn> RelayServer::Impl::find(ConnId id) {
  std::lock_guard lock(conns_mutex);
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : it->second;
}

// Posted because callers may be on another connection's strand, and `io` may be touched on its own
// strand only. The captured pointer keeps the connection alive until then.
void RelayServer::Impl::close_conn(const std::shared_ptr<Conn>& conn) {
  asio::post(conn->strand, [conn] { conn->io->close(); });
}

// Looks once, after the login timeout. One look is enough because the hub does not take logged_in
// back while the connection lives. It runs on the connection's strand and may close the socket
// directly.
asio::awaitable<void> RelayServer::Impl::login_guard(std::shared_ptr<Conn> conn) {
  asio::steady_timer timer(co_await asio::this_coro::executor, options.limits.login_timeout);
  co_await timer.async_wait(tuple_awaitable);
  // The hub may have forgotten an ended connection already, so there is nothing left to ask.
  if (conn->closed) co_return;
  bool ok = false;
  {
    std::lock_guard lock(hub_mutex);
    ok = hub->logged_in(conn->id);
  }
  if (!ok) conn->io->close();
}

asio::awaitable<void> RelayServer::Impl::serve_relay(std::unique_ptr<WsIo> io, http::request<http::string_body> req,
                                                     std::string address, Strand strand) {
  // A set error code means that the handshake failed; nothing has been registered yet, so there is
  // nothing to undo.
  if (co_await io->accept(req)) co_return;
  auto conn = std::make_shared<Conn>(std::move(strand), std::move(io), std::move(address));
  ConnId id = ++next_id;
  conn->id = id;
  auto [tx, rx] = make_queue<Outgoing>();
  // Set before the connection enters the map: from then on other threads can find it and send
  // through tx.
  conn->tx = std::move(tx);
  {
    std::lock_guard lock(conns_mutex);
    conns[id] = conn;
  }
  // Both coroutines run on the reader's strand, so the three do not use `io` at the same moment.
  // Each holds its own reference to the connection.
  asio::co_spawn(conn->strand, writer(conn, std::move(rx)), asio::detached);
  asio::co_spawn(conn->strand, login_guard(conn), asio::detached);

  // Weak, so that a reader does not keep a closed peer and its queue alive.
  std::weak_ptr<Conn> forwards_to;  // where this end's frames went last
  beast::flat_buffer buffer;
  for (;;) {
    // Back-pressure: a fast sender waits while the queue of the end it forwards to is long.
    while (auto target = forwards_to.lock()) {
      if (target->closed || target->queued_bytes <= kQueueHigh) break;
      {
        // Registered before the second look at the queue: if the writer drains it in between, that
        // look sees the new length. A wake-up after the look is posted to this strand, so it runs
        // once the wait below has begun and cancels it.
        std::lock_guard lock(target->waiter_mutex);
        target->waiter = conn;
      }
      if (target->queued_bytes > kQueueHigh && !target->closed) {
        conn->space.expires_after(kSpaceRecheck);
        co_await conn->space.async_wait(tuple_awaitable);
      }
      std::lock_guard lock(target->waiter_mutex);
      // Takes back only its own entry, as another reader may have used the slot meanwhile.
      if (target->waiter == conn) target->waiter.reset();
    }

    // One whole message; a text message stops at the text limit.
    bool failed = false;
    bool too_big = false;
    bool first = true;
    for (;;) {
      // The kind of a message is unknown before its first bytes arrive, so the first read is kept
      // small. One byte beyond the text limit is enough to tell a text that is too long from one
      // that just fits.
      const std::size_t limit = (first || conn->io->got_text()) ? kRelayTextLimit + 1 : kReadChunk;
      first = false;
      auto [ec, n] = co_await conn->io->read_some(buffer, limit);
      if (ec) {
        failed = true;
        break;
      }
      if (conn->io->got_text() && buffer.size() > kRelayTextLimit) {
        too_big = true;
        break;
      }
      if (conn->io->is_message_done()) break;
    }
    // Either case ends the connection without an answer to the client; the clean-up after the loop
    // runs for both.
    if (failed || too_big) break;

    auto bytes = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(bytes.data());
    std::vector<HubAction> actions;
    if (conn->io->got_text()) {
      std::string_view text(reinterpret_cast<const char*>(p), bytes.size());
      // Tested before hub_mutex is taken. A text nested too deeply is skipped without an answer,
      // and the connection stays open.
      if (json_nesting_within(text, kRelayTextDepth)) {
        std::lock_guard lock(hub_mutex);
        actions = hub->on_text(id, text);
      }
    } else {
      // Copied before the lock is taken, so a large frame does not hold up the other connections
      // at the hub.
      std::vector<std::uint8_t> data(p, p + bytes.size());
      std::lock_guard lock(hub_mutex);
      actions = hub->on_binary(id, std::move(data));
    }
    // Comes after the hub calls because `text` points into this buffer. The buffer is empty
    // afterwards, so replacing it below loses no bytes.
    buffer.consume(bytes.size());
    if (buffer.capacity() > kReadChunk) buffer = beast::flat_buffer();

    // Remembers the receiver before apply moves the actions away; the next round measures that
    // receiver's queue. The lookup, which locks conns_mutex, is made only when the receiver has
    // changed.
    for (const auto& a : actions) {
      if (auto* s = std::get_if<SendBinary>(&a)) {
        auto current = forwards_to.lock();
        if (!current || current->id != s->to) forwards_to = find(s->to);
      }
    }
    // Runs without hub_mutex, so queueing and shedding do not keep others from the hub.
    apply(std::move(actions), *conn);
  }

  {
    // Out of the map first, so no new entries are queued here while the hub ends the session and
    // its "peer_gone" goes to the other end.
    std::lock_guard lock(conns_mutex);
    conns.erase(id);
  }
  std::vector<HubAction> actions;
  {
    std::lock_guard lock(hub_mutex);
    actions = hub->on_closed(id);
  }
  apply(std::move(actions), *conn);
  // Set before the wake-up: the woken reader tests `closed` and leaves its waiting loop, where it
  // would otherwise go back to sleep on a long queue.
  conn->closed = true;
  wake_waiter(*conn);
  {
    // The lock keeps enqueue on other threads from using the sender while it is replaced.
    std::lock_guard lock(conn->tx_mutex);
    conn->tx = Sender<Outgoing>();  // the writer drains and ends
  }
  conn->io->close();
}

// The one place that writes to the WebSocket after the handshake. When the socket is broken or the
// connection shed, it still takes out the remaining entries without writing them, because their
// bytes must be taken off both counters.
asio::awaitable<void> RelayServer::Impl::writer(std::shared_ptr<Conn> conn, Receiver<Outgoing> rx) {
  const std::uint64_t kbps = options.switches.limit_kbps;
  auto next_send = std::chrono::steady_clock::now();
  asio::steady_timer pace(conn->strand);
  bool broken = false;
  while (auto out = co_await async_recv(rx)) {
    std::uint64_t size = out->data.size();
    // Earlier entries have been written by now, and `broken` makes later ones go unsent.
    if (out->kind == Outgoing::Drop) {
      broken = true;
      conn->io->close();
    }
    if (!broken && !conn->shed && out->kind != Outgoing::Drop) {
      if (out->kind == Outgoing::Forwarded && kbps > 0) {
        auto now = std::chrono::steady_clock::now();
        if (next_send > now) {
          pace.expires_at(next_send);
          co_await pace.async_wait(tuple_awaitable);
        }
        // Books the time this frame takes at the set rate: 100000 bytes at 8000 kbit/s give 100000
        // microseconds, so the next frame waits 0.1 s. Starting from `now` after a pause means
        // that idle time is not saved up for a burst.
        next_send = std::max(next_send, now) +
                    std::chrono::microseconds(static_cast<std::int64_t>(size * 8 * 1000 / kbps));
      }
      if (co_await conn->io->write(out->kind == Outgoing::Text, asio::buffer(out->data))) broken = true;
    }
    // The memory is released before the counters go down, so they do not promise room that is
    // still taken.
    out->data = {};
    // The minimum keeps the unsigned counter from wrapping below zero.
    conn->queued_bytes -= std::min<std::uint64_t>(conn->queued_bytes, size);
    queued_total -= std::min<std::uint64_t>(queued_total, size);
    if (conn->queued_bytes <= kQueueLow) wake_waiter(*conn);
  }
}

// The waiter is taken out under the lock and woken outside it. Its timer belongs to its own
// strand, so the cancel is posted there; the cancelled wait returns an error code, which the
// reader ignores.
void RelayServer::Impl::wake_waiter(Conn& conn) {
  std::shared_ptr<Conn> w;
  {
    std::lock_guard lock(conn.waiter_mutex);
    w = std::move(conn.waiter);
  }
  if (w) asio::post(w->strand, [w] { w->space.cancel(); });
}

void RelayServer::Impl::enqueue(const std::shared_ptr<Conn>& to, Outgoing out) {
  const std::uint64_t size = out.data.size();
  // Counted before sending. The writer may handle the entry at once, and if it subtracted first,
  // its clamp at zero would leave these bytes counted for good.
  to->queued_bytes += size;
  queued_total += size;
  bool sent = false;
  {
    std::lock_guard lock(to->tx_mutex);
    sent = to->tx.send(std::move(out));
  }
  // The queue no longer takes entries, so the bytes are given back and the message is dropped.
  if (!sent) {
    to->queued_bytes -= std::min<std::uint64_t>(to->queued_bytes, size);
    queued_total -= std::min<std::uint64_t>(queued_total, size);
    return;
  }
  if (queued_total > options.limits.queue_budget) shed_load();
}

// Over the memory budget: the receiver furthest behind loses its connection, which ends its
// session ("peer_gone" to the other end) and frees what was queued for it.
void RelayServer::Impl::shed_load() {
  // `live` leaves out connections already shed. With a budget of 64 MiB, a shed connection still
  // holding 40 and the others 30, the total is 70 but `live` is 30, so no second connection is
  // dropped for the same excess.
  std::shared_ptr<Conn> worst;
  std::uint64_t live = 0;
  {
    std::lock_guard lock(conns_mutex);
    for (auto& [id, c] : conns) {
      if (c->shed) continue;
      std::uint64_t q = c->queued_bytes;
      live += q;
      if (!worst || q > worst->queued_bytes) worst = c;
    }
  }
  // What shed connections still hold is on its way out.
  if (!worst || live <= options.limits.queue_budget) return;
  // Two threads may pick the same connection; the exchange lets one of them log and close it.
  if (worst->shed.exchange(true)) return;
  if (options.log_events)
    log_line(fmt::format("Speicherbudget ueberschritten: Verbindung {} mit {} KiB in der Warteschlange getrennt",
                         worst->id, worst->queued_bytes / 1024));
  // Closing makes the reader fail, and its clean-up tells the hub, while the writer discards what
  // is left.
  close_conn(worst);
}

// Entries go into the queues in the order of the actions, which keeps "registered" or an error
// text ahead of a drop that follows it. Receivers that have gone since the hub decided are passed
// over.
void RelayServer::Impl::apply(std::vector<HubAction> actions, Conn& from) {
  for (auto& action : actions) {
    if (auto* t = std::get_if<SendText>(&action)) {
      if (auto c = t->to == from.id ? find(from.id) : find(t->to))
        enqueue(c, Outgoing{Outgoing::Text, std::vector<std::uint8_t>(t->text.begin(), t->text.end())});
    } else if (auto* b = std::get_if<SendBinary>(&action)) {
      if (auto c = find(b->to)) enqueue(c, Outgoing{Outgoing::Forwarded, std::move(b->data)});
    } else if (auto* d = std::get_if<DropConnection>(&action)) {
      if (auto c = find(d->conn)) enqueue(c, Outgoing{Outgoing::Drop, {}});
    }
  }
}

// Called by the hub inside on_text, with hub_mutex held; asking the hub anything from here would
// lock that mutex a second time.
bool RelayServer::Impl::admit_registration(ConnId id) {
  auto conn = find(id);
  if (!conn) return true;
  // The rate is both the size of a bucket and its refill per second. At 5, a new address may
  // register five times at once and the sixth try is refused; 0.25 s later 1.25 tokens are there
  // and one more passes.
  const double rate = static_cast<double>(options.limits.registrations_per_second);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(buckets_mutex);
  // A bucket is full again after one second at whatever rate, so dropping one that was idle for 60
  // seconds changes nothing for its address.
  if (buckets.size() > 10000) {
    // Forget addresses whose bucket has long been full again.
    for (auto it = buckets.begin(); it != buckets.end();)
      it = now - it->second.last > std::chrono::seconds(60) ? buckets.erase(it) : std::next(it);
  }
  auto [it, fresh] = buckets.try_emplace(conn->address);
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = rate;
  } else {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(rate, b.tokens + elapsed * rate);
  }
  // Updated on a refusal too, as the refill up to now is already in `tokens` and must not be
  // counted twice.
  b.last = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

// Runs on the saver thread: expires old identities on the first pass and then about every ten
// minutes, and tries to save about once a second.
void RelayServer::Impl::save_loop(std::stop_token stop) {
  auto next_expiry = std::chrono::steady_clock::now();
  std::string last_error;
  auto save = [&] {
    std::string error;
    if (!registry->save_if_dirty(&error)) {
      // A failure that repeats every second is logged once; it is logged again when its text
      // changes or after a save has worked in between.
      if (error != last_error) log_line(error);
      last_error = error;
    } else {
      last_error.clear();
    }
  };
  while (!stop.stop_requested()) {
    if (std::chrono::steady_clock::now() >= next_expiry) {
      std::size_t dropped = registry->expire(unix_now(), options.limits.identity_expiry.count());
      if (dropped && options.log_events) log_line(fmt::format("{} Geraetenummern verfallen", dropped));
      next_expiry = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    }
    save();
    std::unique_lock lock(saver_mutex);
    // The predicate stays false, so the wait lasts its full second unless the stop token ends it
    // early.
    saver_wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  }
  // Writes what was noted after the last pass, before the thread ends.
  save();
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
RelayServer::~RelayServer() = default;

std::uint16_t RelayServer::port() const { return impl_->bound_port; }

bool RelayServer::is_online(const std::string& number) const {
  // The I/O threads change the hub's maps, so even a read from outside takes the lock.
  std::lock_guard lock(impl_->hub_mutex);
  return impl_->hub->is_online(number);
}

namespace {

std::string relay_url(bool tls, const std::string& host, std::uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}:{}{}", tls ? "wss" : "ws", v6 ? "[" + host + "]" : host, port, kRelayPath);
}

}  // namespace

std::string RelayServer::url() const { return relay_url(impl_->tls.has_value(), impl_->options.relay.host, impl_->bound_port); }

// A server bound to a wildcard has no single address to hand out, so the addresses of the active
// interfaces are listed. IPv4 addresses are taken for either wildcard, IPv6 ones only for the IPv6
// wildcard. url() stands in when the list cannot be read or ends up empty.
std::vector<std::string> RelayServer::client_urls() const {
  const auto& host = impl_->options.relay.host;
  const bool any4 = host == "0.0.0.0";
  const bool any6 = host == "::" || host == "[::]";
  if (!any4 && !any6) return {url()};
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {url()};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface entry may have no address at all, so the pointer is tested before its family is
    // read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6 && any6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;  // needs a zone a URL cannot carry well
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    auto u = relay_url(impl_->tls.has_value(), text, impl_->bound_port);
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
  freeifaddrs(list);
  if (out.empty()) out.push_back(url());
  return out;
}

// Builds everything in the order in which the parts need each other and starts the threads at the
// end. An error return destroys the half-built Impl, whose destructor releases what had been
// opened.
Result<std::unique_ptr<RelayServer>> RelayServer::start(const ServerOptions& options, std::vector<HttpRoute> routes) {
  raise_file_limit();
  auto impl = std::make_unique<Impl>(options);
  impl->routes = std::move(routes);

  auto state_file = options.state_file.empty() ? default_state_file() : options.state_file;
  auto registry = DeviceRegistry::open(state_file);
  if (!registry) return tl::unexpected(registry.error());
  // Moved to its final place before the hub is made, because the hub keeps a reference to it.
  impl->registry.emplace(std::move(*registry));

  // Without a certificate `tls` stays empty, which makes serve use plain TCP and the URLs start
  // with "ws".
  if (!options.tls.cert.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    auto& ctx = *impl->tls;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    ctx.use_certificate_chain_file(options.tls.cert.string(), ec);
    if (ec) return fail(fmt::format("TLS-Zertifikat {}: {}", options.tls.cert.string(), ec.message()));
    ctx.use_private_key_file(options.tls.key.string(), ssl::context::pem, ec);
    if (ec) return fail(fmt::format("TLS-Schluessel {}: {}", options.tls.key.string(), ec.message()));
    // Checked here so that a key of another certificate stops the start and does not show up first
    // in clients' handshakes.
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
      return fail(fmt::format("TLS-Schluessel {} passt nicht zum Zertifikat", options.tls.key.string()));
  }

  std::function<void(std::string)> log;
  if (!options.switches.frame_log.empty()) {
    impl->frame_log = std::fopen(options.switches.frame_log.c_str(), "a");
    if (!impl->frame_log)
      return fail(fmt::format("Rahmenprotokoll {} nicht beschreibbar", options.switches.frame_log.string()));
    // Line buffering passes each line on at its end, so the log can be read while the server runs.
    std::setvbuf(impl->frame_log, nullptr, _IOLBF, 0);
    log = [f = impl->frame_log](std::string line) { std::fprintf(f, "%s\n", line.c_str()); };
  }
  impl->hub = std::make_unique<RelayHub>(*impl->registry, options.switches, std::move(log));
  // Used by the gate, the saver and the accept handler. It stays valid when the unique_ptr is
  // moved into the RelayServer, since the Impl itself does not move.
  auto* raw = impl.get();
  impl->hub->set_registration_gate([raw](ConnId id) { return raw->admit_registration(id); });
  if (options.log_events) impl->hub->set_event_log(log_line);

  impl->accept_strand.emplace(asio::make_strand(impl->ioc));
  auto acceptor = serve::bind_acceptor(impl->ioc, *impl->accept_strand, options.relay, "Relay-Port");
  if (!acceptor) return tl::unexpected(acceptor.error());
  impl->acceptor = std::move(*acceptor);
  // Read back from the socket, since with a configured port of 0 the system picks one.
  impl->bound_port = impl->acceptor->local_endpoint().port();

  // Launched after the last step that can return an error.
  impl->saver = std::jthread([raw](std::stop_token stop) { raw->save_loop(stop); });
  asio::co_spawn(*impl->accept_strand,
                 serve::accept_loop(impl->ioc, *impl->acceptor, impl->slots, options.listener.accept_pause,
                                    [raw](tcp::socket socket, std::string address, Strand strand,
                                          serve::AddressSlots::Slot slot) {
                                      // The connection runs on the strand that accept_loop hands
                                      // over, and serve gets the same strand for the coroutines it
                                      // starts later.
                                      asio::co_spawn(strand,
                                                     raw->serve(std::move(socket), std::move(address), strand,
                                                                std::move(slot)),
                                                     asio::detached);
                                    }),
                 asio::detached);
  // A setting of 0 means one thread per hardware thread; hardware_concurrency may itself return 0,
  // hence the minimum of 1.
  unsigned n = options.limits.threads ? options.limits.threads : std::max(1u, std::thread::hardware_concurrency());
  // Coroutines spawned above begin to run with these threads, when hub, registry and TLS context
  // are complete.
  start_io_threads(impl->ioc, n, "relay", impl->threads);
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

}  // namespace qx::server
