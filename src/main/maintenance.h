// The maintenance rows of the switch cascade: applying an update file, the command-line
// update, the status lines, the list of displays, and the modes that exist only under
// Windows. Each prints German lines and returns status 0.
#ifndef QX_MAIN_MAINTENANCE_H
#define QX_MAIN_MAINTENANCE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/session_msg.h"
#include "directory/agent_state.h"
#include "main/cascade.h"
#include "main/startup.h"

namespace qx {

int run_apply_update(const StartupContext& ctx, const Args& args);
int run_install(const StartupContext& ctx, const Args& args);
int run_uninstall(const StartupContext& ctx, const Args& args);
int run_service(const StartupContext& ctx, const Args& args);
int run_install_service(const StartupContext& ctx, const Args& args);
int run_status(const StartupContext& ctx, const Args& args);
int run_autostart(const StartupContext& ctx, const Args& args);
int run_update(const StartupContext& ctx, const Args& args);
int run_monitors(const StartupContext& ctx, const Args& args);


// The five "--status" lines; `now` in Unix seconds (none when the clock reads before 1970).
std::vector<std::string> status_lines(const std::string& config, const std::optional<Published>& agent,
                                      std::optional<std::uint64_t> now);

// "{i}: {name} {w}x{h}" and "  (primaer)" for the primary display.
std::vector<std::string> monitor_lines(const std::vector<MonitorEntry>& monitors);

}  // namespace qx

#endif
