/*
 * Pins down the stored address book: which texts parse, what the writer emits byte for byte, how
 * loading chooses between partners.json and its backup, and which entries pruning drops. The
 * format and prune tests work on values in memory. The BookFiles tests run in the fresh folder
 * that the fixture exports through QX_CONFIG, so load and save meet just the files a test put
 * there. Books are mostly compared through their comma-separated id list, which book_json turns
 * into file text and ids_of reads back out of a book.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "directory/address_book.h"
#include "directory/partner_ops.h"

namespace qx {
namespace {

// Cuts the list at its commas: "1,2" gives two entries and "" gives a book without entries. The
// ids go in unescaped, so they must not contain quotes or backslashes.
std::string book_json(const std::string& ids) {
  std::string entries;
  std::string rest = ids;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (!entries.empty()) entries += ",";
    entries += "{\"id\":\"" + rest.substr(0, comma) + "\"}";
    // Without a comma, substr(0, npos) above has already taken the whole rest, and the empty
    // string ends the loop.
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return "{\"version\":3,\"entries\":[" + entries + "]}";
}

std::string ids_of(const Book& b) {
  std::string out;
  for (const auto& p : b.entries) out += (out.empty() ? "" : ",") + p.id;
  return out;
}

TEST(BookFormat, ReadsDefaultsArraysAndRefusesBadFiles) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Unknown keys are skipped and left-out fields get defaults, but an entry needs an id and a
  // repeated key is refused. 4294967295 is the largest 32-bit value and passes as count, while
  // 4294967296 is one too many. After the closing brace, white space is fine and anything else is
  // not.
  const Case cases[] = {
      {R"({"version":1,"entries":[{"id":"123456789"}]})", true},
      {R"({"entries":[{"id":"1","future":{"x":[1,2]}}]} )", true},
      {R"([7,[["123456789","Anna",5,2,9,true,null,"Buero","n",11,false]]])", true},
      {R"([7,[["123456789"]]])", true},
      {R"({"entries":[{"name":"no id"}]})", false},
      {R"({"entries":[{"id":"1","count":4294967296}]})", false},
      {R"({"entries":[{"id":"1","count":4294967295}]})", true},
      {R"({"entries":[{"id":"1","last":-1}]})", false},
      {R"({"entries":[{"id":"1","last":1.5}]})", false},
      {R"({"entries":[{"id":"1","favorite":"yes"}]})", false},
      {R"({"entries":[{"id":"1","id":"2"}]})", false},
      {R"({"version":1,"version":2})", false},
      {R"({"entries":[]} x)", false},
      {R"({"entries":[]})" "\n\t ", true},
      {R"([7,[[]]])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_book(c.text).has_value(), c.ok) << c.text;
  // The array form has no keys, so the position decides: counted from 0, index 7 is the group and
  // index 9 is "at". The null at index 6, the place of the secret, is accepted like a missing
  // value.
  auto b = parse_book(R"([7,[["123456789","Anna",5,2,9,true,null,"Buero","n",11,false]]])");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->version, 7u);
  EXPECT_EQ(b->entries[0].name, "Anna");
  EXPECT_EQ(b->entries[0].group, "Buero");
  EXPECT_EQ(b->entries[0].at, 11u);
}

TEST(BookFormat, WritesPrettyTextInKeyOrderAndReadsItBack) {
  Book b;
  b.version = 2;
  Partner p;
  p.id = "123456789";
  p.name = "B\xC3\xBCro \"1\"";
  p.secret = "00ff";
  b.entries.push_back(p);
  const std::string text = book_text(b);
  // Defaults are written out too, so an entry has all its keys. UTF-8 bytes stay as they are, just
  // the quotes get a backslash, and no newline follows the last brace.
  EXPECT_EQ(text,
            "{\n  \"version\": 2,\n  \"entries\": [\n    {\n      \"id\": \"123456789\",\n"
            "      \"name\": \"B\xC3\xBCro \\\"1\\\"\",\n      \"last\": 0,\n      \"count\": 0,\n"
            "      \"seconds\": 0,\n      \"favorite\": false,\n      \"secret\": \"00ff\",\n"
            "      \"group\": \"\",\n      \"note\": \"\",\n      \"at\": 0,\n      \"deleted\": false\n    }\n  ]\n}");
  EXPECT_EQ(book_text(Book{}), "{\n  \"version\": 0,\n  \"entries\": []\n}");
  auto back = parse_book(text);
  ASSERT_TRUE(back);
  // Compares whole books, so a field that is written but not read back shows up here.
  EXPECT_EQ(*back, b);
}

using BookFiles = ConfigFolder;

// (partners.json, partners.bak.json) -> the ids load_partners gives.
TEST_F(BookFiles, LoadFallsBackToTheBackupTable) {
  struct Case {
    const char* main;  // nullptr: no file
    const char* backup;
    const char* ids;
  };
  const std::string one = book_json("111111111"), two = book_json("222222222");
  const std::string empty = book_json("");
  // The backup steps in when the main file is missing, unreadable or without entries. If the
  // backup is no use either, the result is an empty book and not an error.
  const Case cases[] = {
      {one.c_str(), two.c_str(), "111111111"},
      {empty.c_str(), two.c_str(), "222222222"},
      {"{broken", two.c_str(), "222222222"},
      {R"({"entries":[{"name":"x"}]})", two.c_str(), "222222222"},
      {empty.c_str(), "{broken", ""},
      {empty.c_str(), empty.c_str(), ""},
      {nullptr, nullptr, ""},
      {"{broken", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Files of the previous row would otherwise count for this one. write() makes the folder
    // again, so in the row without files the folder itself is missing.
    std::filesystem::remove_all(dir_);
    if (c.main) write("partners.json", c.main);
    if (c.backup) write("partners.bak.json", c.backup);
    EXPECT_EQ(ids_of(load_partners()), c.ids) << (c.main ? c.main : "-") << " / " << (c.backup ? c.backup : "-");
  }
}

TEST_F(BookFiles, SaveKeepsBackupAndNeverLetsEmptyReplaceEntries) {
  Book b;
  b.entries.push_back(Partner{.id = "111111111"});
  save_partners(b);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "partners.json").c_str(), &st), 0);
  // The entries carry a secret, so neither group nor others may read the file. The mask leaves out
  // the file type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first save finds no earlier file that it could keep as a backup.
  EXPECT_FALSE(exists("partners.bak.json"));

  b.entries.push_back(Partner{.id = "222222222"});
  save_partners(b);
  // The backup is one save behind: it holds the file as it was before the second save.
  EXPECT_EQ(ids_of(*parse_book(read("partners.bak.json"))), "111111111");
  EXPECT_EQ(ids_of(*read_partners_file()), "111111111,222222222");

  save_partners(Book{});  // refused: the file still has entries
  EXPECT_EQ(ids_of(*read_partners_file()), "111111111,222222222");
  // The refused save must leave the backup alone as well, or it would now hold both ids.
  EXPECT_EQ(ids_of(*parse_book(read("partners.bak.json"))), "111111111");
}

TEST_F(BookFiles, DamagedFileNeverOverwritesAGoodBackup) {
  write("partners.bak.json", book_json("222222222"));
  write("partners.json", "{damaged");
  // The main file does not parse, so the entry comes from the backup, which is now the one good
  // copy on disk.
  Book loaded = load_partners();
  EXPECT_EQ(ids_of(loaded), "222222222");
  // The save keeps the backup (the damaged file is not copied over it).
  loaded.entries.push_back(Partner{.id = "333333333"});
  save_partners(loaded);
  EXPECT_EQ(ids_of(*read_partners_file()), "222222222,333333333");
  EXPECT_EQ(ids_of(*parse_book(read("partners.bak.json"))), "222222222");
}

TEST_F(BookFiles, FailedWriteLeavesBothFilesAndTheBookInMemory) {
  write("partners.bak.json", book_json("222222222"));
  std::filesystem::create_directories(dir_ / "partners.json");  // unreadable and not replaceable
  Book loaded = load_partners();
  EXPECT_EQ(ids_of(loaded), "222222222");
  loaded.entries.push_back(Partner{.id = "333333333"});
  // The save has no result to check here, so its failure is judged by what is on disk afterwards.
  save_partners(loaded);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "partners.json"));
  EXPECT_EQ(ids_of(*parse_book(read("partners.bak.json"))), "222222222");
  // The added 333333333 did not reach the disk, so loading again gives the single entry of the
  // backup.
  EXPECT_EQ(ids_of(load_partners()), "222222222");
}

TEST_F(BookFiles, SavingAnEmptyBookWithoutAFileWritesIt) {
  // The refusal of empty books protects existing entries. With no file there is nothing to lose,
  // and the empty book is written.
  save_partners(Book{});
  EXPECT_EQ(read("partners.json"), book_text(Book{}));
}

TEST(BookPrune, TombstoneAgeAndTheCap) {
  const std::uint64_t now = 10'000'000;
  Book b;
  // The age limit is inclusive: a tombstone of exactly TOMBSTONE_KEEP_SECONDS goes, one a second
  // younger stays. The live entry has "at" 0 and still stays, because age counts for deleted
  // entries alone.
  b.entries = {Partner{.id = "old", .at = now - TOMBSTONE_KEEP_SECONDS, .deleted = true},
               Partner{.id = "young", .at = now - TOMBSTONE_KEEP_SECONDS + 1, .deleted = true},
               Partner{.id = "live"}};
  prune_partners_at(b, now);
  EXPECT_EQ(ids_of(b), "young,live");

  Book early;
  early.entries = {Partner{.id = "zero", .at = 0, .deleted = true}, Partner{.id = "one", .at = 1, .deleted = true}};
  // A plain unsigned subtraction would wrap to a huge cut-off here and drop both. With the cut-off
  // held at 0, "at" 0 is reached and goes, while 1 is later and stays.
  prune_partners_at(early, 100);  // less than 60 days after 1970: cut-off 0
  EXPECT_EQ(ids_of(early), "one");

  Book full;
  // 201 entries are one more than the cap of 200, so exactly one has to go. Their "last" runs from
  // 1000 to 1200, which makes the two entries set to 1 below the oldest.
  for (int i = 0; i < 201; ++i) full.entries.push_back(Partner{.id = std::to_string(i), .last = 1000u + i});
  full.entries[5].last = 1;
  full.entries[9].last = 1;  // same "last": the later one goes
  full.entries[9].favorite = false;
  prune_partners_at(full, now);
  ASSERT_EQ(full.entries.size(), 200u);
  for (const auto& p : full.entries) EXPECT_NE(p.id, "9");

  Book tomb;
  // 200 live entries and two tombstones make 202. Both tombstones are too young to expire, and one
  // has the newest "last" and the other is a favorite, yet they give way before any live entry.
  for (int i = 0; i < 200; ++i) tomb.entries.push_back(Partner{.id = std::to_string(i), .last = 5});
  tomb.entries.insert(tomb.entries.begin(), Partner{.id = "t1", .last = 99, .at = now, .deleted = true});
  tomb.entries.insert(tomb.entries.begin(), Partner{.id = "t2", .favorite = true, .at = now, .deleted = true});
  prune_partners_at(tomb, now);
  ASSERT_EQ(tomb.entries.size(), 200u);
  for (const auto& p : tomb.entries) EXPECT_FALSE(p.deleted);
}

}  // namespace
}  // namespace qx
