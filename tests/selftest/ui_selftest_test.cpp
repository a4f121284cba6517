// The interface self test: every screen drawn without a display, each screen's text checked,
// a screen drawn as nothing turns the verdict, and the private folder it used is gone.
#include "selftest/ui_selftest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "support/env_guard.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

struct UiRun {
  UiTestReport report;
  std::vector<std::string> lines;
  std::string config_during;  // QX_CONFIG while the screens were drawn
  // Stays 0 unless QX_CONFIG named a real directory when the first line was printed, so the check
  // for 0700 also fails if no folder was seen.
  unsigned config_mode = 0;
};

// Runs the self test once and looks at its surroundings from inside the print callback. That is
// the moment to do it, since the private folder and the changed QX_CONFIG exist just while the run
// is going on.
UiRun run(const std::string& broken = {}) {
  UiRun r;
  UiTestOptions options;
  options.broken = broken;
  options.print = [&r](std::string_view line) {
    r.lines.emplace_back(line);
    if (r.config_during.empty()) {
      if (const char* c = std::getenv("QX_CONFIG")) {
        r.config_during = c;
        struct stat st {};
        // lstat() does not follow a symbolic link, so a link to a directory does not count as one.
        // The mask keeps the setuid, setgid and sticky bits along with the permissions, so an
        // extra bit would be noticed.
        if (::lstat(c, &st) == 0 && S_ISDIR(st.st_mode)) r.config_mode = st.st_mode & 07777;
      }
    }
  };
  r.report = run_uitest(std::make_shared<SharedState>(), options);
  return r;
}

// The texts are searched as substrings of what the screen drew, so a short entry such as "Du" must
// not occur inside other text of a screen where it is listed as absent.
struct Expect {
  const char* label;
  std::vector<const char*> shown;
  std::vector<const char*> not_shown;
};

// What each screen must show, and what would give away that another page was drawn.
const std::vector<Expect>& expected_screens() {
  // The rows stand in the order in which the screens are drawn, because results are matched by
  // index. A new screen needs its row at the same place.
  static const std::vector<Expect> table = {
      {"Start", {"497 628 420", "Anderen PC steuern", "Letzte Verbindungen", "Test-PC", "0988"}, {"NAME STATUS ID", "Benutzername"}},
      {"Geraete", {"NAME STATUS ID", "Test-PC", "987 654 321"}, {"Anderen PC steuern", "Sprache"}},
      {"Einstellungen", {"Allgemein", "Sprache", "Installation"}, {"Benutzername", "NAME STATUS ID"}},
      {"Konto", {"Benutzername", "Anmelden"}, {"Sprache", "Installation"}},
      {"Meet", {"Meet", "0988"}, {"Anderen PC steuern", "NAME STATUS ID", "Sprache"}},
      {"Sitzung", {"Trennen", "1920x1080", "rechte Strg = raus"}, {"Anderen PC steuern"}},
      {"Sitzung Vollbild", {"Trennen", "Warte auf Bild"}, {"rechte Strg = raus"}},
      {"Meet Beitritt", {"Wochenbesprechung", "482-913-770", "Beitreten"}, {"Der Gastgeber wurde benachrichtigt."}},
      {"Meet Warteschirm", {"Wochenbesprechung", "Der Gastgeber wurde benachrichtigt."}, {"Beitreten"}},
      {"Meet allein", {"Wochenbesprechung", "1 Teilnehmer"}, {"Gast Eins", "Chat Leute Info"}},
      {"Meet zu zweit", {"2 Teilnehmer", "Gast Eins"}, {"Gast Zwei"}},
      {"Meet zu viert mit Chat", {"4 Teilnehmer", "Servus, ich sehe euch.", "Gast Zwei schreibt"}, {"Gast am Handy"}},
      {"Meet sechs Leute, Liste offen", {"6 Teilnehmer", "Gast am Handy", "Im Raum (6)", "Gast Fuenf"}, {"Servus"}},
      {"Meet Bildschirm geteilt, Kameras rechts", {"Nutzer · Bildschirm", "Kameras rechts", "100 %"}, {"Servus"}},
      {"Meet Bildschirm geteilt, Kameras unten", {"Kameras unten", "Servus, ich sehe euch."}, {"Gast am Handy"}},
      {"Meet Bildschirm allein gross", {"Kameras aus", "Nutzer · Bildschirm"}, {"Gast Eins"}},
      {"Meet Info-Reiter, schmales Fenster", {"5 Teilnehmer", "Im Raum 482-913-770 - Server 1.4.2", "Kamera: Integrated Webcam"}, {"Servus"}},
      {"Meet Einstellungen offen", {"Geräte neu suchen", "Integrated Webcam (1280x720 -> 640x360)"}, {"Surface Panel"}},
      {"Meet Bildschirm hineingezoomt", {"250 %", "Maus des Teilers"}, {"fest scharf"}},
      {"Meet Bildschirm scharf gezoomt", {"250 %", "fest scharf"}, {"Maus des Teilers"}},
      {"Meet Bildschirmauswahl offen", {"Surface Panel", "Generic PnP Monitor", "Abbrechen"}, {"Geräte neu suchen"}},
      {"Meet Bild-im-Bild (Beispiel 2, eigen true)", {"Du", "Gast Eins"}, {"Wochenbesprechung"}},
      {"Meet Bild-im-Bild (Beispiel 2, eigen false)", {"Gast Eins"}, {"Du"}},
      {"Meet Bild-im-Bild (Beispiel 0, eigen true)", {"Du"}, {"Gast Eins"}},
      {"Meet Bild-im-Bild (Beispiel 0, eigen false)", {}, {"Du", "Gast Eins"}},
  };
  return table;
}

