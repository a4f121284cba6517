// Opening the main window once no command-line mode was chosen: start-hidden flag, a link
// argument handed to the running window, the pending setup link, the window icon, the run.
//
//   find_link_argument   the first argument that begins with "quorvantel:" (trimmed, any case)
//   run_main_window      runs the window until it closes; the exit status of the process
#ifndef QX_MAIN_WINDOW_START_H
#define QX_MAIN_WINDOW_START_H

#include <optional>
#include <string>

#include "main/cascade.h"

namespace qx {

std::optional<std::string> find_link_argument(const Args& args);
int run_main_window(const StartupContext& ctx, const Args& args);

}  // namespace qx

#endif
