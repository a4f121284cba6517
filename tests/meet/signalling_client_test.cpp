/*
 * Exercises the client side of meeting signalling, first the pure address helpers, then live
 * connections on loopback. A connection is started with start_signalling and watched in two ways:
 * collect drains its event queue, and zustand_snapshot reads the state it keeps beside that queue.
 * Commands go in through the handle, and releasing the handle says goodbye and ends the
 * connection's thread. The peer is either a real meeting server inside the test process or a
 * silent socket that leaves the client waiting. The last tests count threads by name across the
 * whole process, so an earlier test that left a handle alive would upset them.
 */
#include "meet/signalling_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/owned_thread.h"

#include "server/meetings/meet_server.h"

namespace qx::meet {
namespace {

using namespace std::chrono_literals;

TEST(SignallingClient, WebSocketUrlFromTheServerBase) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://meet.example/", "wss://meet.example/ws"},
      {"http://meet.example:8080", "ws://meet.example:8080/ws"},
      {"meet.example:9000", "wss://meet.example:9000/ws"},
      {"https://meet.example/raum//", "wss://meet.example/raum/ws"},
      {"HTTP://meet.example", "wss://HTTP://meet.example/ws"},
      {"", "wss:///ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_url(c.base), c.url) << c.base;
}

// With no port the scheme decides: 80 for ws, 443 for wss. An empty or out-of-range port (70000 is
// above 65535) gives 443 under either scheme. A port that is not a number, as in "h:8a", stays
// part of the host, and the scheme's default applies. A missing path becomes "/".
TEST(SignallingClient, HostAndPortFromTheUrl) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"ws://h/ws", false, "h", 80, "/ws"},
      {"wss://h/ws", true, "h", 443, "/ws"},
      {"wss://h:8443/ws", true, "h", 8443, "/ws"},
      {"ws://h:/ws", false, "h", 443, "/ws"},
      {"ws://h:70000/ws", false, "h", 443, "/ws"},
      {"wss://h:70000/ws", true, "h", 443, "/ws"},
      {"ws://h:8a/ws", false, "h:8a", 80, "/ws"},
      {"ws://h", false, "h", 80, "/"},
  };
  for (const auto& c : cases) {
    auto t = split_signal_url(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->secure, c.secure) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
  // Only ws and wss are expected here; the http form has to go through signal_url first.
  auto bad = split_signal_url("http://h/ws");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Adresse ohne Schema: http://h/ws");
}

TEST(SignallingClient, PublicIpv4AddressesAreTriedFirst) {
  EXPECT_EQ(order_signal_addresses({"2001:db8::1", "192.168.1.2", "198.51.100.7"}),
            (std::vector<std::string>{"198.51.100.7", "2001:db8::1", "192.168.1.2"}));
  EXPECT_EQ(order_signal_addresses({"10.0.0.1", "172.20.0.1", "127.0.0.1", "172.32.0.1"}),
            (std::vector<std::string>{"172.32.0.1", "10.0.0.1", "172.20.0.1", "127.0.0.1"}));
}

// Polls the events until `done` says enough, at most 10 s.
std::vector<MeetEvent> collect(SignalHandle& h, const std::function<bool(const std::vector<MeetEvent>&)>& done) {
  // Draining removes events from the handle, so a later collect on the same handle sees only newer
  // ones. Whatever arrived in the same batch as the awaited event is in this result and nowhere
  // else. On a timeout the events so far are returned, so callers must still check for the one
  // they wanted.
  std::vector<MeetEvent> all;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& e : drain_meet_events(h.events)) all.push_back(std::move(e));
    // The predicate gets everything gathered so far, not just the newest batch, so it can count
    // events that arrive in pieces.
    if (done(all)) break;
    std::this_thread::sleep_for(10ms);
  }
  return all;
}

