// The screens around a viewer session, as the frame update and the pages call them.
//
//   session_toolbar, audio_toggles, icon_toggle   the session window's row of controls
//   session_set_mode                              game mode or remote maintenance
//   connect_by_id, ask_by_id                      start a viewer session from the window
//   poll_window_session_end                       finishes a session being ended
//   record_partner_seconds                        a finished session's time in the address book
#ifndef QX_UI_SESSION_SESSION_SCREENS_H
#define QX_UI_SESSION_SESSION_SCREENS_H

#include <cstdint>
#include <string>

#include "core/shared.h"
#include "ui/app.h"
#include "ui/session/session_window_model.h"

namespace qx {

void session_toolbar(App& app, ToolbarActions& actions, bool floating);
void audio_toggles(SharedState& shared, float icon_size);
bool icon_toggle(std::string_view icon_name, bool selected, std::string_view tooltip, float icon_size);

void session_set_mode(App& app, std::uint8_t mode);

void connect_by_id(App& app);
void ask_by_id(App& app);

void poll_window_session_end(App& app);

void record_partner_seconds(App& app, const std::string& device_id, std::uint64_t seconds);

}  // namespace qx

#endif
