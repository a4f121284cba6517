// The interface self-test modes of the window:
//   "--uitest"    every screen drawn without a display; "UITEST OK" or "UITEST FAIL"
//   "--shot [FILE] [--view V] [--tab T] [--demo] [--knock] [--meetdemo N] [--meetshot ROOM PASS]"
//                 the real window photographed into a JPEG file; status 2 without a picture
#ifndef QX_MAIN_UI_MODES_H
#define QX_MAIN_UI_MODES_H

#include "main/cascade.h"
#include "main/startup.h"
#include "selftest/ui_shot.h"

namespace qx {

ShotOptions shot_options(const Args& args);

int run_uitest_mode(const StartupContext& ctx, const Args& args);
int run_shot(const StartupContext& ctx, const Args& args);

}  // namespace qx

#endif
