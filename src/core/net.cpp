#include "core/net.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <mutex>
#include <optional>

namespace qx {

// The built-in TLS roots (PEM), generated at build time from the system's CA bundle.
namespace detail {
extern const char kRelayRootsPem[];
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto OPEN_TIMEOUT = std::chrono::seconds(15);
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- URL ---------------------------------------------------------------------------

struct RelayUrl {
  bool secure = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string host_header;  // Host header value: host, with ":port" when given explicitly
  std::string target;       // path and query, at least "/"
};

Result<RelayUrl> parse_relay_url(std::string_view url) {
  auto colon = url.find(':');
  bool scheme_ok = colon != std::string_view::npos && colon > 0;
  for (std::size_t i = 0; scheme_ok && i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    scheme_ok = alpha || (i > 0 && other);
  }
  if (!scheme_ok) return fail("URL error: relative URL without a base");
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("URL error: No host name in the URL");
  rest.remove_prefix(2);

  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("URL error: invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return fail("URL error: invalid IPv6 address");
      port = tail.substr(1);
      has_port = true;
    }
  } else {
    auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      has_port = true;
    }
  }
  if (host.empty()) return fail("URL error: URL contains empty host name");
  if (has_port && !port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("URL error: invalid port number");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return fail("URL error: invalid port number");
    }
  } else {
    has_port = false;  // "host:" means the default port
  }

  // Only ws and wss get a WebSocket; anything else fails before any network activity.
  if (scheme != "ws" && scheme != "wss") return fail("URL error: URL scheme not supported");

  RelayUrl out;
  out.secure = scheme == "wss";
  out.host.assign(host);
  out.port = has_port ? std::string(port) : std::string(out.secure ? "443" : "80");
  bool ipv6 = out.host.find(':') != std::string::npos;
  out.host_header = ipv6 ? "[" + out.host + "]" : out.host;
  if (has_port) out.host_header += ":" + out.port;
  std::string_view target = after.substr(0, after.find('#'));
  if (target.empty() || target.front() != '/') out.target = "/" + std::string(target);
  else out.target.assign(target);
  return out;
}

// ---- error texts -----------------------------------------------------------------------

std::string io_error(const error_code& ec) {
  if (ec == beast::error::timeout) return "IO error: " + std::make_error_code(std::errc::timed_out).message();
  return "IO error: " + ec.message();
}

bool is_resolve_miss(const error_code& ec) {
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
         ec == asio::error::no_data || ec == asio::error::no_recovery;
}

// Text for a failure during or after the upgrade: system-level errors are I/O errors,
// the HTTP and WebSocket layers describe their own protocol errors.
std::string stream_error(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    return "TLS error: " + ec.message();
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_misc_category() ||
      ec == beast::error::timeout)
    return io_error(ec);
  return ec.message();
}

// ---- TLS roots --------------------------------------------------------------------------

struct TlsRoots {
  std::mutex mutex;  // guards context and extra
  std::shared_ptr<ssl::context> context;
  std::vector<std::string> extra;  // PEM certificates added by tests
};

TlsRoots& tls_roots() {
  static auto* roots = new TlsRoots;  // never destroyed
  return *roots;
}

// Adds every certificate of a PEM text to `store`; the number added.
int add_pem_to_store(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return added;
}

std::shared_ptr<ssl::context> tls_context() {
  auto& roots = tls_roots();
  std::lock_guard lock(roots.mutex);
  if (!roots.context) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    add_pem_to_store(store, detail::kRelayRootsPem);
    for (const auto& pem : roots.extra) add_pem_to_store(store, pem);
    ctx->set_verify_mode(ssl::verify_peer);
    roots.context = std::move(ctx);
  }
  return roots.context;
}

// ---- the connection ---------------------------------------------------------------------

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

void configure_open_stream(auto& ws) {
  ws.read_message_max(kRelayMessageLimit);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);  // masking buffer of the client: one send per 64 KiB
  websocket::stream_base::timeout t{};
  t.handshake_timeout = CLOSE_TIMEOUT;  // bounds the closing handshake
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

