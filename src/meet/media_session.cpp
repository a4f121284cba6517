/*
 * Prepares a WebRTC media session and hands it to a thread of its own. setup_rtc binds a UDP
 * socket, looks for an address for the host candidate, builds the offer and splits the queue ends:
 * the RtcHandle keeps the caller's, RtcLoopArgs carries the others into the thread. Flags,
 * statistics, track map and answers are held by both sides through shared pointers. Until the
 * arguments take over the socket, a failure has to close it by hand; after that their destructor
 * does.
 */
#include "meet/media_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "rtc/h264_rtp.h"
#include "rtc/session.h"

namespace qx::meet {

namespace {

std::string errno_text() { return std::strerror(errno); }

// The address the system would use towards the outside, found without sending anything.
std::optional<std::array<std::uint8_t, 4>> outward_address() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "9.9.9.9", &to.sin_addr);
  std::optional<std::array<std::uint8_t, 4>> out;
  // Connecting a datagram socket sends no packet; the kernel only picks a route and with it the
  // local address that getsockname then reads. Without a route the connect fails and the result
  // stays empty.
  if (::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      std::array<std::uint8_t, 4> ip;
      std::memcpy(ip.data(), &local.sin_addr, 4);
      // The copied bytes are in network order, so ip[0] is the leading octet. 127 means loopback,
      // which other hosts cannot reach.
      if (ip[0] != 127) out = ip;
    }
  }
  ::close(probe);
  return out;
}

}  // namespace

RtcHandle::~RtcHandle() {
  // The flag has to go up before the join, or the join would wait for a loop nobody told to end.
  // Both checks let a handle without flag or thread pass.
  if (stop) stop->store(true);
  if (thread.joinable()) thread.join();
}

// Constructors and destructor live here because the header only forward-declares RtcSession and
// PendingOffer, and unique_ptr needs the full types to delete them.
RtcLoopArgs::RtcLoopArgs() = default;
// Written out for the socket: a defaulted move would copy the number, and both objects would close
// the same descriptor. The source is left with -1, which the destructor skips.
RtcLoopArgs::RtcLoopArgs(RtcLoopArgs&& o) noexcept
    : session(std::move(o.session)),
      pending(std::move(o.pending)),
      socket(std::exchange(o.socket, -1)),
      audio_mid(std::move(o.audio_mid)),
      camera_mid(std::move(o.camera_mid)),
      screen_mid(std::move(o.screen_mid)),
      audio_rx(std::move(o.audio_rx)),
      camera_rx(std::move(o.camera_rx)),
      screen_rx(std::move(o.screen_rx)),
      commands(std::move(o.commands)),
      output(std::move(o.output)),
      stats(std::move(o.stats)),
      muted(std::move(o.muted)),
      alone(std::move(o.alone)),
      stop(std::move(o.stop)),
      tracks(std::move(o.tracks)),
      answers(std::move(o.answers)) {}
RtcLoopArgs::~RtcLoopArgs() {
  if (socket >= 0) ::close(socket);
}

bool is_key_frame(std::span<const std::uint8_t> frame) { return rtc::is_key_frame(frame); }

std::optional<std::string> take_pending_answer(RtcHandle& handle) {
  if (!handle.answers) return std::nullopt;
  // The lock is held until the return, so the check for empty, the move and the pop are one step
  // towards the media thread.
  auto list = handle.answers->lock();
  if (list->empty()) return std::nullopt;
  std::string out = std::move(list->front());
  list->pop_front();
  return out;
}

Result<std::unique_ptr<RtcHandle>> setup_rtc() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = 0;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The text is built by the caller before the close runs, so errno_text() still sees the errno of
  // the failed call.
  auto close_with = [&](std::string text) {
    ::close(fd);
    return fail(std::move(text));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return close_with(errno_text());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return close_with(errno_text());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Binding to port 0 let the kernel choose; only the port is of use here, as the bound address is
  // the wildcard.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return close_with(errno_text());
  const std::uint16_t port = ntohs(bound.sin_port);

  auto session = rtc::RtcSession::create({}, std::chrono::steady_clock::now());
  if (!session) return close_with(session.error());

  std::optional<std::array<std::uint8_t, 4>> host;
  // An empty value counts as unset. With a value given, outward_address is not asked, whatever
  // parse_ipv4 yields.
  if (const char* seam = std::getenv("QX_RTC_HOST"); seam && *seam) host = rtc::parse_ipv4(seam);
  else host = outward_address();
  if (host) (void)(*session)->add_local_candidate({*host, port});  // a refused address is skipped

  RtcLoopArgs args;
  // The three media lines must exist before create_offer, which describes the session as it
  // stands.
  args.audio_mid = (*session)->add_media(rtc::MediaKind::Audio);
  args.camera_mid = (*session)->add_media(rtc::MediaKind::Video);
  args.screen_mid = (*session)->add_media(rtc::MediaKind::Video);
  auto pending = (*session)->create_offer();
  if (!pending) return close_with("Angebot laesst sich nicht bauen");
  auto handle = std::make_unique<RtcHandle>();
  handle->offer = rtc::render_sdp(pending->offer);
  args.pending = std::make_unique<rtc::PendingOffer>(std::move(*pending));
  args.session = std::move(*session);
  // Ownership passes here: from now on ~RtcLoopArgs closes the descriptor, so close_with must not
  // be used below.
  args.socket = fd;

  auto [audio_tx, audio_rx] = make_queue<PcmFrame>();
  auto [camera_tx, camera_rx] = make_queue<EncodedFrame>();
  auto [screen_tx, screen_rx] = make_queue<EncodedFrame>();
  auto [output_tx, output_rx] = make_queue<RtcOutput>();
  auto [command_tx, command_rx] = make_queue<RtcCommand>();
  handle->stats = std::make_shared<Locked<RtcStats>>();
  handle->muted = std::make_shared<std::atomic<bool>>(false);
  handle->alone = std::make_shared<std::atomic<bool>>(false);
  handle->stop = std::make_shared<std::atomic<bool>>(false);
  handle->tracks = std::make_shared<Locked<TrackMap>>();
  handle->answers = std::make_shared<Locked<std::deque<std::string>>>();
  args.audio_rx = std::move(audio_rx);
  args.camera_rx = std::move(camera_rx);
  args.screen_rx = std::move(screen_rx);
  args.commands = std::move(command_rx);
  args.output = std::move(output_tx);
  args.stats = handle->stats;
  args.muted = handle->muted;
  args.alone = handle->alone;
  args.stop = handle->stop;
  args.tracks = handle->tracks;
  args.answers = handle->answers;
  // Copied now, because args is emptied by the move into the thread's lambda.
  handle->audio_mid = args.audio_mid;
  handle->camera_mid = args.camera_mid;
  handle->screen_mid = args.screen_mid;

  try {
    handle->thread = std::thread([a = std::move(args)]() mutable {
      pthread_setname_np(pthread_self(), "meetrtc");
      rtc_thread_main(std::move(a));
    });
  } catch (const std::system_error& e) {
    // The arguments (socket included) were released with the lambda.
    return fail(fmt::format("Ton-Faden: {}", e.what()));
  }
  // The thread may already be running, but it knows only its arguments and not the handle, so
  // these writes do not race with it.
  handle->audio_tx = std::move(audio_tx);
  handle->camera_tx = std::move(camera_tx);
  handle->screen_tx = std::move(screen_tx);
  handle->output = std::move(output_rx);
  handle->commands = std::move(command_tx);
  return handle;
}

}  // namespace qx::meet
