// The Devices page with its details column and row menu, and the add-device dialog.
//
//   devices_page_controller   preparation, the page, then the actions of the frame
//   apply_device_actions      the requests of one frame, in their fixed order
#ifndef QX_UI_PAGES_DEVICES_PAGE_H
#define QX_UI_PAGES_DEVICES_PAGE_H

#include "ui/app.h"
#include "ui/pages/devices_page_model.h"

namespace qx {

void devices_page_controller(App& app);
void apply_device_actions(App& app, const DeviceActions& actions);

}  // namespace qx

#endif
