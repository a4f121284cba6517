#include "main/cascade.h"

#include <cstdio>
#include <string_view>

namespace qx {

int run_switch_cascade(const StartupContext& ctx, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-V") {
      std::printf("%s %s\n", PRODUCT_NAME, PROGRAM_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "FAIL: noch nicht gebaut\n");
  return 1;
}

}  // namespace qx
