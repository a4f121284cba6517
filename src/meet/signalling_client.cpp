/*
 * Runs one meeting session per thread: it connects to the server, sends a join, then turns
 * incoming frames into room state and events, and queued commands into frames. start_signalling
 * creates the queues, the shared state and a control block and hands them to signal_thread_main,
 * which runs signalling_loop on its own io_context. Three helper tasks feed one wake queue, so the
 * loop alone writes messages. A handle reaches the running thread's runtime through SignalControl,
 * under its lock: drop queues Leave, marks the release and stops the runtime at once or after a
 * grace. The thread finishes with a Getrennt event, its text empty after a regular end.
 */
#include "meet/signalling_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <pthread.h>

#include <thread>
#include <variant>

#include "core/async_queue.h"

namespace qx {
namespace detail {
// The built-in TLS roots (PEM), compiled into qx_core.
extern const char kRelayRootsPem[];
}  // namespace detail
}  // namespace qx

namespace qx::meet {

// What the handle and its thread share: the thread's runtime while it runs, whether the
// session got past connecting, whether the handle was released.
struct SignalControl {
  // The thread sets ioc before it runs the io_context and clears it before the io_context is
  // destroyed, both under the lock. A non-null ioc is therefore alive for as long as the reader
  // keeps holding the lock.
  struct State {
    boost::asio::io_context* ioc = nullptr;  // set while the runtime runs
    // Set once a socket is open, before the join is written; it decides whether a release grants
    // the grace or stops the runtime at once.
    bool connected = false;
    bool released = false;
  };
  std::mutex lock;  // guards state
  State state;
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes an awaited operation return its error as a tuple element instead of throwing, which is why
// the calls below unpack `auto [ec]`.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kSweepPause = std::chrono::milliseconds(600);
constexpr auto kPingEvery = std::chrono::seconds(15);
// After the handle's release a connected session has this long to send "leave" and its close
// frame; then its runtime stops.
constexpr auto kLeaveGrace = std::chrono::milliseconds(1500);
// The link's own keep-alive: a WebSocket ping after half of this without a frame from the
// server, the link counts as lost after all of it. A dead server shows within seconds, and so
// does a protocol error, whose close frame waits at most half of this for its answer.
constexpr auto kIdleLimit = std::chrono::seconds(10);
// A larger message fails the read, and that ends the session.
constexpr std::uint64_t kMessageLimit = 1024 * 1024;

// Used for ordering alone: an address that fails here is still tried, just later. IPv6 counts as
// not public. The mask on the second byte of 172.x covers 16 to 31: 31 is 0x1f and masks to 16,
// while 32 is 0x20 and does not.
bool is_public_v4(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  auto b = a.to_v4().to_bytes();
  if (b[0] == 10 || b[0] == 127) return false;
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  return true;
}

// IPv6 needs the brackets, or the port could not be told from the last group of the address.
std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

// One context for all signalling threads, built on first use; C++ makes the initialisation of a
// local static thread-safe. It trusts just the compiled-in roots, so with an empty store no server
// certificate would verify.
ssl::context& tls_context() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);  // never destroyed
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    X509_STORE* store = SSL_CTX_get_cert_store(c->native_handle());
    BIO* bio = BIO_new_mem_buf(qx::detail::kRelayRootsPem, -1);
    if (bio) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so the certificate is freed here in either case.
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
    // The loop ends when PEM_read_bio_X509 finds no further certificate, which leaves an error in
    // this thread's OpenSSL queue. A later TLS call could take that leftover for its own failure.
    ERR_clear_error();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// One socket of either kind behind one interface.
class SignalSocket {
 public:
  virtual ~SignalSocket() = default;
  virtual asio::awaitable<error_code> write(std::string text) = 0;
  virtual asio::awaitable<std::pair<error_code, std::optional<std::string>>> read(bool& closed_by_peer) = 0;
  virtual asio::awaitable<void> close() = 0;
  virtual void abort() = 0;
};

template <class Ws>
class SignalSocketImpl : public SignalSocket {
 public:
  explicit SignalSocketImpl(Ws ws) : ws_(std::move(ws)) {}
  // The text is taken by value so that the coroutine frame keeps the buffer alive until the write
  // completes. Beast allows one write at a time on a stream; callers keep to that by writing from
  // signalling_loop only.
  asio::awaitable<error_code> write(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
    co_return ec;
  }
  // A text frame, nothing for a binary one, an error at the end.
  asio::awaitable<std::pair<error_code, std::optional<std::string>>> read(bool& closed_by_peer) override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
    if (ec) {
      // Only a close frame is a proper end; a stream that just stops is a lost server.
      closed_by_peer = ec == websocket::error::closed;
      co_return std::pair{ec, std::optional<std::string>{}};
    }
    if (!ws_.got_text()) co_return std::pair{error_code{}, std::optional<std::string>{}};
    co_return std::pair{error_code{}, std::optional<std::string>(beast::buffers_to_string(buffer.data()))};
  }
  // Bounds the wait for the server's close frame and turns the keep-alive pings off. The result is
  // ignored, since the session is over either way.
  asio::awaitable<void> close() override {
    websocket::stream_base::timeout opt{kHandshakeLimit, kHandshakeLimit, false};
    ws_.set_option(opt);
    co_await ws_.async_close(websocket::close_reason(), tuple_awaitable);
  }
  // Closes the TCP socket without a close frame or TLS shutdown; a read still pending on it ends
  // with an error.
  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  Ws ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
void configure(Ws& ws) {
  // The WebSocket stream has its own timers from here on; a deadline left on the TCP layer would
  // interfere with them.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout opt{kHandshakeLimit, kIdleLimit, true};
  ws.set_option(opt);
  ws.read_message_max(kMessageLimit);
}

// Everything the thread needs, moved into it. It lives in signal_thread_main's frame and outlives
// the io_context, so the coroutines may hold references to it.
struct StartRecord {
  std::string url;
  std::string room;
  std::string password;
  std::string name;
  std::string qxid;
  Sender<MeetEvent> events;
  Receiver<MeetCommand> commands;
  ZustandPtr zustand;
  std::shared_ptr<SignalControl> control;
};

// What wakes the loop: a frame (or the end of the stream), a command, or the ping tick.
struct FrameIn {
  std::optional<std::string> text;  // nothing for a binary frame
};
struct StreamEnd {
  std::string error;  // empty for a close frame or the end of the stream
};
struct CommandIn {
  MeetCommand command;
};
struct CommandsClosed {};
struct Tick {};
using Wake = std::variant<FrameIn, StreamEnd, CommandIn, CommandsClosed, Tick>;

std::string read_failure_text(const error_code& ec) {
  if (ec == beast::error::timeout) return "Server antwortet nicht mehr";
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return "Server hat die Verbindung abgebrochen";
  // After a protocol error the stream sends its close frame and waits a short while for the
  // answer; when none comes it drops the socket, and the read ends with a closed descriptor
  // instead of the error itself. Nothing else closes the socket under a running read.
  if (ec == asio::error::bad_descriptor) return "Protokollfehler des Servers (keine Antwort auf das Schliessen)";
  // The error's category, not its value, is compared, so this catches every WebSocket error, for
  // example a message above kMessageLimit.
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return fmt::format("Protokollfehler des Servers ({})", ec.message());
  return fmt::format("Verbindung: {}", ec.message());
}

// Turns the socket's frames into wakes until the first error. A close frame gives an empty text,
// which the loop treats as a regular end; a reset or a bare end of stream carries a text and
// becomes a failure.
asio::awaitable<void> read_frames(std::shared_ptr<SignalSocket> socket, Sender<Wake> wake) {
  for (;;) {
    bool closed = false;
    auto [ec, text] = co_await socket->read(closed);
    if (ec) {
      wake.send(StreamEnd{closed ? std::string() : read_failure_text(ec)});
      co_return;
    }
    if (!wake.send(FrameIn{std::move(text)})) co_return;
  }
}

// Takes the queue by reference, because the receiver stays in the StartRecord. Commands pass in
// their queued order, and CommandsClosed follows after the last one.
asio::awaitable<void> forward_commands(Receiver<MeetCommand>& commands, Sender<Wake> wake) {
  while (auto c = co_await async_recv(commands))
    if (!wake.send(CommandIn{std::move(*c)})) co_return;
  wake.send(CommandsClosed{});
}

// Only wakes the loop; the ping itself is written there, so that it cannot overlap another write.
asio::awaitable<void> tick(Sender<Wake> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kPingEvery);
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    if (ec || !wake.send(Tick{})) co_return;
  }
}

