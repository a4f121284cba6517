// The command-line switch cascade: the first mode whose switch is present runs.
#ifndef QX_MAIN_CASCADE_H
#define QX_MAIN_CASCADE_H

#include "main/startup.h"

namespace qx {

// Runs the mode of the first switch present; returns the exit status of the process.
int run_switch_cascade(const StartupContext& ctx, int argc, char** argv);

}  // namespace qx

#endif
