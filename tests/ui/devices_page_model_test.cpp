// The Devices page without drawing: search keys, grouping, the shown label, the time since the
// last connection, the add-device dialog's confirmation and the page's changes to the book.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "directory/partner_ops.h"
#include "ui/common/texts.h"
#include "ui/pages/devices_page_model.h"

namespace qx {
namespace {

// Arguments left out give an unnamed, ungrouped entry that is no favourite and has `last` 0, the
// value that stands for "never connected". The grouping tests rely on that default.
Partner entry(std::string id, std::string name = "", bool fav = false, std::uint64_t last = 0, std::string group = "") {
  Partner p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.favorite = fav;
  p.last = last;
  p.group = std::move(group);
  return p;
}

TEST(DevicesPage, SearchKey) {
  struct Row {
    const char* in;
    const char* out;
  };
  // A hex escape in a literal swallows every hex digit after it, so a letter from a to f placed
  // right behind `\xFF` would change the byte. The x, z and blank used here end the escape.
  const Row rows[] = {
      {"123 456 789", "123456789"},
      {"Büro-PC", "büropc"},
      {"BÜRO_PC.", "büropc"},
      {"ABC", "abc"},
      {" -._ ", ""},
      {"a\tb", "a\tb"},                 // a tab is not dropped
      {"\xC4\xB0x", "i\xCC\x87x"},      // capital I with dot: two characters in lower case
      {"ΣΑ", "σα"},
      {"\xFF Z", "\xFFz"},              // a stray byte stays as it is
  };
  for (const auto& r : rows) EXPECT_EQ(search_key(r.in), r.out) << r.in;
}

// The search text goes through `search_key` before the call, while the folder is passed raw, which
// is why "arbeit" and "Arbeit " both miss "Arbeit". An empty search or folder does not filter.
TEST(DevicesPage, PartnerMatches) {
  const Partner buero = entry("123456789", "Büro-PC", false, 0, "Arbeit");
  const Partner unnamed = entry("1298814267");
  struct Row {
    const char* search;
    const char* folder;
    const Partner* p;
    bool hit;
  };
  // "büro pc" and the name "Büro-PC" both fold to "büropc", so they meet. "1 298" folds to "1298",
  // the start of the unnamed entry's number.
  const Row rows[] = {
      {"1234", "", &buero, true},          // through the number
      {"büro pc", "", &buero, true},       // through the name
      {"123 456", "", &buero, true},
      {"xyz", "", &buero, false},
      {"", "Arbeit", &buero, true},
      {"", "arbeit", &buero, false},       // folders compare exactly
      {"", "Arbeit ", &buero, false},
      {"1 298", "", &unnamed, true},       // unnamed: the grouped number is the label
      {"", "", &unnamed, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(partner_matches(search_key(r.search), r.folder, *r.p), r.hit) << r.search << " / " << r.folder;
}

// Reduces the groups to title keys and member numbers, so one comparison checks which groups
// exist, their order and the order of the members inside each.
std::vector<std::pair<std::string, std::vector<std::string>>> shape(const std::vector<DeviceGroup>& groups) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& g : groups) {
    std::vector<std::string> ids;
    for (const auto& m : g.members) ids.push_back(m.id);
    out.emplace_back(g.title_key, ids);
  }
  return out;
}

// Online and offline split the visible entries between them, while the recent and favourite groups
// repeat entries: with four devices, 100000001 appears under recent, favourites and online.
TEST(DevicesPage, Grouping) {
  const std::set<std::string> online_ids = {"100000001", "100000003"};
  const OnlineLookup online = [&](const std::string& id) { return online_ids.count(id) > 0; };
  const std::vector<Partner> three = {entry("100000001", "A", true, 30), entry("100000002", "B", false, 20),
                                      entry("100000003", "C", false, 10)};
  std::vector<Partner> four = three;
  // The fourth entry brings the list to the size at which the recent group appears. Its connection
  // time, 5, is the oldest, so it is the one left out of the three recent places, and it alone has
  // folder "F".
  four.push_back(entry("100000004", "D", false, 5, "F"));
  // Added but never connected: counted in the list, never among the recent connections.
  std::vector<Partner> added = {entry("100000001", "A", true), entry("100000002", "B", false, 20),
                                entry("100000003", "C"), entry("100000004", "D")};
  // Four entries would be enough for a recent group, but all have `last` 0. The group must then be
  // left out altogether, not returned empty.
  std::vector<Partner> none_connected = {entry("100000001"), entry("100000002"), entry("100000003"),
                                         entry("100000004")};
  using Shape = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Rows point at the vectors above instead of copying them, so those must outlive the table. A
  // null `visible` means an empty book.
  struct Row {
    const char* name;
    const std::vector<Partner>* visible;
    const char* query;
    const char* folder;
    Shape expected;
  };
  // The search "d" and the folder "F" each leave only device D, which is neither favourite nor
  // online, so a single offline group is expected. Groups without members are not returned.
  const Row rows[] = {
      {"empty book", nullptr, "", "", {}},
      {"three entries: no recent", &three, "", "",
       {{"dev.group_fav", {"100000001"}},
        {"dev.group_online", {"100000001", "100000003"}},
        {"dev.group_offline", {"100000002"}}}},
      {"four entries: recent holds the first three", &four, "", "",
       {{"dev.group_recent", {"100000001", "100000002", "100000003"}},
        {"dev.group_fav", {"100000001"}},
        {"dev.group_online", {"100000001", "100000003"}},
        {"dev.group_offline", {"100000002", "100000004"}}}},
      {"recent skips devices never connected", &added, "", "",
       {{"dev.group_recent", {"100000002"}},
        {"dev.group_fav", {"100000001"}},
        {"dev.group_online", {"100000001", "100000003"}},
        {"dev.group_offline", {"100000002", "100000004"}}}},
      {"no connection yet: no recent group", &none_connected, "", "",
       {{"dev.group_online", {"100000001", "100000003"}},
        {"dev.group_offline", {"100000002", "100000004"}}}},
      {"a search removes recent", &four, "d", "", {{"dev.group_offline", {"100000004"}}}},
      {"a folder removes recent", &four, "", "F", {{"dev.group_offline", {"100000004"}}}},
      {"nothing matches", &four, "zzz", "", {}},
  };
  // Takes the place of the null row's list. As a named const vector it lets the conditional below
  // yield a reference, with no copy of the list.
  const std::vector<Partner> none;
  for (const auto& r : rows) {
    const auto groups = device_groups(r.visible ? *r.visible : none, search_key(r.query), r.folder, online);
    EXPECT_EQ(shape(groups), r.expected) << r.name;
  }
}

// The entry's own name wins and keeps its outer blanks. If it is blank, the second argument is
// used, trimmed; if that is blank or absent too, the number is shown in groups of three counted
// from the right, so ten digits start with a lone one.
TEST(DevicesPage, DisplayName) {
  EXPECT_EQ(partner_display_name(entry("123456789", " Laptop "), std::string("x")), " Laptop ");
  EXPECT_EQ(partner_display_name(entry("123456789", "  "), std::string(" Anna ")), "Anna");
  EXPECT_EQ(partner_display_name(entry("123456789"), std::string("  ")), "123 456 789");
  EXPECT_EQ(partner_display_name(entry("1298814267"), std::nullopt), "1 298 814 267");
}

// The rows sit on both sides of each change of unit, and partial units are rounded down: 3599
// seconds are 59 minutes, 86399 are 23 hours. "gestern" means 24 to 48 hours elapsed, not the
// calendar day before.
TEST(DevicesPage, LastConnectionText) {
  const std::uint64_t now = 1'800'000'000;
  struct Row {
    std::uint64_t ago;
    const char* text;
  };
  const Row rows[] = {{0, "gerade eben"},          {59, "gerade eben"},        {60, "vor 1 Min."},
                      {3599, "vor 59 Min."},       {3600, "vor 1 Std."},       {86399, "vor 23 Std."},
                      {86400, "gestern"},          {172799, "gestern"},        {172800, "vor 2 Tagen"},
                      {86400 * 40, "vor 40 Tagen"}};
  for (const auto& r : rows) EXPECT_EQ(last_connection_text(now - r.ago, now), r.text) << r.ago;
  // Zero is a marker, not a time, and must be caught before any subtraction; otherwise it would
  // read as thousands of days.
  EXPECT_EQ(last_connection_text(0, now), "noch nie");
  // Both times are unsigned, so `now - last` would wrap to a huge age here. A later time has to be
  // handled before subtracting.
  EXPECT_EQ(last_connection_text(now + 500, now), "gerade eben");  // in the future
}

// Only the digits move into the dialog's number field; the letters "ID" are dropped and do not end
// up as the name.
TEST(DevicesPage, AddDialogTakesTheDigitsOfTheSearch) {
  EXPECT_EQ(add_dialog_from_search("ID 497 628 420").id, "497628420");
  EXPECT_TRUE(add_dialog_from_search("ID 497 628 420").name.empty());
}

// The book functions under test write the partners file, so each test gets its own directory
// through `QX_CONFIG` and neither touches the user's book nor sees another test's entries.
class DevicesBook : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-devices-test.XXXXXX";
    // `mkdtemp` fills in the X characters in place, so `tmpl` has to be a writable array. The path
    // copies the result, which would otherwise dangle after `SetUp`.
    root_ = mkdtemp(tmpl);
    ::setenv("QX_CONFIG", (root_ / "cfg").c_str(), 1);
    // The expected texts in these tests are the German ones, which language 0 selects.
    ui_language = 0;
  }
  void TearDown() override {
    ::unsetenv("QX_CONFIG");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

// All rows work on the same book in turn, so an accepted device is still there for the rows after
// it.
TEST_F(DevicesBook, AddDeviceConfirm) {
  Book book;
  book.entries.push_back(entry("111111111", "Alt"));
  Partner gone = entry("222222222", "Weg");
  gone.count = 5;
  gone.deleted = true;
  gone.at = unix_now();  // a fresh tombstone survives pruning
  book.entries.push_back(gone);
  struct Row {
    const char* id;
    const char* error_key;  // nullptr: added
  };
  // Digits alone count: the first two rows hold 8 and 11 of them and are refused. The last row
  // holds nine 2s between its letters, which is the number of the deleted entry.
  const Row rows[] = {
      {"1234 5678", "dev.add_bad_id"},      {"123 456 789 01", "dev.add_bad_id"},
      {"999 999 999", "dev.add_self"},      {"111-111-111", "dev.add_known"},
      {"ID 497 628 420", nullptr},          {"2a2b2c2d2e2f2g2h2", nullptr},  // letters ignored, a tombstone revived
  };
  for (const auto& r : rows) {
    AddDeviceDialog d;
    d.id = r.id;
    d.name = "  ";
    d.folder = " Büro ";
    d.password = " ";
    // Yields the number of the added device, or nothing, with the reason written to `d.error`. The
    // third argument is the user's own number, which the third row runs into.
    const auto added = add_device_confirm(book, d, "999999999");
    if (r.error_key) {
      EXPECT_FALSE(added) << r.id;
      EXPECT_EQ(d.error, ui_text(r.error_key)) << r.id;
      EXPECT_EQ(d.id, r.id);  // fields are kept
    } else {
      ASSERT_TRUE(added) << r.id;
      const Partner* p = find_partner(book.entries, *added);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->group, "Büro");
      EXPECT_TRUE(p->secret.has_value());  // a password of one blank is a password
    }
  }
  const Partner* revived = find_partner(book.entries, "222222222");
  ASSERT_NE(revived, nullptr);
  EXPECT_EQ(revived->count, 5u);  // its earlier connections, none added
  EXPECT_EQ(revived->name, "Weg");  // a blank name leaves the old one
  // "Alt" was only put into the book in memory, so equal sizes show that saving writes the whole
  // book and not just the added device.
  EXPECT_EQ(read_partners_file()->entries.size(), book.entries.size());
}

TEST_F(DevicesBook, AnAddedDeviceCountsAsConnectedOnlyAfterAConnectionWasMade) {
  Book book;
  for (const char* id : {"100000001", "100000002", "100000003"}) {
    AddDeviceDialog d;
    d.id = id;
    ASSERT_TRUE(add_device_confirm(book, d, "999999999")) << id;
  }
  // Builds the list anew from the book at each call, so the same helper serves before and after
  // each attempt.
  const auto recent_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& p : connected_partners(visible_partners(book.entries))) ids.push_back(p.id);
    return ids;
  };
  const Partner* added = find_partner(book.entries, "100000001");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->count, 0u);
  EXPECT_EQ(last_connection_text(added->last, unix_now()), "noch nie");
  EXPECT_TRUE(recent_ids().empty());

  // An attempt that ended without a connection (a wrong password, say) changes nothing.
  std::optional<PendingConnection> attempt = PendingConnection{"100000002", "falsch", false};
  settle_connection(book, attempt, AttemptOutcome::Ended);
  EXPECT_EQ(find_partner(book.entries, "100000002")->count, 0u);
  EXPECT_TRUE(recent_ids().empty());

  // Filled again for the second try, so the test does not depend on what `settle_connection` left
  // in `attempt`.
  attempt = PendingConnection{"100000002", "richtig", false};
  settle_connection(book, attempt, AttemptOutcome::Connected);
  const Partner* connected = find_partner(book.entries, "100000002");
  EXPECT_EQ(connected->count, 1u);
  EXPECT_EQ(last_connection_text(connected->last, unix_now()), "gerade eben");
  EXPECT_EQ(recent_ids(), std::vector<std::string>{"100000002"});
  // What the page saved says the same after a restart.
  const auto reread = read_partners_file();
  ASSERT_TRUE(reread);
  EXPECT_EQ(connected_partners(visible_partners(reread->entries)).size(), 1u);
}

