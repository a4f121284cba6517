// A fresh configuration folder for one test (QX_CONFIG), removed afterwards. Sessions run
// in-process here test the protocol: they neither capture the shared display (DISPLAY is
// hidden) nor open a direct path (QX_NOP2P), so their traffic is only what the test sends.
#ifndef QX_TESTS_TEMP_CONFIG_H
#define QX_TESTS_TEMP_CONFIG_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/env_guard.h"

namespace qx::test {

class TempConfig {
 public:
  TempConfig() {
    char pattern[] = "/tmp/qx-session-test.XXXXXX";
    dir_ = ::mkdtemp(pattern);
    if (const char* old = std::getenv("QX_CONFIG")) old_ = old;
    ::setenv("QX_CONFIG", dir_.c_str(), 1);
    // Sessions in these tests stay on the relay link.
    if (const char* old = std::getenv("QX_NOP2P")) old_nop2p_ = old;
    ::setenv("QX_NOP2P", "1", 1);
    env_.unset("DISPLAY");
  }
  ~TempConfig() {
    if (old_) ::setenv("QX_CONFIG", old_->c_str(), 1);
    else ::unsetenv("QX_CONFIG");
    if (old_nop2p_) ::setenv("QX_NOP2P", old_nop2p_->c_str(), 1);
    else ::unsetenv("QX_NOP2P");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
  qx::testing::EnvGuard env_;
  std::optional<std::string> old_nop2p_;
};

}  // namespace qx::test

#endif