template <class T>
bool has(const std::vector<MeetEvent>& events) {
  for (const auto& e : events)
    if (std::holds_alternative<T>(e)) return true;
  return false;
}
// The pointer refers into the given vector and dangles once that vector is reassigned or
// destroyed. Tests that need a value after the next collect copy it out first.
template <class T>
const T* first(const std::vector<MeetEvent>& events) {
  for (const auto& e : events)
    if (auto* p = std::get_if<T>(&e)) return p;
  return nullptr;
}

// Returns a loopback port that refuses connections at once: the kernel picks a free one because
// sin_port stays 0, getsockname reads it back, and the socket never listens.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nobody listens there now
  return ntohs(a.sin_port);
}

TEST(SignallingClient, EveryAddressRefusingEndsAfterTwoSweeps) {
  auto port = closed_port();
  auto start = std::chrono::steady_clock::now();
  auto h = start_signalling(fmt::format("http://127.0.0.1:{}", port), "1", "", "A", "");
  ASSERT_TRUE(h);
  auto events = collect(*h, [](auto& ev) { return has<ev::Getrennt>(ev); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Both sweeps fail, yet one event is all that comes out: single failed attempts are not reported
  // as events.
  ASSERT_EQ(events.size(), 1u);
  auto* g = first<ev::Getrennt>(events);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->text, fmt::format("keine Verbindung zu 127.0.0.1 (127.0.0.1:{} : Connection refused)", port));
  EXPECT_GE(elapsed, 600ms);  // the pause between the sweeps
  auto z = zustand_snapshot(h->zustand);
  EXPECT_FALSE(z.verbunden);
  EXPECT_EQ(z.letzter_fehler, g->text);
}

// An empty base still yields a handle, since the failure comes later as an event. The text is only
// checked for not being empty, because its wording depends on the system's resolver.
TEST(SignallingClient, EmptyBaseFailsInResolution) {
  auto h = start_signalling("", "1", "", "A", "");
  ASSERT_TRUE(h);
  auto events = collect(*h, [](auto& ev) { return has<ev::Getrennt>(ev); });
  auto* g = first<ev::Getrennt>(events);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->text.empty());
  EXPECT_FALSE(zustand_snapshot(h->zustand).verbunden);
}

// A real server on a port the kernel picks, with one room "100" and its password "geheim". Tests
// must take the address from url(). The check is an EXPECT because gtest's ASSERT macros return
// from the function and cannot be used in a constructor.
struct LocalServer {
  LocalServer() {
    auto hub = std::make_shared<server::SignalHub>();
    hub->add_room({"100", "Runde", "geheim"});
    auto s = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  std::unique_ptr<server::MeetServer> server;
};

// The TCP connection succeeds here and only the WebSocket upgrade on the wrong path "/anderswo/ws"
// fails. The client must report that in the same form as an address it could not reach.
TEST(SignallingClient, HandshakeRefusedCountsAsAFailedAddress) {
  LocalServer local;
  auto h = start_signalling(local.server->url() + "/anderswo", "100", "geheim", "A", "");
  ASSERT_TRUE(h);
  auto events = collect(*h, [](auto& ev) { return has<ev::Getrennt>(ev); });
  auto* g = first<ev::Getrennt>(events);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->text.starts_with("keine Verbindung zu 127.0.0.1 (127.0.0.1:")) << g->text;
}