// ---- running an operation on the connection's strand -------------------------------------

// Cancellation of the awaiting task reaches the operation on the strand through a signal
// of our own that is only ever emitted on that strand, and only while the operation still
// runs. (Handing the caller's slot to co_spawn directly is not safe with Boost 1.81: its
// forwarder dispatches a raw pointer to the strand, which can outlive the operation.)
struct StrandOp {
  asio::cancellation_signal signal;
  bool done = false;  // on the strand
};

template <class T>
asio::awaitable<T> guarded(std::shared_ptr<StrandOp> op, asio::awaitable<T> body) {
  struct Done {
    StrandOp& op;
    ~Done() { op.done = true; }
  } done{*op};
  co_return co_await std::move(body);
}

template <class T>
asio::awaitable<T> run_on_strand(asio::any_io_executor strand, asio::awaitable<T> body) {
  auto op = std::make_shared<StrandOp>();
  auto state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([op, strand](asio::cancellation_type_t type) {
      asio::post(strand, [op, type] {
        if (!op->done) op->signal.emit(type);
      });
    });
  }
  struct ClearOuter {
    asio::cancellation_slot slot;
    ~ClearOuter() {
      if (slot.is_connected()) slot.clear();
    }
  } clear{outer};
  co_return co_await asio::co_spawn(strand, guarded(op, std::move(body)),
                                    asio::bind_cancellation_slot(op->signal.slot(), asio::use_awaitable));
}

}  // namespace

namespace detail {

// One open WebSocket. All socket work runs on `strand`; the public operations hop there.
class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  virtual ~RelayLink() = default;
  virtual asio::awaitable<RelayIncoming> read() = 0;
  virtual asio::awaitable<Status> write(bool text, std::string_view data) = 0;
  virtual asio::awaitable<void> close() = 0;
  virtual void abort() = 0;
};

}  // namespace detail

namespace {

template <class Ws>
class RelayLinkImpl final : public detail::RelayLink {
 public:
  RelayLinkImpl(asio::any_io_executor strand, Ws ws) : strand_(std::move(strand)), ws_(std::move(ws)) {}
  ~RelayLinkImpl() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Each operation runs as a coroutine of its own on the strand. (They take the link as a
  // parameter: a lambda with captures handed to co_spawn trips a g++ 12 coroutine bug that
  // releases its captures twice.)
  asio::awaitable<RelayIncoming> read() override {
    co_return co_await run_on_strand(strand_, read_on_strand(self()));
  }

  asio::awaitable<Status> write(bool text, std::string_view data) override {
    co_return co_await run_on_strand(strand_, write_on_strand(self(), text, data));
  }

  asio::awaitable<void> close() override {
    co_await run_on_strand(strand_, close_on_strand(self()));
  }

  void abort() override {
    asio::post(strand_, [self = self()] { self->shut("Verbindung abgebrochen"); });
  }

 private:
  std::shared_ptr<RelayLinkImpl> self() { return std::static_pointer_cast<RelayLinkImpl>(shared_from_this()); }

  static asio::awaitable<RelayIncoming> read_on_strand(std::shared_ptr<RelayLinkImpl> link) {
    co_return co_await link->read_here();
  }
  static asio::awaitable<Status> write_on_strand(std::shared_ptr<RelayLinkImpl> link, bool text, std::string_view data) {
    co_return co_await link->write_here(text, data);
  }
  static asio::awaitable<void> close_on_strand(std::shared_ptr<RelayLinkImpl> link) { co_await link->close_here(); }

  asio::awaitable<RelayIncoming> read_here() {
    if (gone_) co_return RelayClosed{*gone_};
    auto [ec, n] = co_await ws_.async_read(buffer_, tuple_awaitable);
    if (ec) {
      if (!gone_) {
        if (ec == websocket::error::closed) gone_ = "Verbindung vom Relay geschlossen";
        else gone_ = stream_error(ec);
      }
      buffer_.clear();
      co_return RelayClosed{*gone_};
    }
    auto bytes = buffer_.cdata();
    const auto* p = static_cast<const std::uint8_t*>(bytes.data());
    RelayIncoming out;
    if (ws_.got_text()) out = RelayText{std::string(reinterpret_cast<const char*>(p), bytes.size())};
    else out = RelayBinary{std::vector<std::uint8_t>(p, p + bytes.size())};  // one memcpy
    buffer_.consume(bytes.size());
    co_return out;
  }

  asio::awaitable<Status> write_here(bool text, std::string_view data) {
    if (gone_) co_return fail(*gone_);
    if (writing_) co_return fail("Relay: gleichzeitiges Senden");
    writing_ = true;
    ws_.binary(!text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), tuple_awaitable);
    writing_ = false;
    if (ec) {
      if (!gone_) gone_ = ec == websocket::error::closed ? std::string("Verbindung vom Relay geschlossen") : stream_error(ec);
      co_return fail(*gone_);
    }
    co_return Status{};
  }

