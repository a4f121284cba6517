// The rollout tab's row texts and inbox announcements.
#include <gtest/gtest.h>

#include "ui/common/texts.h"
#include "ui/pages/rollout_tab_model.h"

namespace qx {
namespace {

// Checks the rollout tab's label and announcement logic without a window or server. Labels depend
// on the process-wide ui_language, so the guard restores it on leaving the scope, and
// newly_claimed keeps its memory in the caller's set and flag.
struct LanguageGuard {
  std::uint8_t saved = ui_language.load();
  ~LanguageGuard() { ui_language.store(saved); }
};

TEST(RolloutTab, PendingRowArithmetic) {
  LanguageGuard lg;
  ui_language = 0;
  struct Row {
    const char* hint;
    std::uint32_t uses, max_uses;
    const char* text;
  };
  // What is left is max_uses minus uses, held at 0: 2 of 5 leaves 3, while 7 of 5 gives 0 instead
  // of wrapping round. A maximum of 1 shows no count, and 0 means no limit.
  const Row rows[] = {
      {"", 0, 1, "abc - wartet auf das andere Gerät"},
      {"Wohnzimmer", 0, 1, "Wohnzimmer (abc) - wartet auf das andere Gerät"},
      {"", 2, 5, "abc - wartet auf das andere Gerät (noch 3 (2 von 5) frei)"},
      {"", 7, 5, "abc - wartet auf das andere Gerät (noch 0 (7 von 5) frei)"},
      {"", 5, 5, "abc - wartet auf das andere Gerät (noch 0 (5 von 5) frei)"},
      {"", 4, 0, "abc - wartet auf das andere Gerät (ohne Limit, 4 eingerichtet)"},
  };
  for (const auto& r : rows) {
    SetupPending p;
    p.code = "abc";
    p.name_hint = r.hint;
    p.uses = r.uses;
    p.max_uses = r.max_uses;
    EXPECT_EQ(pending_row_label(p), r.text);
  }
  ui_language = 1;
  SetupPending p{.code = "abc", .name_hint = "", .uses = 2, .max_uses = 5};
  EXPECT_EQ(pending_row_label(p), "abc - waiting for the other device (3 (2 von 5) left)");
}

TEST(RolloutTab, FirstInboxOnlyRecords) {
  std::set<std::string> known;
  bool seen = false;
  const std::vector<SetupClaimed> three = {{"1", "A", "p", 0}, {"2", "B", "p", 0}, {"3", "C", "p", 0}};
  // The first reply only fills the set, so old claims are not announced as new.
  EXPECT_TRUE(newly_claimed(three, known, seen).empty());
  EXPECT_TRUE(seen);
  auto more = three;
  more.push_back({"4", "D", "p", 0});
  more.push_back({"5", "E", "p", 0});
  EXPECT_EQ(newly_claimed(more, known, seen), (std::vector<std::string>{"D", "E"}));
  EXPECT_TRUE(newly_claimed(more, known, seen).empty());
}

}  // namespace
}  // namespace qx
