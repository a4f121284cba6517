#include "main/app_main.h"

#include <cstdio>
#include <cstdlib>

#include "directory/http_client.h"
#include "main/cascade.h"
#include "main/headless.h"
#include "main/startup.h"

namespace qx {

int app_main(int argc, char** argv) {
  // Protocol lines must reach a pipe at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // libcurl's process-wide set-up, before any thread exists.
  http_global_init();
  StartupContext ctx = run_startup();
  int status = run_switch_cascade(ctx, argc, argv);
  // A mode that returns (the window was closed): a running host session ends in order.
  stop_host_side();
  std::fflush(stdout);
  std::fflush(stderr);
  // Runtime threads and detached workers may still run: end without destructors.
  std::_Exit(status);
}

}  // namespace qx
