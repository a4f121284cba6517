// The direct path's channel, the driver of its DirectPath over the socket, and the set-up
// both session sides run.
#include "core/p2p.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/config.h"
#include "core/p2p_async.h"
#include "core/runtime.h"

namespace qx {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// HKDF info of the path key: 17 bytes, used by the direct path alone.
constexpr std::string_view PATH_KEY_LABEL = "qx-direct-path-v1";
// Both ends derive the path key from this exact label, so a changed label gives a different key.
// The assert catches an edit that alters its length, though not one that keeps 17 bytes.
static_assert(PATH_KEY_LABEL.size() == 17);

// Socket buffers of the path: a 4 MiB burst of 1,238-byte datagrams.
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

}  // namespace

// The last answer starts at the creation time, so its age counts from here and not from the
// clock's zero point before a peer has replied.
DirectChannel::DirectChannel() : last_answer(Clock::now()), epoch(Clock::now()) {}
DirectChannel::~DirectChannel() = default;

// Both roles run this with the same session key and end up with the same path key; only the order
// of the sender ids differs. Each failure returns its error text before a channel exists, so a
// returned handle has a socket, a cipher and a stop flag.
Result<DirectChannelHandle> open_p2p_channel(const Key32& session_key, PathRole role,
                                             std::shared_ptr<std::atomic<bool>> stop, DirectTimings timings) {
  // The mere presence of the variable switches the path off, even with an empty value.
  if (std::getenv("QX_NOP2P")) return fail("per QX_NOP2P abgeschaltet");
  auto socket = open_udp_socket(runtime().get_executor());
  if (!socket) return fail(socket.error());
  {
    // Room for a whole burst of fragments (a key frame is sent back to back): the system's
    // default buffers hold fewer than a hundred of them. Best effort; the system caps it.
    boost::system::error_code ignored;
    (*socket)->socket.set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER_BYTES), ignored);
    (*socket)->socket.set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER_BYTES), ignored);
  }

  auto okm = hkdf_sha256(session_key, {},
                         std::span(reinterpret_cast<const std::uint8_t*>(PATH_KEY_LABEL.data()), PATH_KEY_LABEL.size()),
                         KEY_LEN);
  if (!okm) return fail(okm.error());
  Key32 path_key{};
  std::copy(okm->begin(), okm->end(), path_key.begin());
  // The derived bytes exist twice after the copy, so this buffer is cleared as soon as path_key
  // holds them.
  wipe(*okm);
  const bool host = role == PathRole::Host;
  // The host passes its own id first and the viewer's second, the viewer the reverse, so one
  // side's first id is the other side's second.
  auto cipher = UdpFrameCipher::create(path_key, host ? HOST_SENDER_ID : VIEWER_SENDER_ID,
                                       host ? VIEWER_SENDER_ID : HOST_SENDER_ID);
  // Clearing comes before the result check so that the error return leaves no key behind in
  // path_key either.
  wipe(path_key);
  if (!cipher) return fail(cipher.error());

  auto channel = std::make_shared<DirectChannel>();
  channel->socket = std::move(*socket);
  channel->cipher = std::move(*cipher);
  // A caller without a stop flag gets a private one that starts false, which lets the driver read
  // the flag without a null check.
  channel->stop = stop ? std::move(stop) : std::make_shared<std::atomic<bool>>(false);
  channel->timings = timings;
  return channel;
}