// Connects to one address: TCP, TLS when asked, WebSocket upgrade. The failure text names the address.
asio::awaitable<Result<std::shared_ptr<SignalSocket>>> connect_one(const SignalTarget& target,
                                                                   const tcp::endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // The deadline covers the TCP connect; it is set anew below for the TLS handshake and switched
  // off before the WebSocket layer applies its own timeout.
  stream.expires_after(kConnectLimit);
  auto [cec] = co_await stream.async_connect(ep, tuple_awaitable);
  if (cec == beast::error::timeout) co_return fail(fmt::format("{} : keine Antwort", endpoint_text(ep)));
  if (cec) co_return fail(fmt::format("{} : {}", endpoint_text(ep), cec.message()));
  error_code ignored;
  // Signalling messages are small, so they should go out at once instead of being gathered; a
  // failure here does not matter.
  stream.socket().set_option(tcp::no_delay(true), ignored);
  stream.expires_after(kHandshakeLimit);
  std::string host_header = fmt::format("{}:{}", target.host, target.port);

  if (!target.secure) {
    PlainWs ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
    beast::get_lowest_layer(ws).expires_never();
    auto [hec] = co_await ws.async_handshake(host_header, target.target, tuple_awaitable);
    if (hec) co_return fail(fmt::format("{} : {}", endpoint_text(ep), hec.message()));
    configure(ws);
    co_return std::make_shared<SignalSocketImpl<PlainWs>>(std::move(ws));
  }
  TlsWs ws(std::move(stream), tls_context());
  SSL* handle = ws.next_layer().native_handle();
  error_code aec;
  asio::ip::make_address(target.host, aec);
  // The server name extension carries host names only, so a target that parses as an IP address
  // sends none.
  if (aec) SSL_set_tlsext_host_name(handle, target.host.c_str());
  ws.next_layer().set_verify_mode(ssl::verify_peer);
  // Checks that the certificate was issued for this host, on top of the chain check against the
  // roots.
  ws.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
  auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (tec) co_return fail(fmt::format("{} : {}", endpoint_text(ep), tec.message()));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
  auto [hec] = co_await ws.async_handshake(host_header, target.target, tuple_awaitable);
  if (hec) co_return fail(fmt::format("{} : {}", endpoint_text(ep), hec.message()));
  configure(ws);
  co_return std::make_shared<SignalSocketImpl<TlsWs>>(std::move(ws));
}

