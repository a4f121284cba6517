// The session parts that are not part of this build yet. Each function keeps the contract of
// parts.h in its simplest honest form: nothing starts, incoming messages are dropped, and
// what a caller would wait for never claims to have happened.
#include "session/parts.h"

#include "core/config.h"
#include "media/audio.h"

namespace qx {

Result<std::shared_ptr<DirectChannel>> open_direct_path(const Key32&, PeerRole, std::shared_ptr<std::atomic<bool>>) {
  if (env_text("QX_NOP2P")) return fail("per QX_NOP2P abgeschaltet");
  return fail("direkter Weg nicht verfuegbar");
}

std::shared_ptr<SessionAudio> start_session_sound(std::shared_ptr<AudioControl> control, MessageSink sink) {
  return std::make_shared<SessionAudio>(start_session_audio(std::move(control), std::move(sink)));
}

void play_sound_packet(SessionAudio& audio, std::uint32_t number, const Bytes& packet) {
  adpcm_decode_play(audio, number, packet);
}

void give_remote_candidates(DirectChannel&, const std::vector<std::string>&) {}

void start_host_input_thread(Receiver<SessionMsg>, std::shared_ptr<Locked<CaptureGeometry>>, Sender<Bytes>,
                             std::shared_ptr<SessionFlags>, SharedHandle) {
  // The receiver is released here: messages for the input thread are dropped.
}

void start_host_direct_task(std::shared_ptr<DirectChannel>, Sender<Bytes>, SharedHandle) {}

void start_viewer_direct_task(std::shared_ptr<DirectChannel>, SharedHandle, std::shared_ptr<DecoderQueue>) {}

void start_viewer_clipboard_thread(SharedHandle) {}

}  // namespace qx
