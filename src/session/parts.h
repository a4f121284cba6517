// The parts a running session starts or hands messages to, besides the relay protocol
// itself: capture and encode, input injection, session sound, the direct UDP path, the
// viewer's picture path, clipboard thread and file transfer. The host and viewer sessions
// call exactly these functions at the points where those parts come in; each is a small
// seam of its own (parts.cpp), so that a part replaces one function body and nothing else.
//
//   Both:   PeerRole, open_direct_path, start_session_sound, play_sound_packet,
//           give_remote_candidates
//   Host:   SessionFlags, start_host_input_thread, start_host_direct_task
//   Viewer: start_viewer_direct_task, start_viewer_clipboard_thread
// (The encode thread is in session/host_video.h, the viewer's picture path in
// session/picture.h, file transfer in session/xfer.h, the capture geometry in
// session/geometry.h.)
#ifndef QX_SESSION_PARTS_H
#define QX_SESSION_PARTS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/locked.h"
#include "core/owned_thread.h"
#include "core/queue.h"
#include "core/shared.h"
#include "session/geometry.h"
#include "session/picture.h"

namespace qx {

// The direct UDP path of one session, and the handle of one running session sound.
struct DirectChannel;
class SessionAudio;

enum class PeerRole : std::uint8_t { Host, Viewer };

// The shared flags of one host session, read by its threads without locks.
struct SessionFlags {
  std::atomic<bool> stop{false};
  std::atomic<SessionMode> mode{SessionMode::Maintenance};
  std::atomic<std::uint8_t> monitor{0};  // index of the shared display
  std::atomic<bool> refresh{false};      // a whole picture or key frame is wanted
  std::atomic<bool> allow_h264{false};
};

// ---------------------------------------------------------------------------------------------
// Both ends

// Opens the direct path with the session key; an error text when it is not available
// ("per QX_NOP2P abgeschaltet" when QX_NOP2P is set).
Result<std::shared_ptr<DirectChannel>> open_direct_path(const Key32& session_key, PeerRole role,
                                                        std::shared_ptr<std::atomic<bool>> stop);

// Starts the session sound over the sink; nothing when it cannot run.
std::shared_ptr<SessionAudio> start_session_sound(std::shared_ptr<AudioControl> control, MessageSink sink);

// Plays one received sound packet.
void play_sound_packet(SessionAudio& audio, std::uint32_t number, const Bytes& packet);

// Hands the peer's candidate addresses to the direct path.
void give_remote_candidates(DirectChannel& direct, const std::vector<std::string>& candidates);

// ---------------------------------------------------------------------------------------------
// Host

// The input thread: applies pointer, key, clipboard and file messages until its queue
// closes or the session's stop flag is raised. The session owns the returned thread.
OwnedThread start_host_input_thread(Receiver<SessionMsg> input, std::shared_ptr<Locked<CaptureGeometry>> geometry,
                             Sender<Bytes> session_queue, std::shared_ptr<SessionFlags> flags,
                             SharedHandle shared);

// The host's direct-path set-up task.
void start_host_direct_task(std::shared_ptr<DirectChannel> direct, Sender<Bytes> session_queue,
                            SharedHandle shared);

// ---------------------------------------------------------------------------------------------
// Viewer

// The viewer's direct-path set-up task.
void start_viewer_direct_task(std::shared_ptr<DirectChannel> direct, SharedHandle shared,
                              std::shared_ptr<DecoderQueue> decoder);

// The viewer's clipboard thread; ends when viewer_connected is cleared or the returned
// handle is released.
OwnedThread start_viewer_clipboard_thread(SharedHandle shared);

}  // namespace qx

#endif
