#include "main/app_main.h"

#include <cstdio>

namespace qx {

int app_main(int argc, char** argv) {
  std::printf("quorvantel %s\n", QX_VERSION);
  return 0;
}

}  // namespace qx
