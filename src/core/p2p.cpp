// The direct path's channel, its two tasks and the set-up both session sides run.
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
static_assert(PATH_KEY_LABEL.size() == 17);

// Socket buffers of the path: a 4 MiB burst of 1,238-byte datagrams.
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

std::uint64_t millis_since(Clock::time_point epoch) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Sleeps `total`, looking at `stop` at least every 100 ms; false when stop was raised or the
// task was cancelled.
asio::awaitable<bool> sleep_unless_stopped(const std::atomic<bool>& stop, Clock::duration total) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = Clock::now() + total;
  while (!stop.load()) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) co_return true;
    timer.expires_after(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return false;
}

}  // namespace

DirectChannel::DirectChannel() : last_answer(Clock::now()), epoch(Clock::now()) {}
DirectChannel::~DirectChannel() = default;

Result<DirectChannelHandle> open_p2p_channel(const Key32& session_key, PathRole role,
                                             std::shared_ptr<std::atomic<bool>> stop, DirectTimings timings) {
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
  wipe(*okm);
  const bool host = role == PathRole::Host;
  auto cipher = UdpFrameCipher::create(path_key, host ? HOST_SENDER_ID : VIEWER_SENDER_ID,
                                       host ? VIEWER_SENDER_ID : HOST_SENDER_ID);
  wipe(path_key);
  if (!cipher) return fail(cipher.error());

  auto channel = std::make_shared<DirectChannel>();
  channel->socket = std::move(*socket);
  channel->cipher = std::move(*cipher);
  channel->stop = stop ? std::move(stop) : std::make_shared<std::atomic<bool>>(false);
  channel->timings = timings;
  return channel;
}

std::uint16_t local_port(const DirectChannel& channel) {
  if (!channel.socket) return 0;
  boost::system::error_code ec;
  auto ep = channel.socket->socket.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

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

bool send_direct_message(DirectChannel& channel, std::span<const std::uint8_t> message) {
  const auto peer = channel.peer.get();
  if (!peer || !channel.up.load()) return false;
  const std::uint64_t count = fragment_count(message.size());
  // The receiver takes at most 4096 pieces per message: a longer one could never arrive.
  if (count > MAX_FRAGMENTS) return false;
  const std::uint32_t id = channel.next_message_id.fetch_add(1);
  for (std::uint64_t i = 0; i < count; ++i) {
    const Bytes fragment =
        encode_fragment(id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count), message);
    const Bytes sealed = seal_frame(*channel.cipher, fragment);
    if (!send_datagram(*channel.socket, *peer, sealed)) return false;
  }
  return true;
}

asio::awaitable<void> direct_path_watchdog(DirectChannelHandle channel, PathChange on_path_change) {
  DirectChannel& ch = *channel;
  bool announced = false;
  for (;;) {
    if (ch.stop->load()) co_return;
    bool up = ch.up.load();
    std::vector<SocketAddr> targets;
    if (up) {
      if (auto peer = ch.peer.get()) targets.push_back(*peer);
    } else {
      targets = ch.candidates.get();
    }
    const std::uint64_t value = millis_since(ch.epoch);
    for (const auto& target : targets) send_direct_packet(ch, target, ProbeKind::Probe, value);

    if (up && Clock::now() - ch.last_answer.get() > ch.timings.loss_after) {
      ch.up.store(false);
      ch.peer.set(std::nullopt);
      announced = false;
      if (on_path_change) on_path_change(false, 0);
      append_capture_log("p2p: direkte Verbindung verloren");
      up = false;
    }
    if (up && !announced) {
      announced = true;
      if (on_path_change) on_path_change(true, ch.rtt_ms.load());
    }
    if (!co_await sleep_unless_stopped(*ch.stop, up ? ch.timings.up_interval : ch.timings.probe_interval)) co_return;
  }
}

