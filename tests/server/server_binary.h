// The quorvantel-server executable the process tests start: next to the test binary (the
// build makes it before them).
#ifndef QX_TESTS_SERVER_SERVER_BINARY_H
#define QX_TESTS_SERVER_SERVER_BINARY_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qx::testing {

inline std::filesystem::path server_binary() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "quorvantel-server";
}

// True when the case must stop because the executable is missing: skipped with the reason,
// and under CI (CI=true) a failure, so that a green run never hides the cases it left out.
inline bool server_binary_missing() {
  const auto path = server_binary();
  if (std::filesystem::exists(path)) return false;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") {
    ADD_FAILURE() << "quorvantel-server is not built next to the tests: " << path;
  } else {
    [&] { GTEST_SKIP() << "quorvantel-server is not built next to the tests: " << path; }();
  }
  return true;
}

}  // namespace qx::testing

#endif
