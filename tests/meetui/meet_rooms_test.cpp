// The rooms this program created keep their passwords across runs, sealed in a private file,
// and a click on a listed meeting joins with a kept password or asks for one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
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
  void make_dir() const { std::filesystem::create_directories(dir / "cfg"); }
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

// What stands where the file should be decides whether it is read: only a regular file within
// the size bound is, and nothing blocks (a FIFO without a writer) or grows without end (a
// device). Each failure names what it found.
TEST(KeptRooms, OnlyARegularFileOfBoundedSizeIsReadAndNothingWaits) {
  struct Case {
    const char* what;
    std::function<void(const RoomsHome&)> place;
    const char* reason;  // nullptr: read
  } cases[] = {
      {"a FIFO", [](const RoomsHome& h) { ASSERT_EQ(::mkfifo(h.file().c_str(), 0600), 0); }, "keine gewöhnliche Datei"},
      {"a link to /dev/zero", [](const RoomsHome& h) { std::filesystem::create_symlink("/dev/zero", h.file()); },
       "Verknüpfung"},
      {"a link to a good file",
       [](const RoomsHome& h) {
         { std::ofstream(h.dir / "elsewhere.json") << R"({"rooms":[]})"; }
         std::filesystem::create_symlink(h.dir / "elsewhere.json", h.file());
       },
       "Verknüpfung"},
      {"a folder", [](const RoomsHome& h) { std::filesystem::create_directory(h.file()); }, "keine gewöhnliche Datei"},
      {"a file beyond the bound",
       [](const RoomsHome& h) {
         std::ofstream(h.file()) << R"({"rooms":[]})" << std::string(kKeptRoomsFileMax, ' ');
       },
       "größer als"},
      {"the largest entries the program keeps, as many as it keeps",
       [](const RoomsHome& h) {
         std::ofstream out(h.file());
         out << R"({"rooms":[)";
         for (std::size_t k = 0; k < kKeptRoomsMax; ++k)
           out << (k ? "," : "") << R"({"id":")" << std::string(kKeptRoomIdMax - 3, '9') << k + 100 << R"(","secret":")"
               << std::string(kKeptRoomSecretMax, 'a') << R"("})";
         out << "]}";
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomsHome home;
    home.make_dir();
    c.place(home);
    auto pending = std::async(std::launch::async, [] { return load_kept_rooms(); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits";
      // Let a reader blocked on the FIFO go, so that the test can end.
      const int fd = ::open(home.file().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    const Result<KeptRooms> loaded = pending.get();
    if (!c.reason) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->order.size(), kKeptRoomsMax) << "kept, though this installation cannot open them";
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
  }
}

// A file shared by two installations (a copied configuration folder, a second account on
// the same home): each keeps the other's rooms when it writes, and opens its own.
TEST(KeptRooms, EntriesSealedByAnotherInstallationAreKeptWhenTheFileIsWritten) {
  testing::EnvGuard env;
  testing::TempDir dir;
  const auto a = dir / "a", b = dir / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  // The file as the other installation left it, read by `to`.
  const auto read_as = [&](const std::filesystem::path& to, const std::filesystem::path& from) {
    env.set("QX_CONFIG", to.string());
    if (std::filesystem::exists(from / "meet_rooms.json"))
      std::filesystem::copy_file(from / "meet_rooms.json", to / "meet_rooms.json",
                                 std::filesystem::copy_options::overwrite_existing);
    return load_kept_rooms();
  };
  using Passwords = std::map<std::string, std::string>;
  auto rooms_a = read_as(a, b);
  ASSERT_TRUE(rooms_a && keep_room(*rooms_a, MeetingInfo{"111-111-111", "", "pw-von-a", ""}));

  auto rooms_b = read_as(b, a);
  ASSERT_TRUE(rooms_b) << rooms_b.error();
  EXPECT_TRUE(rooms_b->passwords.empty()) << "B cannot open A's password";
  ASSERT_TRUE(keep_room(*rooms_b, MeetingInfo{"222-222-222", "", "pw-von-b", ""}));
  ASSERT_TRUE(keep_room(*rooms_b, MeetingInfo{"333-333-333", "", "pw-von-b2", ""}));

  rooms_a = read_as(a, b);
  ASSERT_TRUE(rooms_a) << rooms_a.error();
  EXPECT_EQ(rooms_a->passwords, (Passwords{{"111-111-111", "pw-von-a"}}));
  EXPECT_EQ(rooms_a->order, (std::vector<std::string>{"111-111-111", "222-222-222", "333-333-333"}));
  // A writes in turn: B's rooms survive that as well.
  ASSERT_TRUE(keep_room(*rooms_a, MeetingInfo{"444-444-444", "", "pw-von-a2", ""}));
  rooms_b = read_as(b, a);
  ASSERT_TRUE(rooms_b) << rooms_b.error();
  EXPECT_EQ(rooms_b->passwords, (Passwords{{"222-222-222", "pw-von-b"}, {"333-333-333", "pw-von-b2"}}));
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