asio::awaitable<void> direct_path_receiver(DirectChannelHandle channel, MessageHandler handler, LossAction on_loss) {
  DirectChannel& ch = *channel;
  Reassembler reassembler(ReassemblyLimits{ch.timings.stale_after});
  std::vector<std::uint8_t> buffer(65536);
  auto loss = [&] {
    if (on_loss) on_loss();
  };
  for (;;) {
    if (ch.stop->load()) co_return;
    Received got = co_await receive_for(*ch.socket, buffer, ch.timings.receive_wait);
    const auto now = Clock::now();
    if (got.timed_out) {
      if (reassembler.drop_stale(now)) loss();
      continue;
    }
    if (got.error) {
      if (got.error == asio::error::operation_aborted) co_return;  // the task was cancelled
      continue;
    }
    auto plaintext = open_frame_windowed(*ch.cipher, std::span(buffer.data(), got.size));
    if (!plaintext || plaintext->empty()) continue;
    ch.last_answer.set(now);

    auto packet = decode_direct_packet(*plaintext);
    if (!packet) continue;
    if (auto* probe = std::get_if<ProbeView>(&*packet)) {
      if (probe->kind == ProbeKind::Probe) {
        send_direct_packet(ch, got.from, ProbeKind::ProbeReply, probe->value);
        bool first = false;
        {
          auto peer = ch.peer.lock();
          if (!peer->has_value()) {
            *peer = got.from;
            first = true;
          }
        }
        if (first) append_capture_log(fmt::format("p2p: Gegenstelle antwortet von {}", got.from.to_string()));
      } else {
        const std::uint64_t elapsed = millis_since(ch.epoch);
        const std::uint64_t rtt = elapsed > probe->value ? elapsed - probe->value : 0;
        const auto rtt32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, std::numeric_limits<std::uint32_t>::max()));
        ch.rtt_ms.store(rtt32);
        {
          auto peer = ch.peer.lock();
          if (!peer->has_value()) *peer = got.from;
        }
        if (!ch.up.exchange(true))
          append_capture_log(fmt::format("p2p: direkter Weg steht ueber {} ({} ms)", got.from.to_string(), rtt32));
      }
      continue;
    }
    const auto& fragment = std::get<FragmentView>(*packet);
    auto outcome = reassembler.on_fragment(fragment, now);
    if (outcome.loss_before) loss();
    if (outcome.complete && handler) handler(std::move(*outcome.complete));
    if (outcome.loss_after) loss();
  }
}

void spawn_direct_path_tasks(const DirectChannelHandle& channel, PathChange on_path_change, MessageHandler handler,
                             LossAction on_loss) {
  auto executor = channel->socket->socket.get_executor();
  asio::co_spawn(asio::make_strand(executor), direct_path_watchdog(channel, std::move(on_path_change)), asio::detached);
  asio::co_spawn(asio::make_strand(executor), direct_path_receiver(channel, std::move(handler), std::move(on_loss)),
                 asio::detached);
}

// ---------------------------------------------------------------------------------------------
// Set-up

namespace {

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

asio::awaitable<void> host_p2p_task(DirectChannelHandle channel, Sender<Bytes> session_queue, SharedHandle shared) {
  auto candidates = co_await discover_and_log(*channel);
  session_queue.send(encode_session_msg(msg::P2pCandidates{0, std::move(candidates)}));
  spawn_direct_path_tasks(channel, host_path_change(shared), [](Bytes) {}, {});
}

PathChange viewer_path_change(SharedHandle shared) {
  return [shared](bool up, std::uint32_t) { shared->direct_path.store(up); };
}

PathChange host_path_change(SharedHandle shared) {
  return [shared](bool up, std::uint32_t rtt_ms) {
    shared->direct_path.store(up);
    shared->session_line.set(up ? fmt::format("Verbunden - direkter Weg ({} ms)", rtt_ms)
                                : std::string("Verbunden - ueber Relay"));
  };
}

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

LossAction key_frame_request_action(SharedHandle shared, std::shared_ptr<std::atomic<bool>> awaiting_key_frame) {
  return [shared, awaiting_key_frame] {
    if (!awaiting_key_frame->exchange(true)) post_session_msg(*shared, msg::KeyFrameRequest{});
  };
}

}  // namespace qx
