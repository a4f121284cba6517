// The session parts that are not part of this build yet. Each function keeps the contract of
// parts.h in its simplest honest form: nothing starts, incoming messages are dropped, and
// what a caller would wait for never claims to have happened.
#include "session/parts.h"

#include "core/config.h"

namespace qx {

Result<std::shared_ptr<DirectChannel>> open_direct_path(const Key32&, PeerRole, std::shared_ptr<std::atomic<bool>>) {
  if (env_text("QX_NOP2P")) return fail("per QX_NOP2P abgeschaltet");
  return fail("direkter Weg nicht verfuegbar");
}

std::shared_ptr<SessionAudio> start_session_sound(std::shared_ptr<AudioControl>, MessageSink) { return nullptr; }

void play_sound_packet(SessionAudio&, std::uint32_t, const Bytes&) {}

void give_remote_candidates(DirectChannel&, const std::vector<std::string>&) {}

void start_host_input_thread(Receiver<SessionMsg>, std::shared_ptr<Locked<CaptureGeometry>>, Sender<Bytes>,
                             std::shared_ptr<SessionFlags>, SharedHandle) {
  // The receiver is released here: messages for the input thread are dropped.
}

void start_host_encode_thread(std::shared_ptr<SessionFlags>, Sender<Bytes>, std::shared_ptr<Locked<CaptureGeometry>>,
                              SharedHandle) {}

void start_host_direct_task(std::shared_ptr<DirectChannel>, Sender<Bytes>, SharedHandle) {}

void handle_picture_msg(SessionMsg message, PictureCounters& counters, std::shared_ptr<DecoderQueue>, SharedState&) {
  // Counted for the statistics; decoding and publishing come with the picture path.
  if (auto* jpeg = std::get_if<msg::JpegFrame>(&message)) {
    counters.frames += 1;
    counters.bytes += jpeg->jpeg.size();
  } else if (auto* tiles = std::get_if<msg::DeltaTiles>(&message)) {
    counters.frames += 1;
    for (const auto& t : tiles->tiles) counters.bytes += t.jpeg.size();
  } else if (auto* h264 = std::get_if<msg::H264Frame>(&message)) {
    counters.bytes += h264->data.size();
  }
}

std::shared_ptr<DecoderQueue> ensure_decoder_thread(SharedHandle) { return nullptr; }

void start_viewer_direct_task(std::shared_ptr<DirectChannel>, SharedHandle, std::shared_ptr<DecoderQueue>) {}

void start_viewer_clipboard_thread(SharedHandle) {}

}  // namespace qx
