// Where a running session reaches its parts: the direct path, the session sound and the
// input thread. A part that cannot run here keeps the contract of parts.h in its simplest
// honest form: nothing starts, its messages are dropped.
#include "session/parts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/config.h"
#include "core/p2p.h"
#include "core/runtime.h"
#include "media/audio.h"
#include "session/clip.h"
#include "session/input.h"

namespace qx {

Result<std::shared_ptr<DirectChannel>> open_direct_path(const Key32& session_key, PeerRole role,
                                                        std::shared_ptr<std::atomic<bool>> stop) {
  return open_p2p_channel(session_key, role == PeerRole::Host ? PathRole::Host : PathRole::Viewer, std::move(stop));
}

std::shared_ptr<SessionAudio> start_session_sound(std::shared_ptr<AudioControl> control, MessageSink sink) {
  return std::make_shared<SessionAudio>(start_session_audio(std::move(control), std::move(sink)));
}

void play_sound_packet(SessionAudio& audio, std::uint32_t number, const Bytes& packet) {
  adpcm_decode_play(audio, number, packet);
}

void give_remote_candidates(DirectChannel& direct, const std::vector<std::string>& candidates) {
  set_remote_candidates(direct, candidates);
}

OwnedThread start_host_input_thread(Receiver<SessionMsg> input, std::shared_ptr<Locked<CaptureGeometry>> geometry,
                                    Sender<Bytes> session_queue, std::shared_ptr<SessionFlags> flags,
                                    SharedHandle shared) {
  std::shared_ptr<std::atomic<bool>> stop(flags, &flags->stop);
  return OwnedThread(host_input_thread, std::move(input), std::move(geometry), std::move(session_queue),
                     std::move(stop), std::move(shared), HostInputOptions{});
}

// The set-up tasks end after starting the path's watchdog and receiver, which end with the
// session's stop flag.
void start_host_direct_task(std::shared_ptr<DirectChannel> direct, Sender<Bytes> session_queue, SharedHandle shared) {
  boost::asio::co_spawn(runtime(), host_p2p_task(std::move(direct), std::move(session_queue), std::move(shared)),
                        boost::asio::detached);
}

void start_viewer_direct_task(std::shared_ptr<DirectChannel> direct, SharedHandle shared,
                              std::shared_ptr<DecoderQueue> decoder) {
  if (!decoder) decoder = ensure_decoder_thread(shared);
  MessageHandler handler = viewer_message_handler(shared, [decoder, shared](msg::H264Frame frame) {
    submit_to_decoder(*decoder, *shared, std::move(frame));
  });
  LossAction on_loss = key_frame_request_action(shared, decoder->awaiting_key_frame);
  boost::asio::co_spawn(runtime(), viewer_p2p_task(std::move(direct), shared, std::move(handler), std::move(on_loss)),
                        boost::asio::detached);
}

OwnedThread start_viewer_clipboard_thread(SharedHandle shared) {
  return OwnedThread([shared = std::move(shared)](std::stop_token stop) { viewer_clipboard_thread(stop, shared); });
}

}  // namespace qx
