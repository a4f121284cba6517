/*
 * Exercises the partner address book: number formatting, trimming, stored passwords, connection
 * records and display order. Functions that change a Book edit it in memory and write
 * partners.json, which several tests read back to see that both agree. Passwords lie in an entry
 * as sealed hex text bound to the installation's identity.txt. A connection attempt waits in an
 * optional PendingConnection, and settle_connection carries it into the book once it is made.
 * Deleted entries stay in the vector as tombstones that lookups and lists pass over.
 */
#include <gtest/gtest.h>

#include "config_fixture.h"
#include "directory/partner_ops.h"

namespace qx {
namespace {

TEST(PartnerIds, Grouping) {
  // Nine and ten digits are grouped in threes from the right, so ten leave a single digit in
  // front. Other lengths, here 0, 8 and 11, come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"123456789", "123 456 789"}, {"1234567890", "1 234 567 890"}, {"12345678", "12345678"},
      {"12345678901", "12345678901"}, {"", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(format_partner_id(in), out) << in;
}

TEST(PartnerIds, UnicodeTrimKeepsInnerTextAndWholeCharacters) {
  // The outer characters are an em space (three bytes), a tab and a no-break space (two bytes).
  // Trimming has to go by whole characters, or it could cut into the two-byte letter inside.
  EXPECT_EQ(trim_unicode("\xE2\x80\x83 B\xC3\xBCro\t\xC2\xA0"), "B\xC3\xBCro");
  EXPECT_EQ(trim_unicode("   "), "");
  // The byte FF cannot occur in UTF-8. It stops the trimming, so the space behind it counts as
  // inner text.
  EXPECT_EQ(trim_unicode("\xFF x"), "\xFF x");  // invalid byte is not white space
}

using PartnerOps = ConfigFolder;

TEST_F(PartnerOps, TombstonesAreSkippedAndRevivedWithTheirFields) {
  Book b;
  b.entries.push_back(Partner{.id = "123456789", .name = "Alt", .count = 4, .group = "G", .at = 1, .deleted = true});
  EXPECT_EQ(find_partner(b.entries, "123456789"), nullptr);
  // Reuses the tombstone instead of adding a second entry for the number: name, group and count
  // survive, deleted is lifted and the time becomes 50. The result refers into the book, so it is
  // read before the next upsert adds an entry.
  Partner& p = upsert_partner_at(b, "123456789", 50);
  EXPECT_EQ(b.entries.size(), 1u);
  EXPECT_FALSE(p.deleted);
  EXPECT_EQ(p.name, "Alt");
  EXPECT_EQ(p.count, 4u);
  EXPECT_EQ(p.at, 50u);
  upsert_partner_at(b, "987654321", 60);
  EXPECT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(find_partner(b.entries, "987654321")->at, 60u);
}

TEST_F(PartnerOps, RecordConnectionKeepsOrClearsTheStoredPassword) {
  Book b;
  record_connection(b, "123456789", "geheim1", true);
  EXPECT_EQ(partner_password(b.entries, "123456789"), "geheim1");
  EXPECT_EQ(b.entries[0].count, 1u);
  EXPECT_GT(b.entries[0].last, 0u);
  record_connection(b, "123456789", "", true);  // remember without a password keeps it
  EXPECT_EQ(partner_password(b.entries, "123456789"), "geheim1");
  // With remember off, the stored password goes even though one was typed.
  record_connection(b, "123456789", "anders", false);  // not remembered: removed
  EXPECT_EQ(partner_password(b.entries, "123456789"), std::nullopt);
  // Three calls so far, and the count rose with each, whatever happened to the password.
  EXPECT_EQ(b.entries[0].count, 3u);
  auto saved = read_partners_file();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->entries[0].count, 3u);
  // The password never stands in the file in the clear.
  record_connection(b, "123456789", "geheim1", true);
  // Searches the raw file text, since reading it through the book would hide how the password is
  // stored.
  EXPECT_EQ(read("partners.json").find("geheim1"), std::string::npos);
}

// An attempt changes the book only once its connection is made: a mistyped or empty password
// that fails keeps the stored one, and only a made connection counts.
TEST_F(PartnerOps, OnlyAMadeConnectionChangesTheStoredPasswordOrTheCount) {
  // One row per attempt. stored_after is empty when no password may remain; count_after starts
  // from 1 because the loop records one connection first.
  struct Case {
    const char* typed;
    bool remember;
    AttemptOutcome outcome;
    std::optional<std::string> stored_after;
    std::uint32_t count_after;
  } cases[] = {
      {"falsch", false, AttemptOutcome::Ended, "richtig", 1},
      {"", false, AttemptOutcome::Ended, "richtig", 1},
      {"falsch", true, AttemptOutcome::Ended, "richtig", 1},
      {"falsch", true, AttemptOutcome::Running, "richtig", 1},
      {"richtig", true, AttemptOutcome::Connected, "richtig", 2},
      {"neu", true, AttemptOutcome::Connected, "neu", 2},
      {"", true, AttemptOutcome::Connected, "richtig", 2},
      {"richtig", false, AttemptOutcome::Connected, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    Book b;
    record_connection(b, "123456789", "richtig", true);
    // A full copy, so that an attempt which was not made can be shown to leave every compared
    // field alone, not just password and count.
    const Book before = b;
    std::optional<PendingConnection> slot = PendingConnection{"123456789", c.typed, c.remember};
    // Example: an empty password with remember on and Connected keeps "richtig" and raises the
    // count from 1 to 2; the same with Ended changes nothing.
    settle_connection(b, slot, c.outcome);
    const std::string row = std::string(c.typed) + (c.remember ? " kept" : " not kept");
    EXPECT_EQ(partner_password(b.entries, "123456789"), c.stored_after) << row;
    EXPECT_EQ(b.entries[0].count, c.count_after) << row;
    EXPECT_EQ(partner_password(read_partners_file()->entries, "123456789"), c.stored_after) << row << ": file";
    // The slot is emptied by Ended and Connected alike. While the attempt is Running it stays, so
    // that a later call can settle it.
    EXPECT_EQ(slot.has_value(), c.outcome == AttemptOutcome::Running) << row;
    if (c.outcome != AttemptOutcome::Connected) {
      EXPECT_EQ(b, before) << row;
    }
  }
}

TEST_F(PartnerOps, AFailedAttemptOnANewNumberAddsNoEntry) {
  Book b;
  std::optional<PendingConnection> slot = PendingConnection{"555666777", "x", true};
  settle_connection(b, slot, AttemptOutcome::Ended);
  EXPECT_TRUE(b.entries.empty());
  // Ended has emptied the slot, so a late Connected finds nothing to record and adds no entry.
  settle_connection(b, slot, AttemptOutcome::Connected);  // already settled: nothing more
  EXPECT_TRUE(b.entries.empty());
}

TEST_F(PartnerOps, SealedSecretsOpenOnlyHere) {
  Book b;
  set_partner_password(b, "111111111", std::string("pw"));
  ASSERT_TRUE(b.entries[0].secret);
  const std::string sealed = *b.entries[0].secret;
  // The 2 in the sum is the length of "pw", and each byte takes two hex digits: 2 * 30 = 60. The
  // empty password further down gives 2 * 28 = 56.
  EXPECT_EQ(sealed.size(), 2u * (12 + 2 + 16));

  // Plants a text as the entry's secret and reads it back through partner_password, the way stored
  // data is read.
  auto secret_opens = [&](std::string s) {
    b.entries[0].secret = s;
    return partner_password(b.entries, "111111111");
  };
  EXPECT_EQ(secret_opens(sealed), "pw");
  std::string upper = sealed;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(secret_opens(upper), "pw");
  std::string tampered = sealed;
  // Swaps one digit for a different one that is still hex, so the refusal comes from the changed
  // content and not from the format.
  tampered[30] = tampered[30] == '0' ? '1' : '0';
  EXPECT_EQ(secret_opens(tampered), std::nullopt);
  // The next three fail on form: 24 digits are too few, 61 are an odd number, and "zz" is not hex.
  EXPECT_EQ(secret_opens(sealed.substr(0, 24)), std::nullopt);
  EXPECT_EQ(secret_opens(sealed + "0"), std::nullopt);
  EXPECT_EQ(secret_opens("zz" + sealed.substr(2)), std::nullopt);

  auto empty = seal_partner_secret("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 56u);
  // A sealed empty password opens as an empty text, which differs from nullopt, the answer for no
  // usable password.
  EXPECT_EQ(secret_opens(*empty), "");

  // Another installation (another identity) cannot open it.
  write("identity.txt", std::string(64, 'a'));
  // The same sealed text opened a moment ago; the new identity alone makes it unreadable.
  EXPECT_EQ(secret_opens(sealed), std::nullopt);
}

TEST_F(PartnerOps, GroupsAndVisibleOrder) {
  std::vector<Partner> e = {Partner{.id = "1", .group = " B\xC3\xBCro"}, Partner{.id = "2", .group = "B\xC3\xBCro"},
                            Partner{.id = "3", .group = ""}, Partner{.id = "4", .group = "Arbeit"},
                            Partner{.id = "5", .group = "Geheim", .deleted = true}};
  // Group names are trimmed before they are compared, so " Büro" and "Büro" make one group. The
  // empty group and that of the deleted partner drop out, and the rest is sorted.
  EXPECT_EQ(partner_groups(e), (std::vector<std::string>{"Arbeit", "B\xC3\xBCro"}));

  std::vector<Partner> v = {Partner{.id = "recent", .last = 100}, Partner{.id = "fav", .last = 0, .favorite = true},
                            Partner{.id = "old", .last = 5}, Partner{.id = "gone", .last = 999, .deleted = true},
                            Partner{.id = "recent2", .last = 100}};
  std::string order;
  for (const auto& p : visible_partners(v)) order += p.id + " ";
  // Favorites lead, even with last at 0. Then the latest connection comes first, and the two
  // entries at 100 keep their order in the vector. The deleted entry is left out despite the
  // highest value, 999.
  EXPECT_EQ(order, "fav recent recent2 old ");
}

TEST_F(PartnerOps, RenameTrimsAndSaves) {
  Book b;
  // The book is empty, so renaming creates the entry; a name of blanks is trimmed to an empty one.
  rename_partner(b, "123456789", "   ");
  EXPECT_EQ(b.entries[0].name, "");
  set_partner_group(b, "123456789", "  Team ");
  EXPECT_EQ(read_partners_file()->entries[0].group, "Team");
}

}  // namespace
}  // namespace qx
