/*
 * Checks how the configuration folder is chosen and how the identity, kept password, device name
 * and capture log are read from it and written to it. The ConfigFolder fixture points QX_CONFIG at
 * a folder that does not exist yet, so load_identity has to create it. Tests then compare return
 * values with the raw files through slurp, put and mode_of. Folder choice, name clean-up and
 * address detection run from case tables, and two tests let eight threads work on the same folder
 * at once.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/env_guard.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using qx::testing::EnvGuard;
using qx::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the next call already finds
  // the whole content.
  std::ofstream(p, std::ios::binary) << content;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the nine permission bits and drops the file type, so the result compares directly with
  // 0600 or 0700.
  return st.st_mode & 0777;
}

// Every variable config_dir looks at, cleared, with the given ones set.
struct ConfigEnv {
  EnvGuard env;
  explicit ConfigEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    // Clearing comes before setting, so a variable of the machine running the tests cannot win
    // over the ones a case names.
    for (const char* v : {"QX_CONFIG", "ProgramData", "APPDATA", "HOME"}) env.unset(v);
    for (auto& [k, v] : vars) env.set(k, v);
  }
};

TEST(ConfigDir, ResolutionOrder) {
  TempDir t;
  put(t / "pd-with/Quorvantel/identity.txt", "x");
  fs::create_directories(t / "pd-without/Quorvantel");
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> vars;
    fs::path expected;
  } cases[] = {
      {"QX_CONFIG wins", {{"QX_CONFIG", "/cfg"}, {"HOME", "/h"}}, "/cfg"},
      {"QX_CONFIG blanks only is ignored", {{"QX_CONFIG", "   "}, {"HOME", "/h"}}, "/h/.config/quorvantel"},
      {"QX_CONFIG with a leading blank is used with it", {{"QX_CONFIG", " /cfg"}}, " /cfg"},
      {"ProgramData with identity", {{"ProgramData", (t / "pd-with").string()}, {"HOME", "/h"}},
       t / "pd-with/Quorvantel"},
      {"ProgramData without identity", {{"ProgramData", (t / "pd-without").string()}, {"HOME", "/h"}},
       "/h/.config/quorvantel"},
      {"APPDATA before HOME", {{"APPDATA", "/a"}, {"HOME", "/h"}}, "/a/Quorvantel"},
      {"HOME", {{"HOME", "/h"}}, "/h/.config/quorvantel"},
      {"nothing", {}, ".quorvantel"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    for (const char* v : {"QX_CONFIG", "ProgramData", "APPDATA", "HOME"}) env.unset(v);
    for (auto& [k, v] : c.vars) env.set(k, v);
    EXPECT_EQ(config_dir(), c.expected) << c.what;
  }
}

// Member order matters: dir is built from tmp and env from dir, and they are destroyed the other
// way round.
class ConfigFolder : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp / "cfg";
  ConfigEnv env{{"QX_CONFIG", dir.string()}};
};

TEST_F(ConfigFolder, NewIdentityIsPrivateAndStable) {
  std::string id = load_identity();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "identity.txt"), 0600u);
  EXPECT_EQ(slurp(dir / "identity.txt"), id);
  EXPECT_EQ(load_identity(), id);
}

TEST_F(ConfigFolder, IdentityFileCases) {
  // Holds upper-case letters on purpose: a newly made identity matches [0-9a-f] only, so getting
  // this value back proves that the file was read and not replaced. Two of the rejected cases are
  // still 64 bytes long, 1 + 63 and 2 + 62, and so fail on their content alone.
  const std::string valid = "0123456789ABCDEFabcdef0123456789abcdef0123456789abcdef0123456789";
  struct Case {
    const char* what;
    std::string content;
    bool kept;
  } cases[] = {
      {"64 digits with a line end", valid + "\n", true},
      {"upper-case letters stay", "  " + valid + " ", true},
      {"63 digits", valid.substr(1), false},
      {"a letter g", "g" + valid.substr(1), false},
      {"not UTF-8", std::string("\xff\xfe") + valid.substr(2), false},
  };
  for (const auto& c : cases) {
    // Also removes identity.txt.bad and capture.log of the previous case, which the checks below
    // would otherwise find.
    fs::remove_all(dir);
    put(dir / "identity.txt", c.content);
    std::string id = load_identity();
    if (c.kept) {
      EXPECT_EQ(id, valid) << c.what;
      EXPECT_FALSE(fs::exists(dir / "identity.txt.bad")) << c.what;
    } else {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << c.what;
      EXPECT_EQ(slurp(dir / "identity.txt"), id) << c.what;
      EXPECT_EQ(slurp(dir / "identity.txt.bad"), c.content) << c.what << ": the old file is kept";
      EXPECT_NE(slurp(dir / "capture.log").find("identity.txt.bad"), std::string::npos) << c.what;
    }
  }
}

TEST_F(ConfigFolder, UnreadableIdentityIsKeptAside) {
  fs::create_directories(dir / "identity.txt");  // exists, cannot be read as a file
  std::string id = load_identity();
  EXPECT_TRUE(fs::is_directory(dir / "identity.txt.bad"));
  EXPECT_EQ(slurp(dir / "identity.txt"), id);
}

TEST_F(ConfigFolder, ConcurrentStartsAgreeOnOneIdentity) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts, so each thread writes to its own
  // element without a lock and no reference moves.
  for (auto& id : ids) threads.emplace_back([&id] { id = load_identity(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(slurp(dir / "identity.txt"), ids[0]);
}

TEST_F(ConfigFolder, KeptPassword) {
  EXPECT_EQ(load_kept_password(), std::nullopt);
  ASSERT_TRUE(store_kept_password("  geheim1  "));
  EXPECT_EQ(slurp(dir / "password.txt"), "geheim1");
  EXPECT_EQ(mode_of(dir / "password.txt"), 0600u);
  EXPECT_EQ(load_kept_password(), "geheim1");
  put(dir / "password.txt", "   \n");
  EXPECT_EQ(load_kept_password(), std::nullopt);
  // A blank password counts as none: storing it removes the file and still reports success.
  ASSERT_TRUE(store_kept_password(std::string("   ")));
  EXPECT_FALSE(fs::exists(dir / "password.txt"));
  EXPECT_TRUE(store_kept_password(std::nullopt)) << "removing a missing file succeeds";
}

TEST(RandomCode, EightCharactersOfTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string c = random_code();
    ASSERT_EQ(c.size(), 8u);
    for (char ch : c) {
      ASSERT_NE(std::string("abcdefghijkmnpqrstuvwxyz23456789").find(ch), std::string::npos) << c;
      seen.insert(ch);
    }
  }
  // The alphabet has 24 letters (no l, no o) and 8 digits. With even draws, one given character
  // stays unseen in 200 * 8 = 1600 draws with probability (31/32)^1600, below 1e-21, so a failure
  // means a character cannot occur.
  EXPECT_EQ(seen.size(), 32u);
}

// Order of the steps shows in the last case: dropping the two # leaves 39 y, a blank and z, 41
// characters; the cut to 40 removes z, and trimming then removes the blank, leaving 39.
TEST(DeviceName, Sanitize) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  B\xC3\xBCro-PC #1  ", "B\xC3\xBCro-PC 1"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"####", ""},
      {"a\tb\nc", "abc"},
      {"host.name_1", "host.name_1"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},  // letters of any script
      {"##" + std::string(39, 'y') + " z", std::string(39, 'y')},  // dropped ones do not count; then trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_device_name(c.in), c.out) << c.in;
}

// The address has to stand at the start: text after a blank, a port or a prefix length may follow
// it, but a fifth number or a word in front makes it a plain name.
TEST(DeviceName, LooksLikeAddress) {
  struct Case {
    const char* text;
    bool address;
  } cases[] = {
      {"192.168.1.10", true},      {" 10.0.0.1 ", true},      {"::1", true},
      {"fe80::1", true},           {"10.0.0.1:8080", true},   {"10.0.0.0/8", true},
      {"10.0.0.1 Buero", true},    {"256.1.1.1", false},      {"01.2.3.4", false},
      {"1.2.3", false},            {"my-host.local", false},  {"", false},
      {"Buero 10.0.0.1", false},   {"1.2.3.4.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_address(c.text), c.address) << c.text;
}

TEST_F(ConfigFolder, DeviceNameCandidates) {
  env.env.unset("COMPUTERNAME");
  // An address is no use as a device name, so this candidate is passed over and HOSTNAME is taken.
  // Once a name is saved, the file wins over both.
  env.env.set("QX_NAME", "10.1.2.3");
  env.env.set("HOSTNAME", "work-pc.example.lan");
  EXPECT_EQ(load_device_name(), "work-pc.example.lan");
  ASSERT_TRUE(save_device_name("  Mein #PC "));
  EXPECT_EQ(slurp(dir / "name.txt"), "Mein PC");
  EXPECT_EQ(load_device_name(), "Mein PC");
  ASSERT_TRUE(save_device_name("###"));
  EXPECT_FALSE(fs::exists(dir / "name.txt"));
}

TEST_F(ConfigFolder, CaptureLogLines) {
  append_capture_log("nichts");  // folder missing: nothing written, nothing reported
  EXPECT_FALSE(fs::exists(dir));
  fs::create_directories(dir);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < 200; ++i) append_capture_log(std::to_string(t) + ":" + payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(slurp(dir / "capture.log"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // One digit, a colon and 300 x can only come from a single append; two writers mixed within a
    // line break the pattern. The count of 8 * 200 lines below then shows that none was lost.
    ASSERT_TRUE(std::regex_match(line, std::regex("[0-7]:x{300}"))) << "torn line " << lines;
  }
  EXPECT_EQ(lines, 1600);
}

}  // namespace
}  // namespace qx