asio::awaitable<Status> signalling_loop(StartRecord& start) {
  auto target = split_signal_url(start.url);
  if (!target) co_return fail(target.error());
  auto ex = co_await asio::this_coro::executor;

  // The resolver expects an IPv6 literal without brackets, while target->host keeps them for the
  // Host header.
  std::string resolve_host = target->host;
  if (resolve_host.size() >= 2 && resolve_host.front() == '[' && resolve_host.back() == ']')
    resolve_host = resolve_host.substr(1, resolve_host.size() - 2);
  // The system's resolver would take an empty name for this machine.
  if (resolve_host.empty()) co_return fail(error_code(asio::error::host_not_found).message());
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(resolve_host, std::to_string(target->port), tuple_awaitable);
  if (rec) co_return fail(rec.message());
  std::vector<tcp::endpoint> addresses;
  for (const auto& r : results) addresses.push_back(r.endpoint());
  if (addresses.empty()) co_return fail(fmt::format("Name {} liefert keine Adresse", target->host));
  // Public IPv4 goes first; the stable sort keeps the resolver's order within both groups.
  std::stable_sort(addresses.begin(), addresses.end(), [](const tcp::endpoint& a, const tcp::endpoint& b) {
    return is_public_v4(a.address()) && !is_public_v4(b.address());
  });

  std::shared_ptr<SignalSocket> socket;
  tcp::endpoint connected;
  std::string last_failure;
  // Tries the addresses one after another, in at most two rounds. Two addresses that never answer
  // cost 4 × 10 s plus the 0.6 s pause, about 40.6 s, before the failure is reported with the last
  // address's text.
  for (int sweep = 1; sweep <= 2 && !socket; ++sweep) {
    if (sweep == 2) {
      asio::steady_timer pause(ex, kSweepPause);
      co_await pause.async_wait(tuple_awaitable);
    }
    for (const auto& ep : addresses) {
      auto s = co_await connect_one(*target, ep);
      if (s) {
        socket = std::move(*s);
        connected = ep;
        break;
      }
      last_failure = s.error();
    }
  }
  if (!socket) co_return fail(fmt::format("keine Verbindung zu {} ({})", target->host, last_failure));
  {
    // From here a release lets the session say goodbye before the runtime stops.
    std::lock_guard lock(start.control->lock);
    start.control->state.connected = true;
  }

  {
    std::lock_guard lock(start.zustand->mutex);
    start.zustand->value.verbunden = true;
    // The join carries the meeting password: say so when it travels unencrypted beyond this machine.
    if (!target->secure && !connected.address().is_loopback())
      start.zustand->value.letzter_fehler =
          fmt::format("Warnung: unverschluesselte Verbindung zu {}, das Meeting-Passwort ist lesbar", target->host);
  }

  // Written before the reading and command tasks start, so the join is the first message the
  // server gets, ahead of commands already queued.
  nlohmann::json join = {{"t", "join"},
                         {"room", start.room},
                         {"name", start.name},
                         {"pass", start.password},
                         {"qxid", start.qxid},
                         {"caps", {{"simulcast", false}, {"codecs", nlohmann::json::array()}, {"e2e", false}}}};
  if (auto ec = co_await socket->write(serialize_message(std::move(join)))) co_return fail(ec.message());

  // Frames, commands and ticks meet in one queue, so the loop handles them strictly one by one.
  auto [wake_tx, wake_rx] = make_queue<Wake>();
  asio::co_spawn(ex, read_frames(socket, wake_tx), asio::detached);
  asio::co_spawn(ex, forward_commands(start.commands, wake_tx), asio::detached);
  asio::co_spawn(ex, tick(wake_tx), asio::detached);
  // The loop keeps no sender of its own; after this the three tasks hold the only ones.
  wake_tx = Sender<Wake>();

  // read_frames shares ownership of the socket, so letting go of our pointer would not close it.
  // The destructor does so on every way out of the loop, error returns and exceptions included.
  struct AbortOnExit {
    std::shared_ptr<SignalSocket>& s;
    ~AbortOnExit() { s->abort(); }
  } abort_on_exit{socket};

  while (auto wake = co_await async_recv(wake_rx)) {
    if (auto* f = std::get_if<FrameIn>(&*wake)) {
      if (!f->text) continue;
      auto value = nlohmann::json::parse(*f->text, nullptr, false);
      // Text that is not JSON is skipped without ending the session; with exceptions off, parse
      // reports it as a discarded value.
      if (value.is_discarded()) continue;
      // True means that the server has refused or ended the meeting; the matching event is already
      // sent, so this counts as a regular end.
      if (handle_signal_message(value, start.events, start.zustand)) {
        co_await socket->close();
        co_return Status{};
      }
    } else if (auto* e = std::get_if<StreamEnd>(&*wake)) {
      if (e->error.empty()) co_return Status{};
      co_return fail(e->error);
    } else if (auto* c = std::get_if<CommandIn>(&*wake)) {
      if (std::holds_alternative<Leave>(c->command)) {
        // The write's result is ignored: the user is leaving, and a lost link is no failure then.
        co_await socket->write(serialize_message(command_message(c->command)));
        co_await socket->close();
        co_return Status{};
      }
      if (auto ec = co_await socket->write(serialize_message(command_message(c->command)))) co_return fail(ec.message());
    } else if (std::holds_alternative<CommandsClosed>(*wake)) {
      // drop queues Leave before it lets go of its sender, so a release reaches the Leave branch
      // first. This is the end for a command queue that closes without one.
      co_return Status{};
    } else {
      nlohmann::json ping = {{"t", "ping"}, {"nonce", 1}};
      if (auto ec = co_await socket->write(serialize_message(std::move(ping)))) co_return fail(ec.message());
    }
  }
  co_return Status{};
}

