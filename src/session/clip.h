// Clipboard sync: a small watcher over the local clipboard that writes the other side's
// text and reports, at most every 600 ms, text the local user copied. Its memory of the last
// text keeps a text from bouncing back and forth. The host's input thread owns one; the
// viewer runs one in its clipboard thread.
//
//   ClipboardWatcher, clipboard_watcher_new, clipboard_write, clipboard_poll,
//   viewer_clipboard_thread
#ifndef QX_SESSION_CLIP_H
#define QX_SESSION_CLIP_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/shared.h"
#include "platform/clipboard.h"

namespace qx {

inline constexpr std::chrono::milliseconds CLIPBOARD_POLL_INTERVAL{600};

struct ClipboardWatcher {
  std::shared_ptr<ClipboardService> pasteboard;  // none: writes and polls do nothing
  std::string last;                              // last text written or reported
  std::chrono::steady_clock::time_point next_check;
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};

// Over the process's clipboard service (none when there is no display).
ClipboardWatcher clipboard_watcher_new();
// Over a given clipboard and clock (tests).
ClipboardWatcher clipboard_watcher_new(std::shared_ptr<ClipboardService> pasteboard,
                                       std::function<std::chrono::steady_clock::time_point()> clock);

// Puts the other side's text on the clipboard unless it equals `last`. A failure is printed
// and appended to "debug.log" in the configuration folder; it is never reported further.
void clipboard_write(ClipboardWatcher& watcher, const std::string& text);

// A new local text (not empty, not `last`, at most 256 KiB), read at most every 600 ms.
std::optional<std::string> clipboard_poll(ClipboardWatcher& watcher);

// The viewer's loop: while viewer_connected is set and no stop is requested, writes the
// host's text from clipboard_in and posts local changes, every 150 ms.
void viewer_clipboard_thread(std::stop_token stop, SharedHandle shared,
                             std::function<ClipboardWatcher()> make_watcher = {});

}  // namespace qx

#endif
