// What the window keeps for the viewer session it starts: the session task, the session being
// ended, the session window's own fields, the open panel and the Start page's switch.
#ifndef QX_UI_SESSION_UI_STATE_H
#define QX_UI_SESSION_UI_STATE_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/task_handle.h"
#include "directory/partner_ops.h"
#include "ui/file_drop_model.h"
#include "ui/session_end.h"
#include "ui/session_window_model.h"

namespace qx {

struct SessionUiState {
  bool remember_password = false;
  TaskHandle session_task;
  std::optional<PendingConnection> attempt;        // recorded once the session is connected
  SessionEnding ending;
  SessionWindowState window;
  std::unique_ptr<FilePanel> file_panel;           // made on first use
  std::optional<std::chrono::steady_clock::time_point> drop_overlay_until;
  std::optional<std::string> recent_connect;       // a number the recent card asked for this frame
  std::chrono::steady_clock::time_point drop_seam_checked_at{};
  // The access request the main window was last brought to the front for.
  std::optional<std::chrono::steady_clock::time_point> raised_for_request;
};

}  // namespace qx

#endif
