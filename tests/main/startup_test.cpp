/*
 * Runs run_startup() against a temporary folder and checks what it puts into the shared state and
 * onto the disk. The fixture clears the variables that could steer the start, then points
 * QX_CONFIG and HOME into that folder. Tests vary the outcome by setting variables or placing
 * files before the call, so the order of those steps matters.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config.h"
#include "support/env_guard.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using qx::testing::EnvGuard;
using qx::testing::TempDir;

class Startup : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: members are initialized in order, and this one is built from it.
  fs::path cfg = tmp / "cfg";
  EnvGuard env;
  void SetUp() override {
    for (const char* v : {"QX_RELAY", "QX_PASSWORD", "USERPROFILE", "APPDATA", "ProgramData"}) env.unset(v);
    env.set("QX_CONFIG", cfg.string());
    env.set("HOME", (tmp / "home").string());
  }
  void keep_password(const std::string& pw) {
    // An ofstream does not create folders, so the folder has to exist before the file is opened.
    fs::create_directories(cfg);
    std::ofstream(cfg / "password.txt") << pw;
  }
};

TEST_F(Startup, FixesPasswordRelayAndFirstTexts) {
  StartupContext ctx = run_startup();
  EXPECT_EQ(ctx.shared->relay_url, BUILTIN_RELAY_URL);
  EXPECT_EQ(ctx.shared->session_password.get().size(), 8u);
  EXPECT_EQ(ctx.identity.size(), 64u);
  EXPECT_TRUE(fs::exists(cfg / "identity.txt"));
  EXPECT_EQ(ctx.shared->host_status.get(), "Starte...");
  EXPECT_EQ(ctx.shared->session_line.get(), "Keine aktive Sitzung");
  EXPECT_EQ(ctx.shared->download_dir.get(), tmp / "home/Downloads/Quorvantel");
  EXPECT_TRUE(fs::is_directory(tmp / "home/Downloads/Quorvantel"));
}

TEST_F(Startup, PasswordSources) {
  keep_password("behalten9");
  EXPECT_EQ(run_startup().shared->session_password.get(), "behalten9");
  env.set("QX_PASSWORD", "fest");
  EXPECT_EQ(run_startup().shared->session_password.get(), "fest");
  env.set("QX_PASSWORD", "");
  EXPECT_EQ(run_startup().shared->session_password.get(), "") << "an empty value counts as set";
  std::ifstream in(cfg / "password.txt");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "behalten9") << "the kept password is left as it was";
}

TEST_F(Startup, RelayUrlIsUsedUnchanged) {
  env.set("QX_RELAY", " ws://127.0.0.1:1/qx/ws ");
  EXPECT_EQ(run_startup().shared->relay_url, " ws://127.0.0.1:1/qx/ws ");
}

TEST_F(Startup, DownloadFolderSources) {
  // HOME is still set by SetUp, so this shows that USERPROFILE wins over it.
  env.set("USERPROFILE", (tmp / "profile").string());
  EXPECT_EQ(run_startup().shared->download_dir.get(), tmp / "profile/Downloads/Quorvantel");
  env.unset("USERPROFILE");
  env.unset("HOME");
  EXPECT_EQ(run_startup().shared->download_dir.get(), cfg / "files");
  EXPECT_TRUE(fs::is_directory(cfg / "files"));
}

TEST_F(Startup, MarkerFiles) {
  StartupContext plain = run_startup();
  EXPECT_TRUE(plain.shared->auto_update.load());
  EXPECT_TRUE(plain.shared->clipboard_sharing.load());
  // Also creates cfg if needed, which the file written next relies on.
  fs::create_directories(cfg / "noupdate");  // a folder counts as well
  // The file stays empty: its presence alone switches clipboard sharing off.
  std::ofstream(cfg / "noclip") << "";
  StartupContext marked = run_startup();
  EXPECT_FALSE(marked.shared->auto_update.load());
  EXPECT_FALSE(marked.shared->clipboard_sharing.load());
}

}  // namespace
}  // namespace qx
