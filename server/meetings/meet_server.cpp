/*
 * Runs a TCP listener whose connections are coroutines on strands: requests under "/api/" go to
 * the MeetApi, and an upgrade on the signalling path turns the connection into a WebSocket for the
 * SignalHub. The hub decides and returns frames; deliver() puts them into the queues of the
 * receiving connections, found by id in `links`, and one writer coroutine per connection sends
 * them. start() wires hub, API and media before the threads run. On teardown the threads stop
 * first, then the media relay ends, then the links go.
 */
#include "meet_server.h"
#include "server/listener/http_serve.h"
#include "server/listener/io_threads.h"
#include "server/listener/text_limits.h"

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

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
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

using serve::tuple_awaitable;
constexpr std::uint64_t kSignalMessageLimit = 1024 * 1024;
constexpr auto kJoinLimit = std::chrono::seconds(10);

using SignalWs = websocket::stream<beast::tcp_stream>;

// What waits for one signalling connection, in bytes.
using Backlog = std::shared_ptr<std::atomic<std::uint64_t>>;

// The writer of one signalling connection: frames in order; a close request ends it.
asio::awaitable<void> write_signal(std::shared_ptr<SignalWs> ws, Receiver<SignalOut> rx, Backlog backlog) {
  // Ends in one of three ways: the queue is drained and its sender gone, a write fails, or a frame
  // asks for the close. A frame leaves the backlog before it is written, so the one in flight no
  // longer counts against the budget.
  while (auto frame = co_await async_recv(rx)) {
    *backlog -= std::min<std::uint64_t>(*backlog, frame->text.size());
    // A frame with an empty text carries nothing but its close request.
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
  // Closing the socket also makes the pending read in serve_signal() fail, which is what starts
  // the cleanup there.
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

}  // namespace

// One signalling connection as the deliverer sees it.
struct Link {
  // The one sender of the connection's queue: erasing the Link lets the writer finish what is
  // queued and end.
  Sender<SignalOut> tx;
  Backlog backlog;
  std::function<void()> drop;  // closes the connection (from any thread)
};

struct MeetServer::Impl {
  explicit Impl(const ListenerLimits& l) : limits(l), slots(l.connections_per_address) {}
  ListenerLimits limits;
  // Bytes that may wait for one connection before deliver() drops it.
  std::uint64_t send_budget = 1024 * 1024;
  // Outlives the io_context: connection frames hold slots until they go (see AddressSlots).
  serve::AddressSlots slots;
  asio::io_context ioc;
  std::shared_ptr<MeetApi> api;
  std::shared_ptr<SignalHub> hub;
  std::shared_ptr<MeetMedia> media;
  std::mutex links_mutex;  // guards links
  // An entry exists from the WebSocket handshake until the reader ends or deliver() drops the
  // connection.
  std::map<ConnId, Link> links;
  ListenAddress address;
  std::optional<serve::Strand> accept_strand;
  std::unique_ptr<tcp::acceptor> acceptor;
  // The port really bound, which differs from the one in `address` when that is 0.
  std::uint16_t bound_port = 0;
  std::vector<std::thread> threads;

  ~Impl() {
    serve::stop_port(ioc, accept_strand, acceptor, threads, slots);
    acceptor.reset();
    // The media thread talks through deliver(): it ends before the links go.
    if (media) {
      // The hub holds a second reference to the relay and may outlive this server when the caller
      // supplied it. It must let go first, or the reset below would not release the relay.
      hub->set_media(nullptr);
      media.reset();
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::string address, serve::AddressSlots::Slot slot);
  asio::awaitable<void> serve_signal(beast::tcp_stream stream, http::request<http::string_body> req,
                                     std::string address);

  // A participant whose backlog passes the budget is dropped: its reader then ends and the
  // others hear it left, while they chat on.
  void deliver(std::vector<SignalOut> frames) {
    // Callers have already left the hub's lock when they come here, so the two mutexes are not
    // nested. Sending only queues the frame, so the lock is not held across network writes.
    std::lock_guard lock(links_mutex);
    for (auto& f : frames) {
      // A frame for a connection that has gone in the meantime is discarded.
      auto it = links.find(f.to);
      if (it == links.end()) continue;
      Link& link = it->second;
      const std::uint64_t size = f.text.size();
      // With a budget of 1048576 and 1000000 bytes waiting, a frame of 48576 bytes still fits
      // exactly; one of 48577 drops the connection.
      if (*link.backlog + size > send_budget) {
        std::fprintf(stderr, "meet: Verbindung %llu liest nicht mit - getrennt\n", static_cast<unsigned long long>(f.to));
        // This only posts the close to the connection's own executor, so nothing comes back into
        // deliver() while the lock is held. Later frames of this batch for the same id find no
        // link and are skipped.
        link.drop();
        links.erase(it);
        continue;
      }
      *link.backlog += size;
      link.tx.send(std::move(f));
    }
  }
};

asio::awaitable<void> MeetServer::Impl::serve_signal(beast::tcp_stream stream, http::request<http::string_body> req,
                                                     std::string address) {
  // Shared by this reader, the writer and the link's drop callback, which end at different times.
  auto ws = std::make_shared<SignalWs>(std::move(stream));
  // The WebSocket layer has its own timeouts, set on the next line; the timer of the TCP stream
  // would cut into them.
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->read_message_max(kSignalMessageLimit);
  auto [aec] = co_await ws->async_accept(req, tuple_awaitable);
  if (aec) co_return;

  // The hub hears of a connection after a successful handshake, so a failed one leaves nothing
  // behind to clean up.
  ConnId id = hub->open(std::move(address));
  auto [tx, rx] = make_queue<SignalOut>();
  auto ex = co_await asio::this_coro::executor;
  auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    std::lock_guard lock(links_mutex);
    // The link has to be in the map before the first frame is read, since the hub's replies are
    // delivered through it by id.
    links.emplace(id, Link{std::move(tx), backlog, [ex, ws] {
                             asio::post(ex, [ws] {
                               error_code ignored;
                               beast::get_lowest_layer(*ws).socket().close(ignored);
                             });
                           }});
  }
  asio::co_spawn(ex, write_signal(ws, std::move(rx), backlog), asio::detached);
  // The join must come in time.
  auto timer = std::make_shared<asio::steady_timer>(ex, kJoinLimit);
  // The handler holds the timer to keep it alive. The timer runs on after a join; join_timeout()
  // does nothing for a connection that has joined or waits.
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
      // "binary" is not JSON, so the hub answers a binary message with its "bad-json" error and
      // the connection stays open.
      deliver(hub->receive(id, "binary"));
      continue;
    }
    deliver(hub->receive(id, beast::buffers_to_string(buffer.data())));
  }
  timer->cancel();
  // The others are told first. deliver() takes links_mutex itself, so the lock below must come
  // after it or this thread would block on itself.
  deliver(hub->closed(id));
  std::lock_guard lock(links_mutex);
  links.erase(id);  // the writer ends once its queue is drained
}


