// The system clipboard on X11: one selection service per process with its own thread, X
// connection and hidden window. It owns CLIPBOARD with the text last written and answers
// TARGETS, UTF8_STRING, STRING and TEXT (large texts incrementally, INCR); it reads other
// programs' text with a bounded wait, INCR included. While it owns the selection, reads
// return its own text without a transfer.
//
//   X11ClipboardOptions, x11_clipboard, open_x11_clipboard (ClipboardService: platform/clipboard.h)
#ifndef QX_PLATFORM_X11_CLIPBOARD_H
#define QX_PLATFORM_X11_CLIPBOARD_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/clipboard.h"

namespace qx {

struct X11ClipboardOptions {
  std::chrono::milliseconds read_timeout{200};  // without progress from the owner
  std::size_t incr_threshold = 65536;           // larger answers go out incrementally, in pieces of this size
};

// The process-wide service on $DISPLAY; nothing when no display can be opened (tried again
// at the next call).
std::shared_ptr<ClipboardService> x11_clipboard();

// A service of its own (tests: two programs in one process). Releasing it stops its thread.
Result<std::shared_ptr<ClipboardService>> open_x11_clipboard(const char* display_name, X11ClipboardOptions options);

}  // namespace qx

#endif