TEST(SignallingClient, TwoClientsMeetChatAndLeave) {
  LocalServer local;
  auto a = start_signalling(local.server->url(), "100", "geheim", "Anna", "");
  ASSERT_TRUE(a);
  auto ea = collect(*a, [](auto& ev) { return has<ev::Willkommen>(ev); });
  ASSERT_TRUE(first<ev::Willkommen>(ea));
  // Copied by value, because ea is overwritten below. The first participant in the room is also
  // its host, so both ids are equal.
  auto me = first<ev::Willkommen>(ea)->ich;
  EXPECT_EQ(first<ev::Willkommen>(ea)->gastgeber, me);
  EXPECT_TRUE(zustand_snapshot(a->zustand).verbunden);

  auto b = start_signalling(local.server->url() + "/", "100", "geheim", "Ben", "");
  ASSERT_TRUE(b);
  auto eb = collect(*b, [](auto& ev) { return has<ev::Willkommen>(ev); });
  ASSERT_TRUE(first<ev::Willkommen>(eb));
  auto zb = zustand_snapshot(b->zustand);
  // The list of people leaves out the participant itself: two are in the room, and Ben sees one.
  ASSERT_EQ(zb.leute.size(), 1u);
  EXPECT_EQ(zb.leute[0].name, "Anna");
  EXPECT_EQ(zb.gastgeber, me);
  auto ben = zb.ich;

  ea = collect(*a, [](auto& ev) { return has<ev::Dazu>(ev); });
  ASSERT_TRUE(first<ev::Dazu>(ea));
  EXPECT_EQ(first<ev::Dazu>(ea)->teilnehmer.name, "Ben");

  send_chat(b->commands, "Hallo Anna");
  send_remote(b->commands, true, "123 456 789");
  // The chat was sent before the remote control message, so waiting for the later one means the
  // chat is already in ea. The spaces in "123 456 789" are gone when the id arrives.
  ea = collect(*a, [](auto& ev) { return has<ev::Fernsteuerung>(ev); });
  ASSERT_TRUE(first<ev::Chat>(ea));
  EXPECT_EQ(*first<ev::Chat>(ea), (ev::Chat{ben, "Hallo Anna", false}));
  EXPECT_EQ(first<ev::Fernsteuerung>(ea)->qxid, "123456789");

  // The server's test hooks reach every participant.
  local.server->send_cursor("100", ben, 0.5, 0.25);
  local.server->send_speaker("100", ben);
  // The cursor is sent first, so the speaker event marks the end of both. 0.5 and 0.25 have exact
  // float values, which is why the cursor can be compared with ==.
  ea = collect(*a, [](auto& ev) { return has<ev::Sprecher>(ev); });
  ASSERT_TRUE(first<ev::Zeiger>(ea));
  EXPECT_EQ(*first<ev::Zeiger>(ea), (ev::Zeiger{ben, 0.5f, 0.25f}));
  EXPECT_EQ(first<ev::Sprecher>(ea)->id, ben);

  // Releasing the handle sends "leave": the other side sees the participant go.
  b = tl::unexpected<std::string>("weg");
  ea = collect(*a, [](auto& ev) { return has<ev::Weg>(ev); });
  ASSERT_TRUE(first<ev::Weg>(ea));
  EXPECT_EQ(first<ev::Weg>(ea)->id, ben);
  EXPECT_TRUE(zustand_snapshot(a->zustand).leute.empty());
}

// A refusal is no connection error: the reason comes in its own event, then the connection ends
// with an empty text, and letzter_fehler stays empty too.
TEST(SignallingClient, DeniedEndsTheConnectionNormally) {
  LocalServer local;
  auto h = start_signalling(local.server->url(), "100", "falsch", "A", "");
  ASSERT_TRUE(h);
  auto events = collect(*h, [](auto& ev) { return has<ev::Getrennt>(ev); });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(debug_meet_event(events[0]), "Abgewiesen(\"Falsches Meeting-Passwort\")");
  EXPECT_EQ(debug_meet_event(events[1]), "Getrennt(\"\")");
  auto z = zustand_snapshot(h->zustand);
  EXPECT_FALSE(z.verbunden);
  EXPECT_EQ(z.letzter_fehler, "");
}

