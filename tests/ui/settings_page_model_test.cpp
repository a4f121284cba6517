// The settings page without drawing: the permanent-password rules and their file, bullets,
// the language field's text and the clipboard marker.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "session/hostside.h"
#include "ui/pages/settings_page_model.h"

namespace qx {
namespace {

// Checks how permanent passwords are accepted, written as JSON and read back, along with their
// masking, the language text and a marker file. The rule tests work on lists and strings in
// memory. The tests that touch the disk use this fixture, which points QX_CONFIG at a fresh
// temporary folder, so the code under test reads and writes there and not in the user's own
// configuration. The variable belongs to the whole process, so TearDown unsets it before deleting
// the folder.
class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qx-settings-test.XXXXXX";
    root_ = mkdtemp(tmpl);
    // Only root_ exists at this point. The cfg folder is left out on purpose of the setup, so a
    // successful save also shows that missing folders are created.
    dir_ = root_ / "cfg";
    ::setenv("QX_CONFIG", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QX_CONFIG");
    // Restores the owner's access to root_ before the removal; an error here lands in ec and does
    // not throw.
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_);
  }
  // Returns the file's bytes unchanged; a file that cannot be opened gives an empty string.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path root_, dir_;
};

TEST(PermanentPasswords, SubmitRules) {
  std::vector<PermanentPassword> list;
  struct Row {
    const char* label;
    const char* pw;
    const char* refusal;  // nullptr: added
  };
  // The rows share one list, so their order matters: "geheim1" is a duplicate only because the row
  // before it stored the same password with its blanks trimmed.
  const Row rows[] = {
      {"", "12345", "set.pw_min"},
      {"", "   12345   ", "set.pw_min"},          // blanks do not count
      {"", "äöüßéè", nullptr},                     // six characters, twelve bytes
      {" Handy ", "  geheim1  ", nullptr},
      {"x", "geheim1", "set.pw_dup"},
      {"", "geheim2", nullptr},
  };
  for (const auto& r : rows) {
    // Fresh copies per row, because an accepted submit empties both strings.
    std::string label = r.label, pw = r.pw;
    const auto refusal = submit_permanent_password(list, label, pw);
    if (r.refusal) {
      EXPECT_EQ(refusal, std::optional<std::string>(r.refusal)) << r.pw;
      EXPECT_EQ(pw, r.pw) << "the fields keep their text";
    } else {
      EXPECT_FALSE(refusal) << r.pw << " " << refusal.value_or("");
      EXPECT_TRUE(pw.empty() && label.empty());
    }
  }
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].label, "#1");
  EXPECT_EQ(list[1].label, "Handy");
  EXPECT_EQ(list[1].password, "geheim1");
  // An empty label becomes the entry's position in the list. "Handy" counts too, so the third
  // entry is #3 and not #2.
  EXPECT_EQ(list[2].label, "#3");
  // Adds passwort0 to passwort6, which brings the list from three entries to ten.
  for (int i = 0; list.size() < 10; ++i) {
    std::string label, pw = "passwort" + std::to_string(i);
    ASSERT_FALSE(submit_permanent_password(list, label, pw));
  }
  // Long enough and not yet in the list, so only the limit of ten can refuse it.
  std::string label, pw = "einelfter";
  EXPECT_EQ(submit_permanent_password(list, label, pw), std::optional<std::string>("set.pw_max"));
}

TEST(PermanentPasswords, FileHoldsOnlyUsableEntries) {
  std::vector<PermanentPassword> list = {{"a", "geheim1"}, {"kurz", "12345"}, {"leer", ""},
                                         {"doppelt", "geheim1"}, {"b", "geheim2"}};
  // Makes thirteen entries. The cut to ten comes before the filtering, so the last one kept is
  // weiteres4; filtering first would have let weiteres7 through.
  for (int i = 0; i < 8; ++i) list.push_back({"n", "weiteres" + std::to_string(i)});
  const auto back = parse_password_list(password_list_json(list));
  // Of the first ten: two short or empty, one repeat left out.
  ASSERT_EQ(back.size(), 7u);
  EXPECT_EQ(back[0].password, "geheim1");
  EXPECT_EQ(back[1].password, "geheim2");
  EXPECT_EQ(back.back().password, "weiteres4");
  EXPECT_EQ(password_list_json({}), "[]");
  EXPECT_EQ(password_list_json({{"A", "geheim1"}}), "[\n  {\n    \"label\": \"A\",\n    \"pw\": \"geheim1\"\n  }\n]");
}

TEST_F(SettingsFolder, SavedFileIsPrivateAndReadByTheHost) {
  // "kurz" has four characters, so it is dropped without making the save fail.
  ASSERT_TRUE(save_password_list({{"Handy", "geheim1"}, {"x", "kurz"}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "passwords.json").c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto loaded = load_password_list();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].label, "Handy");
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(SettingsFolder, FailedWritesReportAndLeaveNothingBehind) {
  // The file's place is taken by a folder: the write fails, no temporary file stays.
  std::filesystem::create_directories(dir_ / "passwords.json" / "x");
  const auto blocked = save_password_list({{"Handy", "geheim1"}});
  EXPECT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  // The configuration folder cannot be made: a regular file stands in its path.
  std::ofstream(root_ / "plain") << "x";
  ::setenv("QX_CONFIG", (root_ / "plain" / "cfg").c_str(), 1);
  // A folder cannot be created below a regular file, so this save fails before there is a place to
  // write to.
  const auto no_folder = save_password_list({{"Handy", "geheim1"}});
  EXPECT_FALSE(no_folder);
  EXPECT_FALSE(no_folder.error().empty());
}

// One bullet per character, not per byte, with at least one for an empty password and at most
// sixteen.
TEST(PermanentPasswords, Bullets) {
  const std::string dot = "\xE2\x80\xA2";
  auto times = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += dot;
    return s;
  };
  EXPECT_EQ(password_bullets(""), times(1));
  EXPECT_EQ(password_bullets("äöü"), times(3));
  EXPECT_EQ(password_bullets(std::string(30, 'x')), times(16));
}

TEST(SettingsPage, LanguageChoiceText) {
  EXPECT_EQ(language_choice_text("de"), "Deutsch");
  EXPECT_EQ(language_choice_text("en"), "English");
  // A language code other than the two offered falls back to German.
  EXPECT_EQ(language_choice_text("fr"), "Deutsch");
}

// The marker works in reverse: the file exists while the clipboard is switched off, and switching
// it on deletes the file.
TEST_F(SettingsFolder, ClipboardMarker) {
  set_clipboard_marker(false);
  EXPECT_EQ(read("noclip"), "1");
  set_clipboard_marker(true);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "noclip"));
}

}  // namespace
}  // namespace qx
