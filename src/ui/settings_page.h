// The settings page: the tab column and the tabs' cards.
#ifndef QX_UI_SETTINGS_PAGE_H
#define QX_UI_SETTINGS_PAGE_H

#include "ui/app.h"

namespace qx {

void settings_layout(App& app);
// Stores the appearance, takes it into the application object, switches language and theme.
void save_appearance(App& app, const Appearance& appearance);

}  // namespace qx

#endif