  asio::awaitable<void> close_here() {
    if (gone_) co_return;
    if (writing_) {
      // A close frame may not overlap a message write; end the socket instead.
      shut("Verbindung geschlossen");
      co_return;
    }
    co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
    shut("Verbindung geschlossen");
  }

  void shut(const char* why) {
    if (!gone_) gone_ = why;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  asio::any_io_executor strand_;
  Ws ws_;
  beast::flat_buffer buffer_;
  std::optional<std::string> gone_;  // set once the connection is unusable: why
  bool writing_ = false;
};

// Runs the upgrade on an open transport; fills `failure` on error.
template <class Ws>
asio::awaitable<std::optional<std::string>> upgrade(Ws& ws, const RelayUrl& url) {
  // Only the standard headers: no User-Agent, no subprotocol, no extension.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, tuple_awaitable);
  if (!ec) co_return std::nullopt;
  if (ec == websocket::error::upgrade_declined && response.result_int() != 101) {
    std::string reason(response.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
    co_return fmt::format("HTTP error: {} {}", response.result_int(), reason);
  }
  co_return stream_error(ec);
}

std::string tls_failure(const error_code& ec, SSL* ssl_handle) {
  std::string text = "TLS error: " + ec.message();
  long verify = SSL_get_verify_result(ssl_handle);
  if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  return text;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<Result<RelayConnection>> connect_on_strand(asio::any_io_executor strand, RelayUrl url) {
  auto deadline = std::chrono::steady_clock::now() + OPEN_TIMEOUT;

  // Resolve (the resolver works on a thread of its own), bounded by the deadline.
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
  auto timed_out = std::make_shared<bool>(false);
  timer->async_wait([resolver, timed_out](error_code ec) {
    if (ec) return;
    *timed_out = true;
    resolver->cancel();
  });
  auto [rec, results] = co_await resolver->async_resolve(url.host, url.port, tuple_awaitable);
  timer->cancel();
  if (*timed_out) co_return fail(io_error(beast::error::timeout));
  if (rec) {
    if (is_resolve_miss(rec)) co_return fail("IO error: could not resolve to any address");
    co_return fail(io_error(rec));
  }
  if (results.empty()) co_return fail("IO error: could not resolve to any address");

  // TCP: every address in the resolver's order; the first that connects wins, else the
  // error of the last attempt.
  beast::tcp_stream stream(strand);
  stream.expires_at(deadline);
  auto [cec, endpoint] = co_await stream.async_connect(results, tuple_awaitable);
  if (cec) co_return fail(io_error(cec));
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  // A bounded send buffer: what waits in the kernel is delay that the session's own
  // back-pressure cannot see (enough for about 40 Mbit/s at 100 ms round trip).
  stream.socket().set_option(asio::socket_base::send_buffer_size(256 * 1024), ignored);

  if (!url.secure) {
    PlainWs ws(std::move(stream));
    if (auto failure = co_await upgrade(ws, url)) co_return fail(*failure);
    beast::get_lowest_layer(ws).expires_never();
    configure_open_stream(ws);
    co_return RelayConnection(std::make_shared<RelayLinkImpl<PlainWs>>(strand, std::move(ws)));
  }

  auto ctx = tls_context();
  TlsWs ws(std::move(stream), *ctx);
  SSL* handle = ws.next_layer().native_handle();
  if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(handle, url.host.c_str());
  ws.next_layer().set_verify_mode(ssl::verify_peer);
  ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
  auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) {
    if (hec == beast::error::timeout || hec.category() == boost::system::system_category() ||
        hec.category() == asio::error::get_misc_category())
      co_return fail(hec == asio::error::eof ? tls_failure(hec, handle) : io_error(hec));
    co_return fail(tls_failure(hec, handle));
  }
  if (auto failure = co_await upgrade(ws, url)) co_return fail(*failure);
  beast::get_lowest_layer(ws).expires_never();
  configure_open_stream(ws);
  // The context must outlive the stream: it is process-wide and never released.
  co_return RelayConnection(std::make_shared<RelayLinkImpl<TlsWs>>(strand, std::move(ws)));
}

}  // namespace

// The public operations hand their link to a coroutine by value, so an operation stays
// valid even when the half it was started from is released while it runs.
namespace {

asio::awaitable<RelayIncoming> link_read(std::shared_ptr<detail::RelayLink> link) {
  if (!link) co_return RelayClosed{"nicht verbunden"};
  co_return co_await link->read();
}

asio::awaitable<Status> link_write(std::shared_ptr<detail::RelayLink> link, bool text, std::string data) {
  if (!link) co_return fail("nicht verbunden");
  co_return co_await link->write(text, data);
}

asio::awaitable<Status> link_write_bytes(std::shared_ptr<detail::RelayLink> link, std::vector<std::uint8_t> data) {
  if (!link) co_return fail("nicht verbunden");
  co_return co_await link->write(false, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

asio::awaitable<void> link_close(std::shared_ptr<detail::RelayLink> link) {
  if (link) co_await link->close();
}

}  // namespace

asio::awaitable<RelayIncoming> RelayReceiver::read() { return link_read(link_); }

void RelayReceiver::abort() {
  if (link_) link_->abort();
}

asio::awaitable<Status> RelaySender::write_text(std::string text) { return link_write(link_, true, std::move(text)); }

asio::awaitable<Status> RelaySender::write_binary(std::vector<std::uint8_t> data) {
  return link_write_bytes(link_, std::move(data));
}

asio::awaitable<void> RelaySender::close() { return link_close(link_); }

void RelaySender::abort() {
  if (link_) link_->abort();
}

asio::awaitable<Result<RelayConnection>> relay_connect(std::string url) {
  auto parsed = parse_relay_url(url);
  if (!parsed) co_return tl::unexpected(parsed.error());
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(ex);
  try {
    co_return co_await run_on_strand(strand, connect_on_strand(strand, std::move(*parsed)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the calling task was cancelled
    co_return fail(stream_error(e.code()));
  } catch (const std::exception& e) {
    co_return fail(std::string("IO error: ") + e.what());
  }
}

Status relay_trust_test_ca(std::string_view pem) {
  auto& roots = tls_roots();
  std::lock_guard lock(roots.mutex);
  if (roots.context) {
    X509_STORE* store = SSL_CTX_get_cert_store(roots.context->native_handle());
    if (add_pem_to_store(store, pem) == 0) return fail("kein Zertifikat im PEM-Text");
  } else {
    // Checked now, applied when the first wss:// connection builds the context.
    X509_STORE* probe = X509_STORE_new();
    int n = add_pem_to_store(probe, pem);
    X509_STORE_free(probe);
    if (n == 0) return fail("kein Zertifikat im PEM-Text");
  }
  roots.extra.emplace_back(pem);
  return {};
}

}  // namespace qx