TEST(SignallingClient, CommandsQueuedWhileConnectingAreSentInOrder) {
  LocalServer local;
  auto a = start_signalling(local.server->url(), "100", "geheim", "A", "");
  ASSERT_TRUE(a);
  ASSERT_TRUE(first<ev::Willkommen>(collect(*a, [](auto& ev) { return has<ev::Willkommen>(ev); })));
  auto b = start_signalling(local.server->url(), "100", "geheim", "B", "");
  ASSERT_TRUE(b);
  // Nothing waits for B's welcome here, so commands may be queued before the connection stands.
  // They must neither be lost nor change places.
  for (int i = 0; i < 20; ++i) send_chat(b->commands, std::to_string(i));
  // An offer the server cannot read: an error the client records.
  send_raw(b->commands, nlohmann::json{{"t", "offer"}, {"sdp", "v=0"}});
  auto eb = collect(*b, [](auto& ev) { return has<ev::Fehler>(ev); });
  ASSERT_TRUE(first<ev::Fehler>(eb));
  EXPECT_EQ(first<ev::Fehler>(eb)->code, "media");
  EXPECT_TRUE(zustand_snapshot(b->zustand).letzter_fehler.starts_with("media: "));
  // The chats may come in over several drains, so the predicate counts them instead of stopping at
  // the first.
  auto ea = collect(*a, [](auto& ev) {
    int n = 0;
    for (auto& e : ev) n += std::holds_alternative<ev::Chat>(e);
    return n == 20;
  });
  std::vector<std::string> texts;
  for (auto& e : ea)
    if (auto* c = std::get_if<ev::Chat>(&e)) texts.push_back(c->text);
  ASSERT_EQ(texts.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[i], std::to_string(i));
}

TEST(SignallingClient, OversizedFrameFromAClientEndsOnlyThatConnection) {
  LocalServer local;
  auto a = start_signalling(local.server->url(), "100", "geheim", "A", "");
  ASSERT_TRUE(a);
  ASSERT_TRUE(first<ev::Willkommen>(collect(*a, [](auto& ev) { return has<ev::Willkommen>(ev); })));
  auto b = start_signalling(local.server->url(), "100", "geheim", "B", "");
  ASSERT_TRUE(b);
  ASSERT_TRUE(first<ev::Willkommen>(collect(*b, [](auto& ev) { return has<ev::Willkommen>(ev); })));
  // 2 MiB in a single chat, more than the server takes in one frame. B loses its connection, while
  // A stays and sees B go.
  send_chat(b->commands, std::string(2 * 1024 * 1024, 'x'));
  auto eb = collect(*b, [](auto& ev) { return has<ev::Getrennt>(ev); });
  ASSERT_TRUE(first<ev::Getrennt>(eb));
  auto ea = collect(*a, [](auto& ev) { return has<ev::Weg>(ev); });
  EXPECT_TRUE(first<ev::Weg>(ea));
  EXPECT_EQ(local.server->signal().participants("100").size(), 1u);
}

// Threads of this process named "meetsig" (the connection's thread and the name lookup's,
// which takes its name).
int signalling_threads() {
  int n = 0;
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty loop instead of an
  // exception. A thread that ends between the listing and the read leaves the name empty and is
  // not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "meetsig";
  }
  return n;
}

// A loopback listener whose connections the kernel accepts but nobody reads: the WebSocket
// handshake never gets an answer. With `upgrade` one connection is accepted, upgraded, then
// left unread: the close frame never gets an answer.
class SilentServer {
 public:
  explicit SilentServer(bool upgrade) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, when the socket is already listening and the port is known; the thread uses
    // listener_ from its first line.
    if (upgrade) answerer_ = std::thread([this] { answer_once(); });
  }
  ~SilentServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a waiting accept
    // The thread writes peer_, so it must be joined before peer_ is read and closed.
    if (answerer_.joinable()) answerer_.join();
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::uint16_t port = 0;

 private:
  void answer_once() {
    peer_ = ::accept(listener_, nullptr, nullptr);
    if (peer_ < 0) return;
    std::string request;
    char buf[1024];
    // The request may arrive in pieces, so reading goes on until the blank line that ends the HTTP
    // header.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = request.find(field);
    if (at == std::string::npos) return;
    at += field.size();
    // The WebSocket standard (RFC 6455) wants the client's key joined with this fixed text, hashed
    // with SHA-1 and sent back in Base64; a client that checks the answer rejects anything else.
    std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The 20 bytes of the digest become 28 Base64 characters and a closing zero, well within 64.
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    std::string response = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        reinterpret_cast<const char*>(accept));
    ::send(peer_, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int peer_ = -1;
  std::thread answerer_;
};

