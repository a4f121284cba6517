// The rooms this program created keep their passwords across runs, sealed in a private file,
// and a click on a listed meeting joins with a kept password or asks for one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/config.h"
#include "meetui/meet_rooms.h"
#include "support/env_guard.h"

namespace qx::meetui {
namespace {

struct RoomsHome {
  testing::EnvGuard env;
  testing::TempDir dir;
  RoomsHome() { env.set("QX_CONFIG", (dir / "cfg").string()); }
  std::filesystem::path file() const { return dir / "cfg" / "meet_rooms.json"; }
  std::string content() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(KeptRooms, CreatedRoomsComeBackAfterARestartWithTheirPasswordsNeverInTheClear) {
  RoomsHome home;
  auto none = load_kept_rooms();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->passwords.empty());

  KeptRooms rooms;
  ASSERT_TRUE(keep_room(rooms, MeetingInfo{"111-222-333", "Team", "geheim-Pw1", ""}));
  ASSERT_TRUE(keep_room(rooms, MeetingInfo{"444-555-666", "", "anderes-Pw2", ""}));
  struct stat st{};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = home.content();
  EXPECT_EQ(text.find("geheim-Pw1"), std::string::npos) << text;
  EXPECT_EQ(text.find("anderes-Pw2"), std::string::npos) << text;
  EXPECT_NE(text.find("111-222-333"), std::string::npos) << text;

  auto again = load_kept_rooms();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->passwords, (std::map<std::string, std::string>{{"111-222-333", "geheim-Pw1"}, {"444-555-666", "anderes-Pw2"}}));
}

TEST(KeptRooms, TheOldestGoBeyondTheLimitAndARenewedRoomCountsAsNew) {
  RoomsHome home;
  KeptRooms rooms;
  for (std::size_t k = 0; k < kKeptRoomsMax; ++k) ASSERT_TRUE(keep_room(rooms, MeetingInfo{"r" + std::to_string(k), "", "p", ""}));
  ASSERT_TRUE(keep_room(rooms, MeetingInfo{"r0", "", "neu", ""}));  // renewed: now the newest
  ASSERT_TRUE(keep_room(rooms, MeetingInfo{"extra", "", "x", ""}));
  auto again = load_kept_rooms();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->passwords.size(), kKeptRoomsMax);
  EXPECT_EQ(again->passwords.count("r1"), 0u) << "the oldest went";
  EXPECT_EQ(again->passwords.at("r0"), "neu");
  EXPECT_EQ(again->passwords.count("extra"), 1u);
}

TEST(KeptRooms, AnUnreadableFileIsAFailureAndADamagedEntryIsSkipped) {
  RoomsHome home;
  std::filesystem::create_directories(home.dir / "cfg");
  { std::ofstream(home.file()) << "{kaputt"; }
  EXPECT_FALSE(load_kept_rooms());
  { std::ofstream(home.file()) << R"({"rooms":[{"id":"1","secret":"00ff"},{"id":2}]})"; }
  auto loaded = load_kept_rooms();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->passwords.empty());
}

TEST(KeptRooms, ARowJoinsWithTheKeptPasswordOrAsksForIt) {
  KeptRooms rooms;
  rooms.passwords = {{"111", "kept"}, {"222", ""}};
  struct Case {
    MeetingInfo listed;
    const char* password;
    bool ask;
  } cases[] = {
      {{"111", "Team", "vom-server", ""}, "kept", false},
      {{"222", "", "vom-server", ""}, "", false},  // created here without a password
      {{"333", "Fremd", "vom-server", ""}, "", true},
      {{"333", "", "", ""}, "", true},
  };
  for (const auto& c : cases) {
    const RowJoin j = row_join(c.listed, rooms);
    EXPECT_EQ(j.meeting.id, c.listed.id);
    EXPECT_EQ(j.meeting.titel, c.listed.titel);
    EXPECT_EQ(j.meeting.passwort, c.password) << c.listed.id;
    EXPECT_EQ(j.ask_password, c.ask) << c.listed.id;
  }
}

}  // namespace
}  // namespace qx::meetui
