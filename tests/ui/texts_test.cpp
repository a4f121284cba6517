// The text table: keys, both languages, placeholders; every key the sources name exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "ui/common/texts.h"

namespace qx {
namespace {

// Checks the translation table and the functions that read it. Some tests walk TRANSLATIONS for
// form, row counts and singular and plural pairs, others look texts up by key, count or language
// setting. The last one scans the sources for quoted keys and looks each up in the table. Lookups
// depend on the global ui_language, so a test that changes it holds a LanguageGuard, which puts
// the earlier value back when the test ends.
struct LanguageGuard {
  std::uint8_t saved = ui_language.load();
  ~LanguageGuard() { ui_language.store(saved); }
};

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Steps past the whole match, so "{}{}" counts as 2. The part must not be empty, or the search
  // would stay in the same place.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(Texts, KeysAreUniqueAndEveryRowHasBothLanguagesWithMatchingPlaceholders) {
  std::set<std::string_view> seen;
  // A key needs a family, a dot and at least one more character; the rest may hold further dots.
  const std::regex key_form(R"([a-z0-9_]+\.[a-z0-9_.]+)");
  for (const auto& row : TRANSLATIONS) {
    EXPECT_TRUE(seen.insert(row.key).second) << "duplicate " << row.key;
    EXPECT_TRUE(std::regex_match(std::string(row.key), key_form)) << row.key;
    EXPECT_FALSE(row.de.empty()) << row.key;
    EXPECT_FALSE(row.en.empty()) << row.key;
    EXPECT_LE(count(row.de, "{}"), 1u) << row.key;
    EXPECT_EQ(count(row.de, "{}"), count(row.en, "{}")) << row.key;
  }
  // Changes together with the family counts in the next test, which add up to the same 326.
  EXPECT_EQ(seen.size(), 326u);
}

TEST(Texts, FamiliesHaveTheirRowCounts) {
  std::map<std::string, int> families;
  // The family is the text before the first dot, so "nav.start" counts under "nav".
  for (const auto& row : TRANSLATIONS) families[std::string(row.key.substr(0, row.key.find('.')))]++;
  const std::map<std::string, int> expected = {{"set", 72}, {"dev", 50}, {"meet", 49}, {"sess", 37}, {"start", 27},
                                               {"dep", 26}, {"acc", 21}, {"upd", 10}, {"setup", 9},  {"fb", 6},
                                               {"nav", 4},  {"st", 4},   {"pwask", 4}, {"pill", 2},  {"hdr", 1},
                                               {"link", 3}, {"host", 1}};
  EXPECT_EQ(families, expected);
}

// An unknown key comes back as its own text and is formatted like any other: "x.{}.y" with "7"
// gives "x.7.y". The argument goes into every placeholder but is not searched again, so "{}" as an
// argument stays in the result. A text without a placeholder ignores it.
TEST(Texts, LookupByLanguageUnknownKeysAndFormatting) {
  LanguageGuard guard;
  struct Case {
    std::uint8_t language;
    const char* key;
    const char* argument;  // nullptr: ui_text
    const char* expected;
  } cases[] = {
      {0, "nav.start", nullptr, "Start"},
      {1, "nav.start", nullptr, "Home"},
      {7, "nav.start", nullptr, "Start"},  // anything but 1 is German
      {0, "nav.strat", nullptr, "nav.strat"},
      {1, "Nav.Start", nullptr, "Nav.Start"},  // differs in case: unknown
      {0, "", nullptr, ""},
      {0, "x.{}.y", "7", "x.7.y"},
      {0, "link.control", "123 456 789", "Verbindung zu 123 456 789 - bitte am anderen Rechner zulassen"},
      {1, "link.control", "{}", "Connecting to {} - please allow it on the other machine"},
      {0, "dev.count", "", " Geräte"},
      {0, "nav.meet", "x", "Meet"},
      {0, "a{}{}b", "-", "a--b"},
  };
  for (const auto& c : cases) {
    ui_language.store(c.language);
    // Tests the pointer, not the text: the empty argument of "dev.count" still goes through
    // ui_text_fmt and leaves " Geräte".
    const std::string got = c.argument ? ui_text_fmt(c.key, c.argument) : std::string(ui_text(c.key));
    EXPECT_EQ(got, c.expected) << c.key;
  }
}

// Only the exact value 1 selects the singular; 21 and 101 end in one and still take the plural, as
// does 0.
TEST(Texts, CountsTakeTheSingularForExactlyOneInBothLanguages) {
  LanguageGuard guard;
  struct Case {
    std::uint8_t language;
    const char* key;
    std::uint64_t count;
    const char* expected;
  } cases[] = {
      {0, "dev.count", 0, "0 Geräte"},
      {0, "dev.count", 1, "1 Gerät"},
      {0, "dev.count", 2, "2 Geräte"},
      {0, "dev.count", 11, "11 Geräte"},
      {0, "dev.count", 21, "21 Geräte"},
      {1, "dev.count", 0, "0 devices"},
      {1, "dev.count", 1, "1 device"},
      {1, "dev.count", 101, "101 devices"},
      {0, "acc.count", 1, "1 Gerät in der Liste"},
      {1, "acc.count", 1, "1 device in the list"},
      {1, "acc.count", 3, "3 devices in the list"},
      {0, "sess.drop_sent", 1, "1 Datei wird übertragen"},
      {0, "sess.drop_sent", 4, "4 Dateien werden übertragen"},
      {1, "sess.drop_sent", 1, "Sending 1 file"},
      {1, "sess.drop_sent", 2, "Sending 2 files"},
  };
  for (const auto& c : cases) {
    ui_language.store(c.language);
    EXPECT_EQ(ui_count_text(c.key, c.count), c.expected) << c.key << " " << c.count;
  }
  // Every singular row has its plural row with the same placeholder.
  for (const auto& row : TRANSLATIONS) {
    if (!row.key.ends_with("_one")) continue;
    // Cuts the four characters of "_one", so "dev.count_one" would give "dev.count".
    const std::string plural(row.key.substr(0, row.key.size() - 4));
    // ui_text returns an unknown key unchanged, so a different text proves that the plural row
    // exists.
    EXPECT_NE(ui_text(plural), plural) << row.key;
    EXPECT_EQ(count(row.de, "{}"), 1u) << row.key;
  }
}

TEST(Texts, UnknownKeyTextStaysValid) {
  // The temporary string is gone after this statement, so the returned view must not point into
  // it.
  const std::string_view a = ui_text(std::string("no.such_key"));
  const std::string_view b = ui_text("no.such_key");
  EXPECT_EQ(a.data(), b.data()) << "kept once for the run";
  EXPECT_EQ(a, "no.such_key");
}

// The setting must begin with lower-case "en" to give 1; "e" is too short, "EN" differs in case,
// and other values fall back to German.
TEST(Texts, LanguageFromTheLangSetting) {
  struct Case {
    const char* lang;
    std::uint8_t expected;
  } cases[] = {{"en", 1}, {"en-GB", 1}, {"de", 0}, {"e", 0}, {"EN", 0}, {"", 0}, {"fr", 0}};
  for (const auto& c : cases) EXPECT_EQ(language_from_lang(c.lang), c.expected) << c.lang;
}

TEST(Texts, EveryKeyNamedInTheSourcesIsInTheTable) {
  std::set<std::string_view> keys;
  for (const auto& row : TRANSLATIONS) keys.insert(row.key);
  // The quotes belong to the match, and group 1 is the key without them. A new family has to be
  // added to this list, or its keys go unchecked. The raw string needs the delimiter "re" because
  // the pattern itself contains a bracket followed by a quote.
  const std::regex literal(R"re("((nav|hdr|st|start|dev|set|meet|sess|dep|acc|upd|setup|fb|pwask|pill|link|host)\.[a-z0-9_]+)")re");
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(QX_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    // The table's own keys would only be compared with themselves.
    if (entry.path().filename() == "texts_table.cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    // The iterator refers into body, which therefore has to be a named string that outlives the
    // loop.
    for (std::sregex_iterator it(body.begin(), body.end(), literal), end; it != end; ++it) {
      ++checked;
      EXPECT_TRUE(keys.count((*it)[1].str())) << (*it)[1].str() << " in " << entry.path();
    }
  }
  // Without this, a pattern that no longer matches anything would let the test pass.
  EXPECT_GT(checked, 10u);
}

}  // namespace
}  // namespace qx
