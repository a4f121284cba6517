// The system clipboard on X11: one selection service per process with its own thread, X
// connection and hidden window. It owns CLIPBOARD with the text last written and answers
// TARGETS, UTF8_STRING, STRING and TEXT (large texts incrementally, INCR); it reads other
// programs' text with a bounded wait, INCR included. While it owns the selection, reads
// return its own text without a transfer.
//
//   ClipboardService (interface), X11ClipboardOptions, x11_clipboard, open_x11_clipboard
#ifndef QX_PLATFORM_X11_CLIPBOARD_H
#define QX_PLATFORM_X11_CLIPBOARD_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace qx {

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  // The clipboard's text; nothing when it holds no text (empty, a picture, no owner). An
  // error when the owner does not answer in time or the text is longer than `max_bytes`.
  virtual Result<std::optional<std::string>> read_text(std::size_t max_bytes) = 0;
  // Takes the clipboard with this text (UTF-8).
  virtual Status write_text(std::string text) = 0;
};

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
