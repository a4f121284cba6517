// The process-wide shared state: where the main function, the window, session tasks and
// their threads meet. Each locked field has a lock of its own; flags and counters are atomics.
// Nothing here wakes anybody: writers store, readers look on their next frame or tick.
#ifndef QX_CORE_SHARED_H
#define QX_CORE_SHARED_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/locked.h"
#include "core/queue.h"
#include "core/session_msg.h"

namespace qx {

// The local user's answer to the pending access request; the host session resets it to
// None once it has taken it.
enum class RequestAnswer : std::uint8_t { None = 0, Accept = 1, Decline = 2 };

// An access request waiting for the local user.
struct PendingRequest {
  std::string name;
  std::string code;  // four-digit confirmation code
  std::chrono::steady_clock::time_point time;
};

// A rectangle of a picture, in pixels.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The areas in which picture `seq` differs from picture `seq - 1`.
struct PictureChange {
  std::uint64_t seq = 0;
  std::vector<PixelRect> rects;
};

// The newest decoded remote picture (RGBA, alpha 255, width*height*4 bytes).
struct RemoteFrame {
  std::vector<std::uint8_t> rgba;
  std::uint64_t seq = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The changes of the latest pictures up to this one, newest first. A picture whose change
  // is not listed counts as changed all over.
  std::vector<PictureChange> changes;
  // When the picture's message was taken in and when its decoding was done (statistics).
  std::chrono::steady_clock::time_point arrived{};
  std::chrono::steady_clock::time_point decoded{};
};

// What differs between picture `since` and `frame` (both of one picture stream): the union of
// the listed changes; nothing when that is not known (the whole picture counts as changed).
std::optional<std::vector<PixelRect>> changes_since(const RemoteFrame& frame, std::uint64_t since);

// Host pointer on the 0..10000 scale.
struct CursorState {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool shown = false;
};

// Where session parts hand a message: the host's session queue or the viewer's outgoing
// queue. Shared, non-blocking; the sink owns the message after the call.
using MessageSink = std::shared_ptr<const std::function<void(SessionMsg)>>;

struct SessionStats {
  float fps = 0;
  float kbps = 0;
  float rtt_ms = 0;
  std::uint64_t answers = 0;  // keep-alive answers from the host: the link is alive
};

// One row of the transfer list; identified by (id, incoming).
struct TransferEntry {
  std::string name;
  std::string status;
  std::uint64_t total = 0;
  std::uint64_t progress = 0;
  std::uint32_t id = 0;
  bool incoming = false;
  bool done = false;
};

// The file-transfer state of a running session (defined with the file transfer).
struct TransferState;

// An available release as the release check found it.
struct ReleaseInfo {
  std::string version;      // "" when the document has none
  std::string mac_url;      // the package for this platform; "" when absent
  std::string mac_sha256;   // lower-case hexadecimal
  std::uint64_t mac_size = 0;  // 0 when not given
  std::string notes;
  bool operator==(const ReleaseInfo&) const = default;
};

// Session-sound status and switches, one record per process.
struct AudioControl {
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> packets_received{0};
  Locked<std::string> last_error;
  std::atomic<std::uint32_t> mic_level{0};
  std::atomic<std::uint32_t> speaker_level{0};
  std::atomic<bool> mic_on{false};
  std::atomic<bool> sound_on{false};
};

struct SharedState {
  // Locked and owned fields, in declaration (release) order.
  Locked<std::vector<std::pair<std::uint32_t, std::uint32_t>>> remote_resolutions;
  std::string relay_url;  // set once before the record is shared
  Locked<std::string> own_id;
  Locked<std::string> session_password;
  Locked<std::string> host_status{std::string("Starte...")};
  Locked<std::string> session_line{std::string("Keine aktive Sitzung")};
  Locked<std::string> device_name;
  Locked<std::optional<PendingRequest>> pending_request;
  Locked<std::string> session_code;
  Locked<std::string> viewer_status;
  Locked<std::shared_ptr<const RemoteFrame>> remote_frame;  // a pointer copy under the lock, never the pixels
  Locked<std::pair<std::uint32_t, std::uint32_t>> remote_screen{std::pair<std::uint32_t, std::uint32_t>(1920, 1080)};
  Locked<CursorState> remote_cursor;
  Locked<std::optional<Sender<SessionMsg>>> outgoing_queue;
  Locked<std::optional<std::string>> clipboard_in;
  Locked<std::vector<MonitorEntry>> remote_monitors;
  Locked<std::vector<TransferEntry>> transfer_list;
  Locked<std::shared_ptr<TransferState>> transfer_state;
  Locked<std::shared_ptr<TransferState>> host_transfer_state;  // the host session's own, apart from the viewer's
  Locked<std::filesystem::path> download_dir;
  Locked<std::optional<ReleaseInfo>> release_info;
  Locked<std::string> update_status;
  std::shared_ptr<AudioControl> audio_control = std::make_shared<AudioControl>();
  Locked<SessionStats> session_stats;

  // Flags and counters.
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> udp_frames{0};
  std::atomic<std::uint64_t> frame_seq{0};
  std::atomic<std::uint32_t> clipboard_received{0};
  std::atomic<std::uint32_t> frames_counted{0};
  std::atomic<RequestAnswer> request_answer{RequestAnswer::None};
  std::atomic<bool> viewer_connected{false};
  std::atomic<bool> viewer_running{false};
  std::atomic<bool> game_mode{false};
  std::atomic<std::uint8_t> monitor_index{0};
  std::atomic<bool> direct_path{false};
  std::atomic<bool> auto_update{true};
  std::atomic<bool> clipboard_sharing{true};
  // Called (from the decoding thread) after each new remote_frame; must be cheap and
  // thread-safe. The window sets it so that a picture wakes its event loop at once.
  std::atomic<void (*)()> remote_frame_listener{nullptr};

  ~SharedState();
};

using SharedHandle = std::shared_ptr<SharedState>;

void set_host_status(SharedState& shared, std::string text);
void set_viewer_status(SharedState& shared, std::string text);
void set_update_status(SharedState& shared, std::string text);

// Hands one message to the running viewer session; dropped when none runs. Never blocks.
void post_session_msg(SharedState& shared, SessionMsg message);

// Set-once process-wide handle for window code. A second call keeps the first handle.
void set_global_shared(SharedHandle shared);
SharedHandle global_shared();

}  // namespace qx

#endif
