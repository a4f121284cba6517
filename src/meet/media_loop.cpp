// The body of the media thread "meetrtc": commands, the 20 ms audio pace, camera and screen
// frames, the stack's datagrams, timers and events, incoming Opus and H.264.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "meet/media_session.h"
#include "rtc/session.h"

namespace qx::meet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t ENCODE_BUFFER = 2000;
constexpr std::size_t RECEIVE_BUFFER = 4000;
constexpr std::size_t DECODE_SAMPLES = 5760;  // 120 ms at 48 kHz: the longest Opus packet
// 20 ms at 48 kHz, the same span as AUDIO_STEP.
constexpr std::size_t PIECE = 960;
constexpr auto AUDIO_STEP = milliseconds(20);
constexpr const char* CONNECTION_LOST = "Verbindung zur Gegenstelle verloren";

std::string errno_text() { return std::strerror(errno); }

struct OpusEncoderPtr {
  OpusEncoder* p = nullptr;
  ~OpusEncoderPtr() {
    if (p) opus_encoder_destroy(p);
  }
};

// One decoder per source, because Opus decoding carries state from packet to packet and mixing two
// streams would garble both.
struct Decoders {
  std::map<std::uint64_t, OpusDecoder*> by_source;
  ~Decoders() {
    for (auto& [k, d] : by_source) opus_decoder_destroy(d);
  }
  OpusDecoder* get(std::uint64_t source) {
    if (auto it = by_source.find(source); it != by_source.end()) return it->second;
    int err = 0;
    OpusDecoder* d = opus_decoder_create(48000, 1, &err);
    // A failed creation is not stored, so the next packet of this source tries again.
    if (!d) return nullptr;
    by_source[source] = d;
    return d;
  }
};

// Only the negotiated name is lowered, so `codec` must be given in lower case. The first match
// wins.
std::optional<int> find_pt(const rtc::RtcSession& s, const std::string& mid, std::string_view codec) {
  for (const auto& c : s.negotiated_codecs(mid)) {
    std::string name = c.name;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == codec) return c.pt;
  }
  return std::nullopt;
}

// The address bytes are copied as they are, in network order; only the port changes byte order.
rtc::SocketAddr from_sockaddr(const sockaddr_in& a) {
  rtc::SocketAddr out;
  std::memcpy(out.ip.data(), &a.sin_addr, 4);
  out.port = ntohs(a.sin_port);
  return out;
}

sockaddr_in to_sockaddr(const rtc::SocketAddr& a) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  std::memcpy(&out.sin_addr, a.ip.data(), 4);
  out.sin_port = htons(a.port);
  return out;
}

// Wakes the loop when a command or a camera or screen frame is queued (an eventfd, poked by
// the queues' wakers on the sending threads).
struct WakeFd {
  int fd = -1;
  WakeFd() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  // The counter adds up, so several pokes before a clear() make a single wake-up.
  void poke() const {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  // Reading sets the counter back to zero. Without it the descriptor would stay readable and ppoll
  // would return at once on every pass.
  void clear() const {
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
  }
};

}  // namespace

