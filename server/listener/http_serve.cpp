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

namespace {

std::uint64_t reserve_of(std::uint64_t descriptor_limit) { return std::max<std::uint64_t>(descriptor_limit / 4, 16); }

}  // namespace

std::uint64_t connection_budget(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = reserve_of(descriptor_limit);
  return descriptor_limit > reserve ? descriptor_limit - reserve : 1;
}

std::uint64_t connection_ceiling(std::uint64_t descriptor_limit) {
  return connection_budget(descriptor_limit) + std::max<std::uint64_t>(1, reserve_of(descriptor_limit) / 4);
}

std::uint64_t descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX / 2;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

struct ConnectionSlot::Port {
  // Under the budget's lock.
  bool open = true;
  std::map<std::string, std::uint64_t> by_address;
  std::uint64_t total = 0;
};

// The connections of the whole process. Never destroyed: slots may go back during exit.
struct Budget {
  std::mutex mutex;  // guards the counts below, every port's counts and every slot's listing
  std::uint64_t total = 0;
  std::uint64_t waiting_total = 0;
  // Per address, the connections that wait for a request, the longest waiting first.
  std::map<std::string, ConnectionSlot::Waiting> waiting;

  static Budget& of_process() {
    static Budget* budget = new Budget();
    return *budget;
  }

  void list_locked(ConnectionSlot& slot) {
    if (slot.listed_) return;
    auto& list = waiting[slot.address_];
    list.push_back(slot.weak_from_this());
    slot.listed_at_ = std::prev(list.end());
    slot.listed_ = true;
    ++waiting_total;
  }

  void unlist_locked(ConnectionSlot& slot) {
    if (!slot.listed_) return;
    auto it = waiting.find(slot.address_);
    it->second.erase(slot.listed_at_);
    if (it->second.empty()) waiting.erase(it);
    slot.listed_ = false;
    --waiting_total;
  }

  // Closes the longest waiting connection of the address with the most waiting ones; false
  // when none waits. The slots it looked at go to `keep`, released only after the caller's
  // lock (the last copy of one may be among them).
  bool close_one_locked(std::vector<std::shared_ptr<ConnectionSlot>>& keep) {
    std::vector<ConnectionSlot::Waiting*> lists;
    for (auto& [address, list] : waiting) lists.push_back(&list);
    std::stable_sort(lists.begin(), lists.end(), [](const auto* a, const auto* b) { return a->size() > b->size(); });
    for (auto* list : lists) {
      for (auto& entry : *list) {
        auto victim = entry.lock();
        if (!victim) continue;  // on its way out: its release unlists it
        keep.push_back(victim);
        if (!victim->port_->open) continue;
        unlist_locked(*victim);
        // On the connection's strand, where its read runs; a connection that is reading by
        // then, or gone, is left alone.
        asio::post(victim->strand_, [weak = std::weak_ptr<ConnectionSlot>(victim)] {
          if (auto slot = weak.lock(); slot && slot->stream_) slot->stream_->cancel();
        });
        return true;
      }
    }
    return false;
  }
};

std::uint64_t open_connections() {
  auto& budget = Budget::of_process();
  std::lock_guard lock(budget.mutex);
  return budget.total;
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<Port> port, std::string address, asio::any_io_executor strand)
    : port_(std::move(port)), address_(std::move(address)), strand_(std::move(strand)) {}

ConnectionSlot::~ConnectionSlot() {
  auto& budget = Budget::of_process();
  std::lock_guard lock(budget.mutex);
  budget.unlist_locked(*this);
  --budget.total;
  --port_->total;
  auto it = port_->by_address.find(address_);
  if (it != port_->by_address.end() && --it->second == 0) port_->by_address.erase(it);
}

void ConnectionSlot::waiting(beast::tcp_stream* stream) {
  stream_ = stream;
  auto& budget = Budget::of_process();
  std::lock_guard lock(budget.mutex);
  if (stream)
    budget.list_locked(*this);
  else
    budget.unlist_locked(*this);
}

AddressSlots::AddressSlots(std::uint64_t cap) : cap_(cap), port_(std::make_shared<ConnectionSlot::Port>()) {}

AddressSlots::Slot AddressSlots::take(const std::string& address, asio::any_io_executor strand) {
  auto& budget = Budget::of_process();
  {
    std::lock_guard lock(budget.mutex);
    auto& n = port_->by_address[address];
    if (n >= cap_) {
      if (n == 0) port_->by_address.erase(address);
      return nullptr;
    }
    ++n;
    ++port_->total;
    ++budget.total;
  }
  return std::make_shared<ConnectionSlot>(port_, address, std::move(strand));
}

std::uint64_t AddressSlots::open(const std::string& address) const {
  auto& budget = Budget::of_process();
  std::lock_guard lock(budget.mutex);
  auto it = port_->by_address.find(address);
  return it == port_->by_address.end() ? 0 : it->second;
}

std::uint64_t AddressSlots::total() const {
  auto& budget = Budget::of_process();
  std::lock_guard lock(budget.mutex);
  return port_->total;
}

void AddressSlots::close() {
  auto& budget = Budget::of_process();
  std::lock_guard lock(budget.mutex);
  port_->open = false;
}

namespace {

// Whether a newcomer can be let in now: within the budget, or past it with a waiting
// connection to close in exchange, below the ceiling.
bool room_for_newcomer(std::uint64_t limit) {
  auto& budget = Budget::of_process();
  std::lock_guard lock(budget.mutex);
  if (budget.total < connection_budget(limit)) return true;
  return budget.total < connection_ceiling(limit) && budget.waiting_total > 0;
}

// How long accepting rests without room. Room comes back by itself within moments while
// closed connections go and those just let in start to wait for their requests; a rest of
// the full pause then would leave a newcomer queued behind a flood for seconds.
constexpr std::chrono::milliseconds kRecheck{10};

// Past the budget: a waiting connection makes room for the newcomer just let in.
void make_room(std::uint64_t limit) {
  auto& budget = Budget::of_process();
  std::vector<std::shared_ptr<ConnectionSlot>> keep;  // released after the lock
  std::lock_guard lock(budget.mutex);
  if (budget.total > connection_budget(limit)) budget.close_one_locked(keep);
}

}  // namespace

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
               std::vector<std::thread>& threads, AddressSlots& slots) {
  slots.close();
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
    // The budget is the process's, across every port: with no room (nor a waiting connection
    // to make room), newcomers wait in the backlog until a connection ends.
    const std::uint64_t limit = descriptor_limit();
    if (!room_for_newcomer(limit)) {
      rest.expires_after(std::min(pause, kRecheck));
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
    auto slot = slots.take(address, strand);
    if (!slot) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    make_room(limit);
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
