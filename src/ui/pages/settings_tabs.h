// The settings tabs drawn in files of their own; the settings page calls them inside its cards.
#ifndef QX_UI_PAGES_SETTINGS_TABS_H
#define QX_UI_PAGES_SETTINGS_TABS_H

#include <string>

#include "ui/app.h"

namespace qx {

// The shown account status line (a text key with its argument, or a text as it stands).
std::string account_status_text(const AccountStatus& status);
void account_card(App& app);
void account_privacy_card();

// The rollout tab's step 1: a waiting worker result is applied.
void rollout_apply_result(App& app);
void rollout_sign_in_card(App& app);
void rollout_create_card(App& app);
void rollout_status_card(App& app);

void feedback_card(App& app);
// The device names and the system's defaults, read from the sound server (slow: a worker's job).
SoundDeviceLists scan_sound_devices();
void sound_card(App& app, Appearance& copy);
// What the send button does: the report goes to the feedback address on a worker.
bool send_feedback_report(App& app);

}  // namespace qx

#endif
