// The settings page: the tab column and the tabs' cards.
#ifndef QX_UI_PAGES_SETTINGS_PAGE_H
#define QX_UI_PAGES_SETTINGS_PAGE_H

#include "ui/app.h"

namespace qx {

void settings_layout(App& app);
// Stores the appearance, takes it into the application object, switches language and theme.
void save_appearance(App& app, const Appearance& appearance);

// The about tab's update jobs, each on a worker owned by the window.
void start_update_check(App& app);
void start_update_install(App& app, const ReleaseInfo& release);

}  // namespace qx

#endif
