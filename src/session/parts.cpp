// The session parts that are not part of this build yet. Each function keeps the contract of
// parts.h in its simplest honest form: nothing starts, incoming messages are dropped, and
// what a caller would wait for never claims to have happened.
#include "session/parts.h"

#include <thread>

#include "core/config.h"
#include "media/audio.h"
#include "session/clip.h"
#include "session/input.h"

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

void start_host_input_thread(Receiver<SessionMsg> input, std::shared_ptr<Locked<CaptureGeometry>> geometry,
                             Sender<Bytes> session_queue, std::shared_ptr<SessionFlags> flags, SharedHandle shared) {
  // Not joined: it ends by itself when `stop` is raised or its queue closes.
  std::shared_ptr<std::atomic<bool>> stop(flags, &flags->stop);
  std::thread(host_input_thread, std::move(input), std::move(geometry), std::move(session_queue), std::move(stop),
              std::move(shared), HostInputOptions{})
      .detach();
}

void start_host_direct_task(std::shared_ptr<DirectChannel>, Sender<Bytes>, SharedHandle) {}

void start_viewer_direct_task(std::shared_ptr<DirectChannel>, SharedHandle, std::shared_ptr<DecoderQueue>) {}

void start_viewer_clipboard_thread(SharedHandle shared) {
  // Not joined: it ends by itself about 150 ms after viewer_connected is cleared.
  std::thread([shared = std::move(shared)] { viewer_clipboard_thread(shared); }).detach();
}

}  // namespace qx
