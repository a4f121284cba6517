// The direct UDP path of one remote session: its channel, the probes that find and keep
// the path, the fragments that carry H.264 messages over it, STUN discovery of the own
// addresses, the set-up both session sides run after Accepted, and the NAT report.
//
//   Channel:        DirectChannel, PathRole, DirectTimings, open_p2p_channel, local_port
//   Candidates:     set_remote_candidates
//   Sending:        send_direct_packet, send_direct_message
//   Driver:         direct_path_driver (runs until `stop` is raised)
//   Set-up:         viewer_p2p_task, host_p2p_task, spawn_direct_path_tasks
//   Side actions:   viewer_path_change, host_path_change, viewer_message_handler,
//                   key_frame_request_action
//   Discovery:      local_ip (stun_query and stun_discover in core/p2p_async.h)
//   NAT report:     nat_report
//
// The path's logic (probes, up and down, round trips, peer, reassembly) is the socket-free
// DirectPath in core/direct_path.h; packets are in core/p2p_packet.h, STUN bytes in core/stun.h.
#ifndef QX_CORE_P2P_H
#define QX_CORE_P2P_H

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/direct_path.h"
#include "core/locked.h"
#include "core/p2p_packet.h"
#include "core/queue.h"
#include "core/result.h"
#include "core/session_msg.h"
#include "core/shared.h"
#include "core/stun.h"

namespace qx {

enum class PathRole { Host, Viewer };

// The UDP socket of a channel (defined in core/p2p_async.h).
struct UdpSocket;

// One session's direct path, shared by the session, its set-up task, the driver and the
// host's send task. `up`, `peer`, `last_answer` and `rtt_ms` follow the driver's DirectPath. Released with its last holder, which closes the socket.
struct DirectChannel {
  std::unique_ptr<UdpSocket> socket;
  std::unique_ptr<UdpFrameCipher> cipher;
  std::atomic<bool> up{false};
  std::shared_ptr<std::atomic<bool>> stop;
  Locked<std::optional<SocketAddr>> peer;
  Locked<std::vector<SocketAddr>> candidates;
  Locked<std::chrono::steady_clock::time_point> last_answer;
  std::atomic<std::uint32_t> rtt_ms{0};
  std::atomic<std::uint32_t> next_message_id{0};
  // The one clock of the channel: probe values and round trips both count from here.
  std::chrono::steady_clock::time_point epoch;
  DirectTimings timings;

  DirectChannel();
  DirectChannel(const DirectChannel&) = delete;
  DirectChannel& operator=(const DirectChannel&) = delete;
  ~DirectChannel();
};

using DirectChannelHandle = std::shared_ptr<DirectChannel>;

// Called with (up, rtt_ms) when the path comes up or is lost.
using PathChange = std::function<void(bool up, std::uint32_t rtt_ms)>;
// Called with every complete message the receiver reassembled.
using MessageHandler = std::function<void(Bytes message)>;
// Called when partial messages were dropped; may be empty.
using LossAction = std::function<void()>;

// Opens the channel: fails with "per QX_NOP2P abgeschaltet" when QX_NOP2P is set (any value,
// also empty), or with the system's text when the socket cannot be bound. The socket is bound
// to 0.0.0.0:0 on the runtime; the cipher is keyed with a key derived from the session key.
Result<DirectChannelHandle> open_p2p_channel(const Key32& session_key, PathRole role,
                                             std::shared_ptr<std::atomic<bool>> stop,
                                             DirectTimings timings = {});

// The local port of the channel's socket; 0 when it cannot be read.
std::uint16_t local_port(const DirectChannel& channel);

// Replaces the other side's candidates with the texts that parse as ip:port (port not 0),
// in the order received, and logs them.
void set_remote_candidates(DirectChannel& channel, const std::vector<std::string>& texts);

// Seals a Probe or ProbeReply with `value` and sends it to `target`; send errors are ignored.
void send_direct_packet(DirectChannel& channel, const SocketAddr& target, ProbeKind kind,
                        std::uint64_t value);

// Sends one encoded message in fragments to the peer. False, and the caller uses the relay,
// when no peer is known, the path is down, the message needs more than 4096 fragments, or a
// send failed. An empty message is true without a datagram.
bool send_direct_message(DirectChannel& channel, std::span<const std::uint8_t> message);

// Runs the channel's DirectPath over its socket: feeds it datagrams and the time, sends what
// it gives, and passes its events on (path changes, messages, losses, capture-log lines).
// Ends when `stop` is raised or the task is cancelled.
boost::asio::awaitable<void> direct_path_driver(DirectChannelHandle channel, PathChange on_path_change,
                                                MessageHandler handler, LossAction on_loss);

// Starts the driver on the runtime; it ends with `stop`.
void spawn_direct_path_tasks(const DirectChannelHandle& channel, PathChange on_path_change,
                             MessageHandler handler, LossAction on_loss);

// ---------------------------------------------------------------------------------------------
// Set-up after Accepted

// Viewer: discovers the own candidates, logs them, posts P2pCandidates into the viewer's
// outgoing queue, starts the driver (viewer_path_change, handler, on_loss), ends.
boost::asio::awaitable<void> viewer_p2p_task(DirectChannelHandle channel, SharedHandle shared,
                                             MessageHandler handler, LossAction on_loss);

// Host: the same, with P2pCandidates encoded into the session queue towards the viewer
// (dropped when it is closed), host_path_change, and a driver that discards messages.
boost::asio::awaitable<void> host_p2p_task(DirectChannelHandle channel, Sender<Bytes> session_queue,
                                           SharedHandle shared);

// Viewer: `direct_path` follows the path.
PathChange viewer_path_change(SharedHandle shared);
// Host: `direct_path` and the session line ("Verbunden - direkter Weg ({} ms)" /
// "Verbunden - ueber Relay").
PathChange host_path_change(SharedHandle shared);

// Viewer: counts the message's bytes, decodes it and hands every H264Frame (counted in
// `udp_frames`) to `to_decoder`; anything else is dropped.
MessageHandler viewer_message_handler(SharedHandle shared, std::function<void(msg::H264Frame)> to_decoder);

// Viewer: when `awaiting_key_frame` was clear, sets it and posts one KeyFrameRequest.
LossAction key_frame_request_action(SharedHandle shared, std::shared_ptr<std::atomic<bool>> awaiting_key_frame);

// ---------------------------------------------------------------------------------------------
// Discovery and report

// The local IPv4 address of the default route (no packet is sent). While QX_STUN is set the
// probe socket is connected to its first server instead, so tests see a loopback address.
std::optional<std::array<std::uint8_t, 4>> local_ip();

// The NAT report text ("--p2ptest"). Blocks; runs its own single-threaded runtime, so it must
// not be called from a runtime thread.
std::string nat_report();

}  // namespace qx

#endif