TEST_F(DevicesBook, EditFavouriteRemove) {
  Book book;
  book.entries.push_back(entry("123456789", "PC", false, 0, "Büro"));
  set_partner_password(book, "123456789", std::string("geheim"));

  // The form leaves the password field empty although one is saved. An empty field must therefore
  // mean "unchanged" when the form is saved, and removing a password needs
  // `clear_device_password`.
  DeviceEditForm form = edit_form_for(book, "123456789");
  EXPECT_EQ(form.name, "PC");
  EXPECT_EQ(form.folder, "Büro");
  EXPECT_TRUE(form.password.empty());
  form.name = "  Neuer Name ";
  // Trimmed to nothing, a folder of blanks takes the device out of its folder "Büro".
  form.folder = "   ";
  form.note = " Notiz \n";
  save_device_edit(book, form);
  const Partner* p = find_partner(book.entries, "123456789");
  EXPECT_EQ(p->name, "Neuer Name");
  EXPECT_EQ(p->group, "");
  EXPECT_EQ(p->note, "Notiz");
  EXPECT_EQ(partner_password(book.entries, "123456789"), std::optional<std::string>("geheim"));  // empty field keeps it

  clear_device_password(book, "123456789");
  EXPECT_FALSE(find_partner(book.entries, "123456789")->secret);

  toggle_favourite(book, "123456789");
  EXPECT_TRUE(find_partner(book.entries, "123456789")->favorite);
  EXPECT_TRUE(read_partners_file()->entries[0].favorite);

  // Removal keeps the entry as a tombstone stamped with the given time. `find_partner` skips it,
  // so the checks below reach it through `entries[0]`.
  remove_device(book, "123456789", 4242);
  EXPECT_EQ(find_partner(book.entries, "123456789"), nullptr);
  EXPECT_TRUE(book.entries[0].deleted);
  EXPECT_FALSE(book.entries[0].favorite);
  EXPECT_EQ(book.entries[0].at, 4242u);
  // Asking for the form of a removed device gives a blank one, without the old name.
  EXPECT_TRUE(edit_form_for(book, "123456789").name.empty());
}

}  // namespace
}  // namespace qx
