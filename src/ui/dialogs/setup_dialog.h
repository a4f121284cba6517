// The setup-link dialog: claims a one-time setup link for this device.
//
//   SETUP_NO_OWN_ID          the refusal while the relay has not assigned this device's number
//   apply_setup_claim        takes a finished claim over (also after the dialog was closed)
//   submit_setup_claim       checks the name and starts the claim
#ifndef QX_UI_DIALOGS_SETUP_DIALOG_H
#define QX_UI_DIALOGS_SETUP_DIALOG_H

#include "ui/app.h"

namespace qx {

inline constexpr const char* SETUP_NO_OWN_ID = "Die eigene ID ist noch nicht bekannt – bitte einen Moment warten.";

void apply_setup_claim(App& app);
// True when a claim was started.
bool submit_setup_claim(App& app);

}  // namespace qx

#endif