// Gives 0 both when there is no socket and when its endpoint can't be read, so 0 means "no port".
std::uint16_t local_port(const DirectChannel& channel) {
  if (!channel.socket) return 0;
  boost::system::error_code ec;
  auto ep = channel.socket->socket.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Replaces the whole candidate list, also with an empty one. Texts that don't parse or name port 0
// are dropped silently; the log shows what remained. The driver picks the new list up at its next
// path timeout, not at once.
void set_remote_candidates(DirectChannel& channel, const std::vector<std::string>& texts) {
  std::vector<SocketAddr> accepted;
  for (const auto& text : texts) {
    auto addr = parse_socket_addr(text);
    if (addr && addr->port != 0) accepted.push_back(*addr);
  }
  append_capture_log("p2p Kandidaten der Gegenstelle: " + socket_addr_list_text(accepted));
  channel.candidates.set(std::move(accepted));
}

void send_direct_packet(DirectChannel& channel, const SocketAddr& target, ProbeKind kind, std::uint64_t value) {
  const auto packet = encode_probe(kind, value);
  const Bytes sealed = seal_frame(*channel.cipher, packet);
  (void)send_datagram(*channel.socket, target, sealed);
}

// True means that every fragment was handed to the socket, not that the message arrived. False can
// also come midway, after earlier fragments have already left.
bool send_direct_message(DirectChannel& channel, std::span<const std::uint8_t> message) {
  const auto peer = channel.peer.get();
  if (!peer || !channel.up.load()) return false;
  const std::uint64_t count = fragment_count(message.size());
  // The receiver takes at most 4096 pieces per message: a longer one could never arrive.
  if (count > MAX_FRAGMENTS) return false;
  // The atomic increment gives concurrent senders different ids, and all fragments of one message
  // share one. It comes after the checks, so a refused message uses up no id.
  const std::uint32_t id = channel.next_message_id.fetch_add(1);
  for (std::uint64_t i = 0; i < count; ++i) {
    const Bytes fragment =
        encode_fragment(id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count), message);
    const Bytes sealed = seal_frame(*channel.cipher, fragment);
    if (!send_datagram(*channel.socket, *peer, sealed)) return false;
  }
  return true;
}

namespace {

// Longest single wait of the driver: how soon it sees `stop`.
constexpr auto STOP_CHECK = std::chrono::milliseconds(100);

// Sends what the path queued and acts on its events, then mirrors its state into the
// channel for the send task (peer before up, so a sender that sees up finds the peer).
void flush(DirectChannel& ch, DirectPath& path, const PathChange& on_path_change, const MessageHandler& handler,
           const LossAction& on_loss) {
  while (auto t = path.poll_transmit()) (void)send_datagram(*ch.socket, t->to, t->datagram);
  // The shared peer is written only when it differs from the path's own.
  if (path.peer() != ch.peer.get()) ch.peer.set(path.peer());
  ch.up.store(path.up());
  ch.rtt_ms.store(path.rtt_ms());
  ch.last_answer.set(path.last_answer());
  // Events come after the mirroring, so a callback that sends on the channel already meets the new
  // peer and up state.
  while (auto e = path.poll_event()) {
    switch (e->kind) {
      case PathEvent::Kind::Up:
        if (on_path_change) on_path_change(true, e->rtt_ms);
        break;
      case PathEvent::Kind::Down:
        if (on_path_change) on_path_change(false, 0);
        break;
      case PathEvent::Kind::Message:
        if (handler) handler(std::move(e->message));
        break;
      case PathEvent::Kind::Loss:
        if (on_loss) on_loss();
        break;
      case PathEvent::Kind::Log:
        append_capture_log(e->text);
        break;
    }
  }
}

}  // namespace

// Alternates between the path's timers and the socket until stop is set or the task is cancelled.
// The path itself does no I/O here: timeouts and datagrams go in, and flush carries out what it
// queued. The handle taken by value keeps the channel alive across each wait.
asio::awaitable<void> direct_path_driver(DirectChannelHandle channel, PathChange on_path_change,
                                         MessageHandler handler, LossAction on_loss) {
  DirectChannel& ch = *channel;
  DirectPath path(*ch.cipher, ch.timings, ch.epoch);
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    if (ch.stop->load()) co_return;
    auto now = Clock::now();
    if (now >= path.next_timeout()) {
      path.set_candidates(ch.candidates.get());
      path.on_timeout(now);
      flush(ch, path, on_path_change, handler, on_loss);
      // The callbacks run by flush may have taken time or raised stop, so both the flag and the
      // clock are read again.
      if (ch.stop->load()) co_return;
      now = Clock::now();
    }
    // With the next timeout 250 ms away the driver waits 100, 100 and 50 ms, checking stop in
    // between. An overdue timeout gives a negative difference, which becomes a zero wait.
    const auto wait = std::clamp<Clock::duration>(path.next_timeout() - now, Clock::duration::zero(), STOP_CHECK);
    Received got = co_await receive_for(*ch.socket, buffer, wait);
    if (got.timed_out) continue;
    if (got.error) {
      if (got.error == asio::error::operation_aborted) co_return;  // the task was cancelled
      // Other receive errors don't end the path; the loop goes on with the stop check and the
      // timers.
      continue;
    }
    path.on_datagram(std::span(buffer.data(), got.size), got.from, Clock::now());
    flush(ch, path, on_path_change, handler, on_loss);
  }
}