// Serves requests one after another until the connection ends or becomes a WebSocket. The slot
// stays in this coroutine's frame, so a signalling connection counts against its address for its
// whole life.
asio::awaitable<void> MeetServer::Impl::serve(tcp::socket socket, std::string address, serve::AddressSlots::Slot slot) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop because bytes read beyond one request belong to the next.
  beast::flat_buffer buffer;
  for (;;) {
    auto read = co_await serve::read_request(stream, buffer, limits, slot.get());
    if (!read) co_return;
    auto req = std::move(*read);
    // `target` points into the request, so it may be used only until the request is moved away.
    std::string_view target = req.target();
    std::string_view path = serve::path_of(target);

    HttpReply reply;
    bool keep_alive = req.keep_alive();
    if (websocket::is_upgrade(req)) {
      // A refused upgrade ends the connection: the client waits for no further reply.
      keep_alive = false;
    }
    if (websocket::is_upgrade(req) && path == kSignalPath) {
      // The stream and the request move into the WebSocket, so nothing here may touch them
      // afterwards.
      co_await serve_signal(std::move(stream), std::move(req), std::move(address));
      co_return;
    } else if (path.starts_with("/api/")) {
      // The depth is checked before the body reaches the API's handler, whatever the method or
      // path below "/api/".
      if (!json_nesting_within(req.body(), limits.json_depth))
        reply = bad_request("JSON zu tief verschachtelt");
      else
        reply = api->handle(HttpRequest{std::string(req.method_string()), std::string(target), std::move(req.body()), address});
    } else {
      reply = not_found();
    }
    if (reply.delay.count() > 0) {
      // Waits on a timer, which delays this one connection without holding up a thread.
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    auto res = serve::make_response(req, reply, keep_alive);
    if (!co_await serve::write_response(stream, res, limits)) co_return;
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
  // Without a peer the message still carries the key, with a null value.
  nlohmann::json m = {{"t", "speaker"}, {"peer", peer ? nlohmann::json(*peer) : nlohmann::json(nullptr)}};
  deliver(impl_->hub->broadcast(room, m.dump()));
}

Result<std::unique_ptr<MeetServer>> MeetServer::start(const ListenAddress& address, std::shared_ptr<MeetApi> api,
                                                      unsigned threads, std::shared_ptr<SignalHub> hub,
                                                      const ListenerLimits& limits, std::uint64_t send_budget) {
  auto impl = std::make_unique<Impl>(limits);
  impl->send_budget = send_budget;
  impl->api = api ? std::move(api) : std::make_shared<MeetApi>();
  impl->hub = hub ? std::move(hub) : std::make_shared<SignalHub>();
  // Rooms created through the API can be joined; the hub keeps only a weak look at the API.
  std::weak_ptr<MeetApi> weak_api = impl->api;
  // The hub calls this while it holds its lock, during a join to a room it does not have open and
  // that was not configured. Once the API is gone the room counts as not found.
  impl->hub->set_room_source([weak_api](const std::string& id) -> std::optional<RoomConfig> {
    auto api = weak_api.lock();
    if (!api) return std::nullopt;
    auto room = api->find_room(id);
    if (!room) return std::nullopt;
    return RoomConfig{room->id, room->titel, room->passwort};
  });
  impl->address = address;
  // Wrong passwords count alike over the participants route and the joins; a created room
  // someone entered no longer expires.
  impl->hub->set_guess_throttle(impl->api->guesses());
  impl->hub->set_join_observer([weak_api](const std::string& id) {
    if (auto api = weak_api.lock()) api->mark_joined(id);
  });
  // A room everyone left leaves the list after a grace period.
  impl->hub->set_empty_observer([weak_api](const std::string& id) {
    if (auto api = weak_api.lock()) api->room_emptied(id);
  });
  impl->hub->set_end_observer([weak_api](const std::string& id) {
    if (auto api = weak_api.lock()) api->end_room(id);
  });

  impl->accept_strand.emplace(asio::make_strand(impl->ioc));
  auto acceptor = serve::bind_acceptor(impl->ioc, *impl->accept_strand, address, "Meeting-Port");
  // Returning here destroys the Impl before any thread or media was started.
  if (!acceptor) return tl::unexpected(acceptor.error());
  impl->acceptor = std::move(*acceptor);
  // Read back from the socket before the media start, so that UDP gets the same port number even
  // when port 0 was asked for.
  impl->bound_port = impl->acceptor->local_endpoint().port();

  // Media on the same address, over UDP; without it the server still signals.
  {
    auto* raw_impl = impl.get();
    // The sink runs with a plain pointer: the Impl owns the relay and ends it before its links go.
    // hub->to() yields no frame for a connection that is no longer joined.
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
  auto* raw = impl.get();
  asio::co_spawn(*impl->accept_strand,
                 serve::accept_loop(impl->ioc, *impl->acceptor, impl->slots, limits.accept_pause,
                                    [raw](tcp::socket socket, std::string addr, serve::Strand strand,
                                          serve::AddressSlots::Slot slot) {
                                      asio::co_spawn(strand, raw->serve(std::move(socket), std::move(addr), std::move(slot)),
                                                     asio::detached);
                                    }),
                 asio::detached);
  // Comes last, so that no connection is served before the hub's hooks and the media are in place.
  // A count of 0 still gives one thread.
  start_io_threads(impl->ioc, threads == 0 ? 1 : threads, "meet", impl->threads);
  return std::unique_ptr<MeetServer>(new MeetServer(std::move(impl)));
}

}  // namespace qx::server