// Runs beside the session as its deadline. If the session finishes first, its completion handler
// stops the runtime and this timer is discarded with it.
asio::awaitable<void> stop_after(asio::io_context& ioc, std::chrono::milliseconds grace) {
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  co_await timer.async_wait(tuple_awaitable);
  ioc.stop();
}

// Runs the session to its end and reports the outcome exactly once, whether the loop returned,
// threw, or was stopped from outside.
void signal_thread_main(StartRecord start) {
  std::optional<Status> result;
  bool released = false;
  {
    asio::io_context ioc(1);
    asio::co_spawn(ioc, signalling_loop(start), [&](std::exception_ptr ep, Status s) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          s = fail(fmt::format("Verbindung: {}", e.what()));
        } catch (...) {
          s = fail("Verbindung: unbekannter Fehler");
        }
      }
      result = std::move(s);
      // The helper tasks and a grace timer may still be pending; without the stop, run() would
      // wait for them.
      ioc.stop();
    });
    bool run = false;
    {
      // The check and the publishing of ioc share one lock, so a release either is seen here or
      // finds the pointer and stops the runtime itself.
      std::lock_guard lock(start.control->lock);
      run = !start.control->state.released;  // a handle released before the start wants nothing
      if (run) start.control->state.ioc = &ioc;
    }
    try {
      if (run) ioc.run();
    } catch (const std::exception& e) {
      if (!result) result = fail(fmt::format("Laufzeit: {}", e.what()));
    }
    std::lock_guard lock(start.control->lock);
    // The guard, declared after ioc, unlocks before ioc is destroyed. A release that comes later
    // finds null and leaves the runtime alone.
    start.control->state.ioc = nullptr;
    released = start.control->state.released;
  }  // the runtime and every task still pending on it end here
  // There is no result when the runtime was stopped before the loop finished. After a release that
  // is intended and counts as success.
  if (!result) result = released ? Status{} : fail("Laufzeit: beendet");
  std::string text = *result ? std::string() : result->error();
  {
    // The state is updated before Getrennt goes out, so whoever receives the event already reads
    // verbunden as false.
    std::lock_guard lock(start.zustand->mutex);
    start.zustand->value.verbunden = false;
    if (!*result) start.zustand->value.letzter_fehler = text;
  }
  start.events.send(ev::Getrennt{std::move(text)});
}

}  // namespace