// Polls `done` for up to 10 s.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last pause, so a condition met during it still counts.
  return done();
}

// Runs `step` on a helper thread; true when it came back within `limit` (far below the
// connection's own time limits). Waits for it either way.
bool done_within(std::chrono::seconds limit, const std::function<void()>& step) {
  // launch::async forces a thread of its own; a deferred task would not start until get() and
  // wait_for could not time it.
  auto done = std::async(std::launch::async, step);
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  // Also rethrows an exception thrown by the step, so it does not vanish on the helper thread.
  done.get();
  return in_time;
}

TEST(SignallingClient, ReleasedHandleLeavesNoThreadBehind) {
  struct Case {
    const char* what;
    bool upgrade;  // false: the handshake hangs; true: the close frame is never answered
    bool connected;
  };
  const Case cases[] = {
      {"handshake never answered", false, false},
      {"close frame never answered", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilentServer server(c.upgrade);
    auto started = start_signalling(server.url(), "1", "", "A", "");
    ASSERT_TRUE(started) << started.error();
    // The optional lets the test destroy the handle at a chosen moment with reset().
    std::optional<SignalHandle> h(std::move(*started));
    ASSERT_TRUE(wait_for([&] { return signalling_threads() > 0; }));  // it has named itself
    if (c.connected) {
      // Without this wait the release could come during the handshake and would test the first
      // case again.
      ASSERT_TRUE(wait_for([&] { return zustand_verbunden(h->zustand); }));
    }
    EXPECT_TRUE(done_within(5s, [&] { h.reset(); }));
    // Checked right after the release with no waiting: the handle's destructor must have joined
    // its threads by then.
    EXPECT_EQ(signalling_threads(), 0);
  }
}

// Here joining moves from the handle to the reaper, so the caller need not wait for the hanging
// handshake. The thread count is checked only after reaper.release(), since the thread may still
// be running before that.
TEST(SignallingClient, HandleReleasedToAReaperReturnsAndTheReaperJoins) {
  SilentServer server(false);
  auto started = start_signalling(server.url(), "1", "", "A", "");
  ASSERT_TRUE(started) << started.error();
  std::optional<SignalHandle> h(std::move(*started));
  ASSERT_TRUE(wait_for([&] { return signalling_threads() > 0; }));
  ThreadReaper reaper;
  EXPECT_TRUE(done_within(5s, [&] { drop_signal_handle(*h, reaper); }));
  EXPECT_TRUE(done_within(5s, [&] { reaper.release(); }));
  EXPECT_EQ(signalling_threads(), 0);
}

TEST(SignallingClient, ReleaseAfterTheWelcomeStillSaysLeaveAndEndsTheThread) {
  LocalServer local;
  auto a = start_signalling(local.server->url(), "100", "geheim", "A", "");
  ASSERT_TRUE(a);
  ASSERT_TRUE(first<ev::Willkommen>(collect(*a, [](auto& ev) { return has<ev::Willkommen>(ev); })));
  // A's connection lives on through this test, so the count is compared with this baseline and not
  // with zero.
  const int only_a = signalling_threads();
  auto started = start_signalling(local.server->url(), "100", "geheim", "B", "");
  ASSERT_TRUE(started);
  std::optional<SignalHandle> b(std::move(*started));
  ASSERT_TRUE(first<ev::Willkommen>(collect(*b, [](auto& ev) { return has<ev::Willkommen>(ev); })));
  // Read before the release, because the handle and its state are gone afterwards.
  const auto ben = zustand_snapshot(b->zustand).ich;
  EXPECT_GT(signalling_threads(), only_a);
  EXPECT_TRUE(done_within(5s, [&] { b.reset(); }));
  EXPECT_EQ(signalling_threads(), only_a);
  auto ea = collect(*a, [](auto& ev) { return has<ev::Weg>(ev); });
  ASSERT_TRUE(first<ev::Weg>(ea));
  EXPECT_EQ(first<ev::Weg>(ea)->id, ben);
}

}  // namespace
}  // namespace qx::meet
