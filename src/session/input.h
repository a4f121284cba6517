// Host input injection: the input thread of a host session turns the viewer's pointer, wheel
// and key messages into input events on the shared display, keeps the host's clipboard in
// step with the viewer's, hands file messages to the host's own transfer state, and answers
// special actions with a notice.
//
//   Mapping:   special_key, pointer_key, map_pointer, Injection, inject_input
//   Thread:    HostInputOptions, host_input_thread
//   Viewer:    viewer_key_releases (what a viewer sends when its session ends on its own)
#ifndef QX_SESSION_INPUT_H
#define QX_SESSION_INPUT_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/queue.h"
#include "core/shared.h"
#include "platform/input.h"
#include "session/clip.h"
#include "session/geometry.h"
#include "session/xfer.h"

namespace qx {

// The key of a special key code (1 to 41); nothing for the codes without one.
std::optional<NamedKey> special_key(std::uint32_t code);

// PointerButton code: 0 left, 1 right, 2 middle, 3 back, 4 forward, anything else left.
PointerKey pointer_key(std::uint8_t code);

// A pointer position on the 0..10000 scale in root-window coordinates (64-bit, truncating;
// values above 10000 are not clamped).
std::pair<std::int64_t, std::int64_t> map_pointer(const CaptureGeometry& geometry, std::uint32_t px, std::uint32_t py);

// What injection needs across messages: the layer, the double-click interval and per
// button the click count and time of the last press.
struct Injection {
  std::unique_ptr<InputLayer> layer;
  std::chrono::steady_clock::duration double_click{std::chrono::milliseconds(400)};
  std::array<std::uint64_t, 5> clicks{};
  std::array<std::chrono::steady_clock::time_point, 5> last_press{};

  Injection(std::unique_ptr<InputLayer> l, std::chrono::steady_clock::duration interval,
            std::chrono::steady_clock::time_point start);
};

// SpecialAction code with which a viewer lets go of everything it holds pressed here.
inline constexpr std::uint8_t RELEASE_HELD_KEYS = 6;

// Applies one pointer, wheel or key message; other kinds are left alone.
void inject_input(Injection& injection, const SessionMsg& message, const CaptureGeometry& geometry,
                  std::chrono::steady_clock::time_point now);

// The platform parts the thread uses; tests replace them.
struct HostInputOptions {
  std::function<Result<std::unique_ptr<InputLayer>>()> open_layer;  // empty: XTest on $DISPLAY
  std::function<ClipboardWatcher()> make_watcher;                   // empty: the process's clipboard
  TransferClock transfer_clock;                                     // empty: the steady clock
};

// The thread body. Ends when `stop` is raised, the input queue closes, or the session queue
// is found closed while clipboard text goes out. Its transfer state lives in
// `host_transfer_state`, apart from a viewer session's in the same process.
void host_input_thread(Receiver<SessionMsg> input, SharedGeometry geometry, Sender<Bytes> session_queue,
                       std::shared_ptr<std::atomic<bool>> stop, SharedHandle shared, HostInputOptions options = {});

// The releases of the modifier keys (Shift, Control, Option, Command) a viewer sends before
// "bye" when its session ends on its own, so that nothing stays held on the host.
std::vector<SessionMsg> viewer_key_releases();

}  // namespace qx

#endif