// Trailing slashes go first so that the path does not become "//ws". A base without a scheme gets
// TLS.
std::string signal_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.starts_with("https://")) return fmt::format("wss://{}/ws", base.substr(8));
  if (base.starts_with("http://")) return fmt::format("ws://{}/ws", base.substr(7));
  return fmt::format("wss://{}/ws", base);
}

Result<SignalTarget> split_signal_url(std::string_view url) {
  SignalTarget t;
  std::string_view rest;
  std::uint16_t default_port = 0;
  if (url.starts_with("wss://")) {
    t.secure = true;
    rest = url.substr(6);
    default_port = 443;
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
    default_port = 80;
  } else {
    return fail(fmt::format("Adresse ohne Schema: {}", url));
  }
  auto slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon marks a port only if nothing but digits follows. A bracketed IPv6 host without
  // a port has "]" at its end, so it stays whole and gets the default port.
  auto colon = hostport.rfind(':');
  bool digits_after = colon != std::string_view::npos &&
                      std::all_of(hostport.begin() + colon + 1, hostport.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits_after) {
    t.host = std::string(hostport.substr(0, colon));
    std::string_view digits = hostport.substr(colon + 1);
    std::uint32_t port = 0;
    bool fits = !digits.empty() && digits.size() <= 5;
    for (char c : digits) port = port * 10 + static_cast<std::uint32_t>(c - '0');
    t.port = fits && port <= 65535 ? static_cast<std::uint16_t>(port) : 443;
  } else {
    t.host = std::string(hostport);
    t.port = default_port;
  }
  return t;
}