struct UserHome {
  testing::EnvGuard env;
  testing::TempDir home;
  fs::path cfg;
  // The folder must be declared before cfg, whose path is built from it. Members are destroyed in
  // reverse order, so the folder goes before the environment guard.
  UserHome() : cfg(home.path() / "cfg") {
    fs::create_directories(cfg);
    env.set("QX_CONFIG", cfg.string());
  }
};

TEST(UiSelfTest, EveryScreenDrawsItsOwnPageAndTheRunPasses) {
  UserHome user;
  const UiRun r = run();
  const auto& table = expected_screens();
  ASSERT_EQ(r.report.screens.size(), table.size());
  // One line per screen plus the verdict. The sizes are asserted first because the loop indexes
  // the report and the lines with the table's index.
  ASSERT_EQ(r.lines.size(), table.size() + 1);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Expect& e = table[i];
    const UiScreenResult& s = r.report.screens[i];
    EXPECT_EQ(s.label, e.label);
    EXPECT_GE(s.shapes, s.minimum) << e.label;
    // The printed count has to be the one the verdict is based on, so the line is rebuilt from the
    // result's own number.
    EXPECT_EQ(r.lines[i], std::string(e.label) + ": " + std::to_string(s.shapes) + " Formen gezeichnet\n");
    for (const char* text : e.shown) EXPECT_NE(s.text.find(text), std::string::npos) << e.label << " lacks " << text << "\n" << s.text;
    for (const char* text : e.not_shown) EXPECT_EQ(s.text.find(text), std::string::npos) << e.label << " shows " << text;
  }
  EXPECT_EQ(r.lines.back(), "UITEST OK\n");
  EXPECT_TRUE(r.report.ok);
}

TEST(UiSelfTest, MinimumsFollowTheKindOfScreen) {
  UserHome user;
  const UiRun r = run();
  // Results are looked up by label. A label that does not exist would yield 0 from the map and
  // fail against the expected minimum.
  std::map<std::string, std::size_t> minimum;
  for (const auto& s : r.report.screens) minimum[s.label] = s.minimum;
  // Ordinary pages and the session need 10 shapes, meeting screens 40, so a meeting that drew
  // little more than a frame does not pass.
  EXPECT_EQ(minimum["Start"], 10u);
  EXPECT_EQ(minimum["Sitzung Vollbild"], 10u);
  EXPECT_EQ(minimum["Meet allein"], 40u);
  EXPECT_EQ(minimum["Meet Info-Reiter, schmales Fenster"], 40u);
}

