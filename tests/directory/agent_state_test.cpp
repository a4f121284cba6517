/*
 * Covers the handover of the device number and session password through state.json. publish_round
 * writes them from one SharedState, and adopt_round takes them into another if the record is
 * fresh, has an id and lies in a file that others could not have written. Both rounds get the time
 * as an argument, so minutes pass here without waiting. Just the last test runs the real publisher
 * thread.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "directory/agent_state.h"

namespace qx {
namespace {

TEST(AgentState, FileTextAndReadingRules) {
  Published r{"123456789", "pa\"ss", 1700000000, "d"};
  EXPECT_EQ(published_text(r),
            "{\n  \"id\": \"123456789\",\n  \"password\": \"pa\\\"ss\",\n  \"at\": 1700000000,\n  \"desktop\": \"d\"\n}");
  EXPECT_EQ(parse_published(published_text(r)), r);
  // All four keys are required in any order, and an unknown one is skipped. "at" must be a
  // non-negative number, so "5" in quotes and -5 both fail, as do a repeated key and text after
  // the object.
  const std::pair<const char*, bool> cases[] = {
      {R"({"desktop":"","at":5,"password":"p","id":"1","extra":[1]})", true},
      {R"({"id":"1","password":"p","at":5})", false},
      {R"({"id":"1","password":"p","at":"5","desktop":""})", false},
      {R"({"id":"1","password":"p","at":-5,"desktop":""})", false},
      {R"({"id":"1","id":"2","password":"p","at":5,"desktop":""})", false},
      {R"({"id":"1","password":"p","at":5,"desktop":""} x)", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(parse_published(text).has_value(), ok) << text;
}

using AgentFiles = ConfigFolder;

TEST_F(AgentFiles, PublisherWritesOnChangeAndOncePerMinute) {
  ::unsetenv("QX_DESKTOP");
  SharedState shared;
  // The same memory goes into each round; a new one would make the publisher forget its last
  // write.
  PublisherMemory memory;
  EXPECT_FALSE(publish_round(shared, memory, 1000));  // no device number yet
  EXPECT_FALSE(exists("state.json"));
  std::filesystem::create_directories(dir_);
  shared.own_id.set("123456789");
  shared.session_password.set("abc");
  EXPECT_TRUE(publish_round(shared, memory, 1000));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // QX_DESKTOP is unset above, which gives an empty desktop but still a complete record.
  EXPECT_EQ(read_published_state()->desktop, "");
  EXPECT_FALSE(publish_round(shared, memory, 1003));
  shared.session_password.set("neu");
  EXPECT_TRUE(publish_round(shared, memory, 1006));
  EXPECT_EQ(read_published_state()->password, "neu");
  // The last write was at 1006. 1065 is 59 seconds later and too early, 1066 makes the full 60.
  EXPECT_FALSE(publish_round(shared, memory, 1065));
  EXPECT_TRUE(publish_round(shared, memory, 1066));

  // An existing file with loose permissions is tightened by the next write.
  ::chmod((dir_ / "state.json").c_str(), 0666);
  // The new password forces a write just 4 seconds after the one at 1066.
  shared.session_password.set("wieder");
  EXPECT_TRUE(publish_round(shared, memory, 1070));
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentFiles, AdopterAgeTable) {
  const std::uint64_t now = 1'000'000;
  struct Case {
    std::uint64_t at;
    std::string id;
    bool adopted;
  };
  // An age of 89 seconds is accepted and 90 is not. A time in the future counts as fresh, where a
  // plain unsigned subtraction would wrap to a huge age. An empty id is refused however fresh the
  // record is.
  const Case cases[] = {{now - 89, "123456789", true},  {now - 90, "123456789", false},
                        {now + 500, "123456789", true}, {now - 1, "", false}};
  for (const auto& c : cases) {
    write("state.json", published_text(Published{c.id, "pw", c.at, ""}));
    ::chmod((dir_ / "state.json").c_str(), 0600);
    // A new state per row, so that values adopted earlier cannot pass for this row's.
    SharedState shared;
    EXPECT_EQ(adopt_round(shared, now), c.adopted) << c.at;
    if (c.adopted) {
      EXPECT_EQ(shared.own_id.get(), c.id);
      EXPECT_EQ(shared.session_password.get(), "pw");
    }
  }
}

TEST_F(AgentFiles, RecordsOthersCouldWriteAreNotAdopted) {
  // The record is one second old in the rounds below, so a refusal can come just from the file's
  // mode, owner or type.
  write("state.json", published_text(Published{"123456789", "pw", 1000, ""}));
  const auto file = dir_ / "state.json";
  SharedState shared;
  ::chmod(file.c_str(), 0620);
  EXPECT_FALSE(adopt_round(shared, 1001));
  ::chmod(file.c_str(), 0602);
  EXPECT_FALSE(adopt_round(shared, 1001));
  ::chmod(file.c_str(), 0600);
  // Root must succeed in giving the file away. Other users usually cannot, so for them a failure
  // is accepted and the owner check below is skipped.
  ASSERT_EQ(::chown(file.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0 || ::geteuid() != 0, true);
  if (::geteuid() == 0) {
    EXPECT_FALSE(adopt_round(shared, 1001));
  }
  ::chown(file.c_str(), ::geteuid(), static_cast<gid_t>(-1));
  // A symbolic link is not followed.
  std::filesystem::rename(file, dir_ / "real.json");
  std::filesystem::create_symlink(dir_ / "real.json", file);
  EXPECT_FALSE(adopt_round(shared, 1001));
  std::filesystem::remove(file);
  std::filesystem::rename(dir_ / "real.json", file);
  // The same file under its own name again is adopted, which shows that the link was the reason
  // before.
  EXPECT_TRUE(adopt_round(shared, 1001));
}

TEST_F(AgentFiles, PublisherThreadStopsWhenReleased) {
  auto shared = std::make_shared<SharedState>();
  shared->own_id.set("987654321");
  std::filesystem::create_directories(dir_);
  {
    auto publisher = start_state_publisher(shared);
    // Waits up to 200 times 10 ms, two seconds, for the first write. The end of the block then
    // releases the publisher, and the test would hang here if its thread did not stop.
    for (int i = 0; i < 200 && !exists("state.json"); ++i) ::usleep(10'000);
  }
  EXPECT_EQ(read_published_state()->id, "987654321");
}

}  // namespace
}  // namespace qx