// Text that does not parse as an address sorts with the rest, behind public IPv4. An IPv6, a
// private and a public IPv4 address come out as public, IPv6, private.
std::vector<std::string> order_signal_addresses(std::vector<std::string> addresses) {
  auto key = [](const std::string& s) {
    error_code ec;
    auto a = asio::ip::make_address(s, ec);
    return !ec && is_public_v4(a);
  };
  std::stable_sort(addresses.begin(), addresses.end(),
                   [&](const std::string& a, const std::string& b) { return key(a) && !key(b); });
  return addresses;
}

SignalHandle& SignalHandle::operator=(SignalHandle&& other) noexcept {
  if (this != &other) {
    // The old session must end first: assigning to a std::thread that is still joinable terminates
    // the program. Without a reaper this can block for the grace.
    drop(nullptr);
    events = std::move(other.events);
    commands = std::move(other.commands);
    zustand = std::move(other.zustand);
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// A second call does no harm: control_ is null and the thread no longer joinable by then.
void SignalHandle::drop(ThreadReaper* reaper) {
  // Queued before the sender is let go, so that a connected session still finds it and can say
  // goodbye.
  if (commands) commands.send(Leave{});
  commands = Sender<MeetCommand>();
  events = Receiver<MeetEvent>();
  zustand.reset();
  if (control_) {
    // Held while ioc is used, because the thread clears the pointer under the same lock before it
    // destroys the runtime.
    std::lock_guard lock(control_->lock);
    auto& state = control_->state;
    state.released = true;
    if (asio::io_context* ioc = state.ioc) {
      if (state.connected)
        asio::post(*ioc, [ioc] { asio::co_spawn(*ioc, stop_after(*ioc, kLeaveGrace), asio::detached); });
      else
        ioc->stop();  // still connecting: nobody to say goodbye to
    }
  }
  // The guard above has already unlocked; this could be the last reference to the block that holds
  // the mutex.
  control_.reset();
  if (!thread_.joinable()) return;
  if (reaper)
    reaper->adopt(std::move(thread_));
  else
    thread_.join();
}

void drop_signal_handle(SignalHandle& handle) { handle.drop(nullptr); }

void drop_signal_handle(SignalHandle& handle, ThreadReaper& reaper) { handle.drop(&reaper); }

Result<SignalHandle> start_signalling(std::string_view base_url, std::string room, std::string password,
                                      std::string name, std::string qxid) {
  auto [event_tx, event_rx] = make_queue<MeetEvent>();
  auto [command_tx, command_rx] = make_queue<MeetCommand>();
  // Copies the room name, so it has to come before the move into the StartRecord.
  auto zustand = make_zustand(room);
  auto control = std::make_shared<SignalControl>();
  StartRecord start{signal_url(base_url), std::move(room), std::move(password), std::move(name), std::move(qxid),
                    std::move(event_tx),  std::move(command_rx), zustand, control};
  std::thread thread;
  try {
    thread = std::thread([start = std::move(start)]() mutable {
      pthread_setname_np(pthread_self(), "meetsig");
      signal_thread_main(std::move(start));
    });
  } catch (const std::system_error& e) {
    // The queues and the state go away with this return, and no handle exists that would need a
    // release.
    return fail(fmt::format("Faden laesst sich nicht starten: {}", e.what()));
  }
  SignalHandle handle(std::move(event_rx), std::move(command_tx), std::move(zustand));
  handle.control_ = std::move(control);
  handle.thread_ = std::move(thread);
  return handle;
}

std::vector<MeetEvent> drain_meet_events(Receiver<MeetEvent>& events) {
  std::vector<MeetEvent> out;
  // A released handle has an empty receiver; it yields no events.
  if (!events) return out;
  while (auto e = events.try_recv()) out.push_back(std::move(*e));
  return out;
}

}  // namespace qx::meet
