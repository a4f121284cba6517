// Command-line self tests of paths that otherwise need a person at both ends:
//   "--inputtest ID PASSWORD"  plays a script of pointer, key, mode and clipboard messages
//                              against a host and prints the session figures
//   "--synctest [TOKEN]"       uploads the address book to the account service and lists
//                              what comes back
#ifndef QX_MAIN_SELFTESTS_H
#define QX_MAIN_SELFTESTS_H

#include "main/cascade.h"
#include "main/startup.h"

namespace qx {

int run_inputtest(const StartupContext& ctx, const Args& args);
int run_synctest(const StartupContext& ctx, const Args& args);

}  // namespace qx

#endif