TEST(UiSelfTest, AScreenDrawnAsNothingTurnsTheVerdictButEveryScreenIsStillDrawn) {
  UserHome user;
  // The three labels are a plain page, a session and a meeting screen, and they stand at different
  // places in the order.
  for (const char* broken : {"Geraete", "Sitzung Vollbild", "Meet Bildschirmauswahl offen"}) {
    const UiRun r = run(broken);
    // The full number of lines shows that the run goes on after the broken screen and does not
    // stop at the first failure.
    ASSERT_EQ(r.lines.size(), expected_screens().size() + 1) << broken;
    EXPECT_EQ(r.lines.back(), "UITEST FAIL\n") << broken;
    EXPECT_FALSE(r.report.ok);
    for (const auto& s : r.report.screens) {
      if (s.label == broken) {
        // The broken screen must report exactly zero shapes, while the others keep their minimum,
        // so one failure does not spill over to its neighbours.
        EXPECT_EQ(s.shapes, 0u);
      } else {
        EXPECT_GE(s.shapes, s.minimum) << s.label << " while " << broken << " was broken";
      }
    }
  }
}

TEST(UiSelfTest, RunsInAPrivateFolderThatIsGoneAfterwardsAndLeavesTheUsersFilesAlone) {
  UserHome user;
  const std::string book = R"({"kept":"as it was"})";
  { std::ofstream(user.cfg / "partners.json") << book; }
  const UiRun r = run();
  // An empty value would mean that QX_CONFIG was not seen during the run, and the comparisons
  // below would prove nothing.
  ASSERT_FALSE(r.config_during.empty());
  EXPECT_NE(fs::path(r.config_during), user.cfg);
  EXPECT_NE(fs::path(r.config_during).filename(), "qx-uitest");  // no fixed, guessable name
  // Access is for the owner alone, which matters in a temporary directory that other users can
  // share.
  EXPECT_EQ(r.config_mode, 0700u);
  EXPECT_EQ(r.report.folder, r.config_during);
  EXPECT_FALSE(fs::exists(r.config_during));
  ASSERT_NE(std::getenv("QX_CONFIG"), nullptr);
  // The run changes QX_CONFIG for the whole process, so it has to put back the value the user had.
  EXPECT_EQ(std::string(std::getenv("QX_CONFIG")), user.cfg.string());
  std::ifstream in(user.cfg / "partners.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), book);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(user.cfg)) ++files;
  // With partners.json unchanged and still the single entry, the run neither edited the user's
  // folder nor added to it.
  EXPECT_EQ(files, 1u);
}

TEST(UiSelfTest, WithoutAPrivateFolderItFailsAndTouchesNothing) {
  UserHome user;
  const std::string book = R"({"kept":"as it was"})";
  { std::ofstream(user.cfg / "partners.json") << book; }
  user.env.set("TMPDIR", "/proc");  // a folder nobody can create anything in
  // The user's own folder was created before TMPDIR was changed, so just the self test's attempt
  // to make its folder fails.
  const UiRun r = run();
  EXPECT_FALSE(r.report.ok);
  EXPECT_TRUE(r.report.screens.empty());
  // The reason and the verdict are the whole output. Drawing in the user's folder as a substitute
  // is not allowed, hence no screens and the same file checks as in the test before.
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_TRUE(r.lines[0].starts_with("UITEST FEHLER ")) << r.lines[0];
  EXPECT_EQ(r.lines[1], "UITEST FAIL\n");
  std::ifstream in(user.cfg / "partners.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), book);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(user.cfg)) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qx
