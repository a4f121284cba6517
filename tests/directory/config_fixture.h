// A fresh configuration folder per test (QX_CONFIG), removed afterwards.
#ifndef QX_TESTS_DIRECTORY_CONFIG_FIXTURE_H
#define QX_TESTS_DIRECTORY_CONFIG_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class ConfigFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qx-dir-test.XXXXXX";
    root_ = mkdtemp(tmpl);
    // Not created here: a test starts without a configuration folder until write() or the tested
    // code makes one.
    dir_ = root_ / "cfg";
    ::setenv("QX_CONFIG", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QX_CONFIG");
    std::filesystem::remove_all(root_);
  }
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) {
    // A missing file reads as "", just like an empty one; use exists() to tell them apart.
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }

  std::filesystem::path root_;
  std::filesystem::path dir_;
};

#endif
