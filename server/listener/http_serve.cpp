#include "http_serve.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "server/listener/text_limits.h"

namespace qx::server::serve {

std::uint64_t port_connection_cap(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::max<std::uint64_t>(descriptor_limit / 4, 16);
  return descriptor_limit > reserve ? descriptor_limit - reserve : 1;
}

std::uint64_t descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX / 2;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

AddressSlots::AddressSlots(std::uint64_t cap) : cap_(cap), counts_(std::make_shared<Counts>()) {}

AddressSlots::Slot AddressSlots::take(const std::string& address) {
  {
    std::lock_guard lock(counts_->mutex);
    auto& n = counts_->by_address[address];
    if (n >= cap_) {
      if (n == 0) counts_->by_address.erase(address);
      return nullptr;
    }
    ++n;
    ++counts_->total;
  }
  struct Held {
    Held(std::shared_ptr<Counts> c, std::string a) : counts(std::move(c)), address(std::move(a)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::shared_ptr<Counts> counts;
    std::string address;
    ~Held() {
      std::lock_guard lock(counts->mutex);
      --counts->total;
      auto it = counts->by_address.find(address);
      if (it != counts->by_address.end() && --it->second == 0) counts->by_address.erase(it);
    }
  };
  return std::make_shared<Held>(counts_, address);
}

std::uint64_t AddressSlots::open(const std::string& address) const {
  std::lock_guard lock(counts_->mutex);
  auto it = counts_->by_address.find(address);
  return it == counts_->by_address.end() ? 0 : it->second;
}

std::uint64_t AddressSlots::total() const {
  std::lock_guard lock(counts_->mutex);
  return counts_->total;
}

Result<std::unique_ptr<tcp::acceptor>> bind_acceptor(asio::io_context& ioc, const asio::any_io_executor& executor,
                                                    const ListenAddress& address, std::string_view what) {
  error_code ec;
  tcp::endpoint endpoint;
  auto ip = asio::ip::make_address(address.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(ip, address.port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(address.host, std::to_string(address.port), ec);
    if (ec || results.empty())
      return fail(fmt::format("{}: Adresse {} nicht aufloesbar: {}", what, address.host, ec.message()));
    endpoint = results.begin()->endpoint();
  }
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("{} {}:{}: {}", what, address.host, address.port, ec.message()));
  return acceptor;
}

void stop_port(asio::io_context& ioc, const std::optional<Strand>& accept_strand, std::unique_ptr<tcp::acceptor>& acceptor,
               std::vector<std::thread>& threads) {
  if (accept_strand) {
    asio::post(*accept_strand, [&acceptor] {
      error_code ignored;
      if (acceptor) acceptor->close(ignored);
    });
  }
  ioc.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

bool out_of_resources(const error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

asio::awaitable<void> accept_loop(asio::io_context& ioc, tcp::acceptor& acceptor, AddressSlots& slots,
                                  std::chrono::milliseconds pause, OnAccept on_accept) {
  asio::steady_timer rest(acceptor.get_executor());
  for (;;) {
    // A port at its cap leaves the rest of the descriptors to the other ports: newcomers wait
    // in the backlog until one of its connections ends.
    if (slots.total() >= port_connection_cap(descriptor_limit())) {
      rest.expires_after(pause);
      co_await rest.async_wait(tuple_awaitable);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    Strand strand = asio::make_strand(ioc);
    auto [ec, socket] = co_await acceptor.async_accept(strand, tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors: the pending connection stays in the backlog; retrying at once
      // would only spin. Connections that end meanwhile make room. Other errors (a client
      // that left before it was accepted) rest briefly as well, never spin.
      rest.expires_after(out_of_resources(ec) ? pause : std::chrono::milliseconds(1));
      co_await rest.async_wait(tuple_awaitable);
      continue;
    }
    error_code aec;
    auto remote = socket.remote_endpoint(aec);
    if (aec) continue;  // already gone
    std::string address = remote.address().to_string();
    auto slot = slots.take(address);
    if (!slot) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    on_accept(std::move(socket), std::move(address), std::move(strand), std::move(slot));
  }
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

const HttpRoute* find_route(const std::vector<HttpRoute>& routes, std::string_view path) {
  for (const auto& r : routes)
    if (r.path == path) return &r;
  return nullptr;
}

HttpReply dispatch(const std::vector<HttpRoute>& routes, const HttpRequest& request, std::size_t json_depth) {
  const HttpRoute* route = find_route(routes, path_of(request.target));
  if (!route) return HttpReply{404, "text/plain; charset=utf-8", "nicht gefunden\n"};
  if (!json_nesting_within(request.body, json_depth))
    return HttpReply{400, "text/plain; charset=utf-8", "ungueltige Anfrage: JSON zu tief verschachtelt\n"};
  return route->handler(request);
}

std::optional<HttpReply> refusal_of(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == http::error::partial_message || ec == asio::error::broken_pipe)
    return std::nullopt;
  if (ec == http::error::body_limit)
    return HttpReply{413, "text/plain; charset=utf-8", "Anfrage zu gross\n"};
  if (ec == http::error::header_limit)
    return HttpReply{431, "text/plain; charset=utf-8", "Kopfzeilen zu gross\n"};
  if (ec.category() == http::make_error_code(http::error::bad_target).category())
    return HttpReply{400, "text/plain; charset=utf-8", "ungueltige Anfrage\n"};
  return std::nullopt;
}

}  // namespace qx::server::serve
