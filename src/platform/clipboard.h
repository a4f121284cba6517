// The system clipboard as the sessions see it: read and write text. The X11 service that
// fills it is in platform/x11_clipboard.h.
//
//   ClipboardService
#ifndef QX_PLATFORM_CLIPBOARD_H
#define QX_PLATFORM_CLIPBOARD_H

#include <cstddef>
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

}  // namespace qx

#endif