// A pass drains the commands, sends at most one audio frame and one picture per video source, then
// takes one output from the stack. Only a Timeout output sleeps; datagrams and events go straight
// to the next pass, so the stack is emptied before the thread waits. A stop request returns
// success, a fatal fault its text.
Status rtc_loop(RtcLoopArgs& a) {
  const auto start = Clock::now();
  auto& session = *a.session;
  OpusEncoderPtr encoder;
  {
    int err = 0;
    encoder.p = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    if (!encoder.p) return fail(fmt::format("Opus-Kodierer: {}", opus_strerror(err)));
  }
  std::vector<std::uint8_t> encode_buffer(ENCODE_BUFFER);
  std::vector<std::uint8_t> receive_buffer(RECEIVE_BUFFER);
  std::vector<std::int16_t> decode_buffer(DECODE_SAMPLES);
  Decoders decoders;
  std::set<std::string> keyframe_seen;
  std::map<std::string, Clock::time_point> last_key_request;
  auto audio_deadline = start;
  std::uint64_t audio_rtp = 0;
  std::optional<int> audio_pt, camera_pt, screen_pt;
  bool connected_sent = false;
  if (a.stop->load()) return {};
  // The socket is non-blocking from its set-up on; its local address does not change.
  rtc::SocketAddr local;
  {
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(a.socket, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return fail(errno_text());
    local = from_sockaddr(bound);
  }
  // Shared with the wakers, so the descriptor stays open for as long as a queue can still poke it,
  // even after the loop has returned.
  auto wake_fd = std::make_shared<WakeFd>();
  if (wake_fd->fd < 0) return fail(errno_text());
  const WakeFd& wake = *wake_fd;
  // Commands and pictures are served at once; microphone frames wait for their audio slot anyway.
  a.commands.set_waker([wake_fd] { wake_fd->poke(); });
  a.camera_rx.set_waker([wake_fd] { wake_fd->poke(); });
  a.screen_rx.set_waker([wake_fd] { wake_fd->poke(); });

  auto send_out = [&](RtcOutput o) { (void)a.output.send(std::move(o)); };
  // Microseconds times 9/100 are ticks of the 90 kHz video clock: 1,000,000 us give 90,000. The
  // cast lets the value wrap at 32 bits, as RTP timestamps do.
  auto video_rtp = [&](Clock::time_point now) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * 9 / 100);
  };
  // Copies the entry so that the lock is not held while the media is handled; an unknown mid
  // yields a default TrackInfo.
  auto lookup = [&](const std::string& mid) {
    TrackInfo info;
    auto t = a.tracks->lock();
    if (auto it = t->find(mid); it != t->end()) info = it->second;
    return info;
  };

  while (true) {
    // Commands.
    while (auto cmd = a.commands.try_recv()) {
      if (auto* ans = std::get_if<ApplyAnswer>(&*cmd)) {
        auto sdp = rtc::parse_sdp(ans->sdp);
        // A bad answer ends the loop, whereas a bad offer further down only produces a status
        // message.
        if (!sdp) return fail(fmt::format("Antwort unlesbar: {}", sdp.error()));
        if (!a.pending) continue;
        auto pending = std::move(a.pending);
        if (auto st = session.accept_answer(*sdp, std::move(*pending)); !st)
          return fail(fmt::format("Antwort abgelehnt: {}", st.error()));
      } else if (auto* off = std::get_if<AcceptOffer>(&*cmd)) {
        auto sdp = rtc::parse_sdp(off->sdp);
        if (!sdp) {  // refused; the media agreed so far stay
          send_out(RtcStatus{fmt::format("Angebot abgelehnt: {}", sdp.error())});
          continue;
        }
        auto answer = session.accept_offer(*sdp);
        if (!answer) {
          send_out(RtcStatus{fmt::format("Angebot: {}", answer.error())});
          continue;
        }
        a.answers->lock()->push_back(rtc::render_sdp(*answer));
      }
    }
    auto now = Clock::now();
    // Searched on each pass until negotiation has produced an Opus payload type, then kept.
    if (!audio_pt) audio_pt = find_pt(session, a.audio_mid, "opus");

    if (session.alive()) {
      // Audio at a steady 20 ms pace.
      if (now >= audio_deadline) {
        // Stepped from the previous deadline, not from now, so lateness does not add up: a slot
        // due at 100 ms and served at 107 is followed by one at 120. The slot is used up even if
        // no frame is queued.
        audio_deadline += AUDIO_STEP;
        // The frame leaves the queue whether or not it is sent, so muted sound is not played out
        // later.
        if (auto frame = a.audio_rx.try_recv()) {
          if (audio_pt && !a.muted->load() && a.alone && a.alone->load()) {
            // Nobody else in the room: not encoded, not sent; the timestamps go on as if it were.
            a.stats->lock()->audio_frames_held += 1;
            audio_rtp += PIECE;
          } else if (audio_pt && !a.muted->load()) {
            // Opus accepts only certain frame lengths, and the timestamp step below assumes
            // exactly this one.
            if (frame->size() != PIECE) {
              send_out(RtcStatus{fmt::format("Mikrofon: Block mit {} Werten verworfen", frame->size())});
            } else {
              const int n = opus_encode(encoder.p, frame->data(), static_cast<int>(frame->size()), encode_buffer.data(),
                                        static_cast<opus_int32>(encode_buffer.size()));
              if (n < 0) return fail(fmt::format("Opus: {}", opus_strerror(n)));
              // Checked after encoding, so the encoder's state follows the microphone even while
              // nothing can be written.
              if (session.can_write(a.audio_mid)) {
                auto st = session.write(a.audio_mid, *audio_pt, now, static_cast<std::uint32_t>(audio_rtp),
                                        std::span(encode_buffer.data(), static_cast<std::size_t>(n)));
                if (st) {
                  auto s = a.stats->lock();
                  s->audio_frames_out += 1;
                  s->bytes_out += static_cast<std::uint64_t>(n);
                } else {
                  send_out(RtcStatus{fmt::format("senden: {}", st.error())});
                }
              }
              // Advances even when the write was skipped or failed, so the receiver sees a gap of
              // the right length.
              audio_rtp += PIECE;
            }
          }
        }
      }
      // Camera and screen: at most one frame each per pass.
      struct Video {
        Receiver<EncodedFrame>& rx;
        // A reference, so a payload type found here lands in camera_pt or screen_pt and outlives
        // this pass's table.
        std::optional<int>& pt;
        const std::string& mid;
        std::uint64_t RtcStats::*counter;
        const char* error;
      } videos[] = {{a.camera_rx, camera_pt, a.camera_mid, &RtcStats::camera_frames_out, "Bild senden: {}"},
                    {a.screen_rx, screen_pt, a.screen_mid, &RtcStats::screen_frames_out, "Bildschirm senden: {}"}};
      for (auto& v : videos) {
        // Taken before the checks: a picture that cannot be sent yet is dropped instead of going
        // out late.
        auto frame = v.rx.try_recv();
        if (!frame) continue;
        if (!v.pt) v.pt = find_pt(session, v.mid, "h264");
        if (!v.pt || !session.can_write(v.mid)) continue;
        auto st = session.write(v.mid, *v.pt, now, video_rtp(now), *frame);
        if (st) {
          auto s = a.stats->lock();
          (*s).*(v.counter) += 1;
          s->bytes_out += frame->size();
        } else {
          // The format string comes from the table and is no compile-time constant, hence
          // fmt::runtime.
          send_out(RtcStatus{fmt::format(fmt::runtime(v.error), st.error())});
        }
      }
    }

    // One output of the stack.
    auto out = session.poll_output();
    // The result of the send is ignored, so a datagram the socket refuses counts as lost on the
    // way.
    if (auto* t = std::get_if<rtc::Transmit>(&out)) {
      const auto to = to_sockaddr(t->destination);
      (void)::sendto(a.socket, t->data.data(), t->data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (a.stop->load()) return {};
      continue;
    }
    if (auto* timeout = std::get_if<rtc::Timeout>(&out)) {
      // Sleep until the stack's timer or the next audio slot, whichever comes first, unless a
      // datagram, a command or a picture comes before.
      now = Clock::now();
      // A timer that stays in the past is looked at again after a millisecond; an audio slot
      // that is due is taken at once. Never longer than one audio slot, so that `stop` is seen.
      Clock::duration wait = timeout->at > now ? timeout->at - now : Clock::duration(milliseconds(1));
      // With the stack's timer 35 ms away and the audio slot 7 ms away, the wait is 7 ms; before
      // the session is alive it would be the 20 ms cap.
      if (session.alive()) wait = std::min(wait, audio_deadline > now ? audio_deadline - now : Clock::duration::zero());
      wait = std::min<Clock::duration>(wait, AUDIO_STEP);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd fds[2] = {{a.socket, POLLIN, 0}, {wake.fd, POLLIN, 0}};
      const int ready = ::ppoll(fds, 2, &ts, nullptr);
      // An interrupted wait is treated like an elapsed one: both descriptor checks are skipped and
      // the timers still run.
      if (ready < 0 && errno != EINTR) return fail(errno_text());
      // Cleared before the next pass reads the queues. A poke arriving after this sets the counter
      // again, so its item is not slept over.
      if (ready > 0 && (fds[1].revents & POLLIN)) wake.clear();
      // POLLERR is included because recvfrom fetches the pending error; left alone, it would make
      // each ppoll return at once.
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR))) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // One datagram per wait. Others keep the socket readable, so the next ppoll returns
        // immediately.
        const ssize_t n = ::recvfrom(a.socket, receive_buffer.data(), receive_buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          return fail(fmt::format("UDP: {}", errno_text()));
        if (n >= 0)
          (void)session.handle_input(
              {from_sockaddr(from), local, std::span(receive_buffer.data(), static_cast<std::size_t>(n))},
              Clock::now());
      }
      // Called after every wait, also one cut short by a datagram or a poke, with the current
      // time.
      session.handle_timeout(Clock::now());
      if (!session.alive()) return fail(session.failure().value_or(CONNECTION_LOST));
      if (a.stop->load()) return {};
      continue;
    }
    auto& event = std::get<rtc::Event>(out);
    if (std::holds_alternative<rtc::Connected>(event)) {
      a.stats->lock()->connected = true;
      // The stack may report the connection more than once; the owner hears of it once.
      if (!connected_sent) {
        connected_sent = true;
        send_out(RtcConnected{});
      }
    } else if (auto* ice = std::get_if<rtc::IceStateChanged>(&event)) {
      if (ice->state == rtc::IceState::Disconnected) return fail(CONNECTION_LOST);
    } else if (auto* media = std::get_if<rtc::MediaData>(&event)) {
      const auto info = lookup(media->mid);
      if (session.kind_of(media->mid) == rtc::MediaKind::Video) {
        {
          auto s = a.stats->lock();
          s->video_frames_in += 1;
          s->bytes_in += media->payload.size();
        }
        // Determined here because the payload is moved into the outgoing frame further down.
        const bool key = is_key_frame(media->payload);
        if (key) {
          keyframe_seen.insert(media->mid);
        } else if (!keyframe_seen.count(media->mid)) {
          const auto t = Clock::now();
          auto it = last_key_request.find(media->mid);
          // Until a stream's first key frame, at most one request per second: frames at 0.0, 0.4
          // and 1.0 s cause requests at 0.0 and 1.0. The undecodable frames are still passed on,
          // with keyframe false.
          if (it == last_key_request.end() || t - it->second >= std::chrono::seconds(1)) {
            last_key_request[media->mid] = t;
            session.request_keyframe(media->mid);
          }
        }
        VideoFrame f;
        f.codec = session.codec_name(media->payload_type).value_or("?");
        f.data = std::move(media->payload);
        f.peer = info.participant;
        f.screen = info.screen;
        f.keyframe = key;
        send_out(std::move(f));
      } else {
        OpusDecoder* dec = decoders.get(info.participant);
        if (!dec) continue;
        const int n = opus_decode(dec, media->payload.data(), static_cast<opus_int32>(media->payload.size()),
                                  decode_buffer.data(), static_cast<int>(decode_buffer.size()), 0);
        // Negative is a decoding error; either way there are no samples, and the packet is left
        // out of the statistics.
        if (n <= 0) continue;
        float peak = 0;
        // Dividing by 32768 maps the lowest 16-bit value to exactly 1.0; a peak of 16384 gives
        // 0.5.
        for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<float>(decode_buffer[i])) / 32768.0f);
        {
          auto s = a.stats->lock();
          s->audio_frames_in += 1;
          s->bytes_in += media->payload.size();
          s->audio_level_in = peak;
        }
        // Packets of 40 or 60 ms go out in pieces of at most 960 samples.
        for (int at = 0; at < n; at += static_cast<int>(PIECE)) {
          // A 60 ms packet of 2880 samples makes three pieces of 960; a 10 ms packet goes out as a
          // single piece of 480.
          const int take = std::min<int>(static_cast<int>(PIECE), n - at);
          send_out(PeerAudio{PcmFrame(decode_buffer.begin() + at, decode_buffer.begin() + at + take), info.participant});
        }
      }
    }
    if (a.stop->load()) return {};
  }
}

void rtc_thread_main(RtcLoopArgs args) {
  auto result = rtc_loop(args);
  // An empty text means the loop ended on request.
  std::string text = result ? std::string() : result.error();
  if (args.socket >= 0) {
    ::close(args.socket);
    // The socket is closed before RtcEnded goes out, so whoever receives that message finds it
    // already released.
    args.socket = -1;
  }
  (void)args.output.send(RtcEnded{std::move(text)});
}

}  // namespace qx::meet
