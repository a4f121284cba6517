// Cases that need an unprivileged user (read-only folders, refused permissions). Root passes
// every permission check, so under root the running case is started once more in a child
// process as the user "nobody" (setpriv), and its result is this case's result.
//
//   TEST(Suite, ReadOnlyFolder) {
//     if (testing::ran_unprivileged()) return;
//     ... the case itself, now without root ...
//   }
#ifndef QX_TESTS_SUPPORT_UNPRIVILEGED_H
#define QX_TESTS_SUPPORT_UNPRIVILEGED_H

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qx::testing {

// The user id and group id the case runs as when started by root.
inline constexpr const char* kUnprivilegedId = "65534";

// False when the caller runs unprivileged already and should go on with the case. True when
// the case was run (or skipped, saying why) in a child process as an unprivileged user: the
// caller returns at once.
inline bool ran_unprivileged() {
  if (::geteuid() != 0) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const char* setpriv = "/usr/bin/setpriv";
  if (ec || ::access(setpriv, X_OK) != 0) {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    if (ci) {
      ADD_FAILURE() << "as root this case needs setpriv (util-linux) to run as an unprivileged user";
    } else {
      [] { GTEST_SKIP() << "as root this case needs setpriv (util-linux) to run as an unprivileged user"; }();
    }
    return true;
  }
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Temporary folders under /tmp: a TMPDIR of root's may be closed to the child.
  std::vector<std::string> args = {setpriv, std::string("--reuid=") + kUnprivilegedId,
                                   std::string("--regid=") + kUnprivilegedId, "--clear-groups",
                                   "--", "/usr/bin/env", "TMPDIR=/tmp", "HOME=/tmp", self, filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "setpriv could not be started";
    return true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case failed as user " << kUnprivilegedId << " (its output is above)";
  return true;
}

}  // namespace qx::testing

#endif