// Returns without waiting for the driver, whose end nobody is told about; it is ended through the
// channel's stop flag.
void spawn_direct_path_tasks(const DirectChannelHandle& channel, PathChange on_path_change, MessageHandler handler,
                             LossAction on_loss) {
  auto executor = channel->socket->socket.get_executor();
  asio::co_spawn(asio::make_strand(executor),
                 direct_path_driver(channel, std::move(on_path_change), std::move(handler), std::move(on_loss)),
                 asio::detached);
}

// ---------------------------------------------------------------------------------------------
// Set-up

namespace {

// Discovery uses the path's own socket, since the address a STUN server sees belongs to that
// socket. It has to finish before the driver starts, or both would read from the same socket and
// could take each other's datagrams.
asio::awaitable<std::vector<std::string>> discover_and_log(DirectChannel& channel) {
  auto candidates = co_await stun_discover(*channel.socket);
  append_capture_log("p2p eigene Kandidaten: " + candidate_list_text(candidates));
  co_return candidates;
}

}  // namespace

asio::awaitable<void> viewer_p2p_task(DirectChannelHandle channel, SharedHandle shared, MessageHandler handler,
                                      LossAction on_loss) {
  auto candidates = co_await discover_and_log(*channel);
  post_session_msg(*shared, msg::P2pCandidates{0, std::move(candidates)});
  spawn_direct_path_tasks(channel, viewer_path_change(shared), std::move(handler), std::move(on_loss));
}

// Same order as on the viewer's side, but the candidates go out encoded through the session queue.
// The host ignores messages arriving on the direct path and takes no action on loss.
asio::awaitable<void> host_p2p_task(DirectChannelHandle channel, Sender<Bytes> session_queue, SharedHandle shared) {
  auto candidates = co_await discover_and_log(*channel);
  session_queue.send(encode_session_msg(msg::P2pCandidates{0, std::move(candidates)}));
  spawn_direct_path_tasks(channel, host_path_change(shared), [](Bytes) {}, {});
}

PathChange viewer_path_change(SharedHandle shared) {
  return [shared](bool up, std::uint32_t) { shared->direct_path.store(up); };
}

// Up with 12 ms shows "Verbunden - direkter Weg (12 ms)"; on down the time is ignored and the line
// names the relay.
PathChange host_path_change(SharedHandle shared) {
  return [shared](bool up, std::uint32_t rtt_ms) {
    shared->direct_path.store(up);
    shared->session_line.set(up ? fmt::format("Verbunden - direkter Weg ({} ms)", rtt_ms)
                                : std::string("Verbunden - ueber Relay"));
  };
}

// Bytes are counted before decoding, so unreadable messages count too. Only H264Frame messages go
// further; other kinds are dropped here.
MessageHandler viewer_message_handler(SharedHandle shared, std::function<void(msg::H264Frame)> to_decoder) {
  return [shared, to_decoder = std::move(to_decoder)](Bytes message) {
    shared->bytes_received.fetch_add(message.size());
    auto decoded = decode_session_msg(message);
    if (!decoded) return;
    if (auto* frame = std::get_if<msg::H264Frame>(&*decoded)) {
      shared->udp_frames.fetch_add(1);
      if (to_decoder) to_decoder(std::move(*frame));
    }
  };
}

// The exchange returns the old value, so of three losses in a row only the first posts a request.
// The next one goes out only after the shared flag has been cleared again, which this action never
// does itself.
LossAction key_frame_request_action(SharedHandle shared, std::shared_ptr<std::atomic<bool>> awaiting_key_frame) {
  return [shared, awaiting_key_frame] {
    if (!awaiting_key_frame->exchange(true)) post_session_msg(*shared, msg::KeyFrameRequest{});
  };
}

}  // namespace qx
