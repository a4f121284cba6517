// The Devices and settings pages drawn without a display: captured text with a fixture book,
// and the page actions carried out after a frame.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "directory/partner_ops.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/pages/devices_page.h"
#include "ui/pages/settings_page.h"
#include "ui/seams.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

// Each test gets an App on its own temporary configuration folder, sets the App's fields or book
// directly and then draws a headless pass, looking for words in the captured text. Tests of page
// actions leave the drawing out and call the action functions themselves. The folder is named in
// QX_CONFIG before the App is created, because the App reads its settings at that moment. The
// language and the environment belong to the whole process, so SetUp remembers or sets them and
// TearDown puts them back.
class PagesHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/qx-pages-test.XXXXXX";
    root_ = mkdtemp(tmpl);
    ::setenv("QX_CONFIG", (root_ / "cfg").c_str(), 1);
    saved_language_ = ui_language.load();
    app_ = app_new(std::make_shared<SharedState>(), false, std::nullopt);
  }
  void TearDown() override {
    // The App goes first, while QX_CONFIG still names its folder and the folder still exists.
    app_.reset();
    ui_language.store(saved_language_);
    ::unsetenv("QX_CONFIG");
    std::filesystem::remove_all(root_);
  }
  // Language 0 gives the German texts and 1 the English ones. The value stays set after the call,
  // and the App keeps its state from one draw to the next.
  std::string draw(std::uint8_t language) {
    ui_language.store(language);
    return headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app_, f); }).text;
  }
  void add(const std::string& id, const std::string& name, bool fav, const std::string& group = "") {
    // An id already in the book would be changed and not added twice; the reference points to the
    // book's own entry, so the assignments below edit it in place.
    Partner& p = upsert_partner(app_->book, id);
    p.name = name;
    p.favorite = fav;
    p.group = group;
    // 120 s back is 120 / 60 = 2 minutes, the figure the details are later searched for as "vor 2
    // Min.".
    p.last = unix_now() - 120;
  }
  std::filesystem::path root_;
  std::uint8_t saved_language_ = 0;
  std::unique_ptr<App> app_;
};

TEST_F(PagesHeadless, DevicesPageWithAFixtureBook) {
  app_->page = Page::Devices;
  const std::string empty = draw(0);
  EXPECT_NE(empty.find("Noch keine Geräte"), std::string::npos) << empty;
  // With an empty book the hint stands alone: no state group is drawn, not even one counting zero.
  EXPECT_EQ(empty.find("Offline"), std::string::npos);

  // The expected counts follow from these four: 4 in all and all offline, 1 favourite, 2 in
  // "Arbeit". The third has no name, so its row shows the number in groups of three, 345678901 as
  // "345 678 901".
  add("123456789", "Büro-PC", true, "Arbeit");
  add("234567890", "Laptop", false, "Arbeit");
  add("345678901", "", false);
  add("1298814267", "Oma", false);
  const std::string full = draw(0);
  for (const char* text : {"4 Geräte", "Letzte Verbindungen  3", "Favoriten  1", "Offline  4", "Büro-PC", "345 678 901",
                           "Alle Geräte  4", "Arbeit  2"})
    EXPECT_NE(full.find(text), std::string::npos) << text << "\n" << full;

  // The search finds "Büro-PC" although the case differs and a space stands for the hyphen. While
  // it is active the list of recent connections goes away and the offline count drops from 4 to 1.
  app_->search_text = "büro pc";
  const std::string found = draw(1);
  EXPECT_EQ(found.find("Recent"), std::string::npos) << found;
  EXPECT_NE(found.find("Offline  1"), std::string::npos) << found;
  app_->search_text = "zzz";
  EXPECT_NE(draw(1).find("No device matches."), std::string::npos);
  // The search text lives in the App and would still filter the list in the next draw.
  app_->search_text.clear();

  // Selecting a device opens its details with the German relative time.
  app_->selected_device = "234567890";
  const std::string details = draw(0);
  EXPECT_NE(details.find("vor 2 Min."), std::string::npos) << details;
  // add() stores no password, and the details say so.
  EXPECT_NE(details.find("kein Passwort"), std::string::npos);
}

// A click anywhere along a device's row selects it, not only on its name.
TEST_F(PagesHeadless, AClickAnywhereOnADeviceRowSelectsIt) {
  app_->page = Page::Devices;
  add("123456789", "PC", false);
  add("234567890", "Laptop", false);
  // This test calls headless_frames itself and not through draw(), so it has to choose the
  // language on its own.
  ui_language.store(0);
  // From the bottom up (the group header above the rows would fold the group), at the middle
  // of the list, far right of the names and left of number, state and menu.
  std::vector<std::vector<InputEvent>> input;
  // From 700 down to 65 in steps of 5 there are 128 heights. With three input steps each, the pass
  // runs 384 frames.
  for (float y = 700; y > 60; y -= 5) {
    // Move, press and release are handed over in separate steps, so the row is already under the
    // pointer when the button goes down.
    input.push_back({InputEvent{InputEvent::Kind::Move, 600, y}});
    input.push_back({InputEvent{InputEvent::Kind::Button, 600, y, 0, true}});
    input.push_back({InputEvent{InputEvent::Kind::Button, 600, y, 0, false}});
  }
  headless_frames(
      1100, 720,
      [&](FrameContext& f) {
        // Once a device is selected the App is no longer updated. The clicks still to come,
        // further up the window, can then neither change the selection nor fold the group.
        if (!app_->selected_device) app_update(*app_, f);
      },
      input, static_cast<int>(input.size()));
  ASSERT_TRUE(app_->selected_device);
  // Which of the two rows is hit first depends on their order in the list, which is not the point
  // here, so both are accepted.
  EXPECT_TRUE(*app_->selected_device == "123456789" || *app_->selected_device == "234567890");
  EXPECT_FALSE(app_->session_ui.session_task) << "a single click connects nowhere";
}

// The transfer list lies under the page: the sidebar keeps the window's whole height, and the
// panel is as tall as its rows (four at most, more scroll inside it).
TEST_F(PagesHeadless, TheTransferListCoversNeitherSidebarNorPage) {
  app_->page = Page::Devices;
  // One row lies below the limit of four and six lie above it, so both the growing and the
  // scrolling panel are measured.
  for (std::size_t rows : {1u, 6u}) {
    std::vector<TransferEntry> list;
    for (std::uint32_t k = 0; k < rows; ++k) list.push_back(TransferEntry{"datei.pdf", "", 100, 50, k, false, false});
    app_->shared->transfer_list.set(std::move(list));
    // The rectangles start at zero and stay so if a window is not found; a missing sidebar then
    // fails against 720.
    ImRect sidebar, transfers, central;
    headless_frames(1100, 720, [&](FrameContext& f) {
      app_update(*app_, f);
      // ImGui's windows are looked up inside the frame, while its context is current. Each frame
      // overwrites the values, so the last one drawn counts.
      for (auto [name, rect] : {std::pair{"##sidebar", &sidebar}, std::pair{"##transfers", &transfers}, std::pair{"##central", &central}})
        if (ImGuiWindow* w = ImGui::FindWindowByName(name)) *rect = w->Rect();
    });
    EXPECT_FLOAT_EQ(sidebar.Max.y, 720) << rows;
    EXPECT_GE(transfers.Min.x, sidebar.Max.x) << rows;
    // Half a pixel of slack allows for rounded window edges.
    EXPECT_LE(central.Max.y, transfers.Min.y + 0.5f) << rows;
    EXPECT_LE(transfers.GetHeight(), 140) << rows << " rows: as tall as at most four rows";
  }
}

// DeviceActions carries what a frame asked for, and apply_device_actions carries it out without
// drawing. The steps build on each other: the form opened by the first must survive the removal of
// one device and end with the removal of the other.
TEST_F(PagesHeadless, ActionsAfterTheFrame) {
  add("123456789", "PC", false);
  add("234567890", "Laptop", false);
  app_->selected_device = "123456789";
  DeviceActions edit;
  // Another device is selected at this point. Editing moves the selection along, so the form and
  // the details belong to the same device.
  edit.edit = "234567890";
  apply_device_actions(*app_, edit);
  ASSERT_TRUE(app_->device_edit);
  EXPECT_EQ(app_->device_edit->name, "Laptop");
  EXPECT_EQ(app_->selected_device, std::optional<std::string>("234567890"));

  DeviceActions fav;
  // add() left the flag off, so a true value afterwards comes from this action.
  fav.favourite = "234567890";
  apply_device_actions(*app_, fav);
  EXPECT_TRUE(find_partner(app_->book.entries, "234567890")->favorite);

  DeviceActions other;
  other.remove = "123456789";
  apply_device_actions(*app_, other);
  EXPECT_TRUE(app_->device_edit) << "removing another device leaves the details open";
  DeviceActions same;
  same.remove = "234567890";
  apply_device_actions(*app_, same);
  EXPECT_FALSE(app_->device_edit);
  EXPECT_FALSE(app_->selected_device);
  // A removed device stays in the stored book, marked as deleted. Index 1 is the second device
  // added, so the earlier removal of the first has not shifted the entries either.
  EXPECT_TRUE(read_partners_file()->entries[1].deleted);
}

TEST_F(PagesHeadless, ConnectFromList) {
  // Choosing the App's own number ends in a status line and opens no prompt.
  app_->shared->own_id.set("999999999");
  seam::connect_from_list(*app_, "999999999");
  EXPECT_EQ(app_->status_line, ui_text("start.self"));
  EXPECT_FALSE(app_->password_prompt_id);
  app_->status_line.clear();
  add("123456789", "PC", false);
  seam::connect_from_list(*app_, "123456789");
  EXPECT_EQ(app_->password_prompt_id, std::optional<std::string>("123456789")) << "no stored password: the prompt opens";
  // The chosen number also becomes the target, while the password field starts empty.
  EXPECT_EQ(app_->target_id_input, "123456789");
  EXPECT_TRUE(app_->password_input.empty());
}

TEST_F(PagesHeadless, AddDialogShowsItsErrorAndKeepsTheFields) {
  app_->page = Page::Devices;
  // "12 34" holds four digits, too few for an ID of nine or ten, so the confirmation below has to
  // fail.
  app_->add_device = add_dialog_from_search("12 34");
  app_->add_device->name = "Neu";
  // The failure is kept in the dialog itself, where the next frame finds and draws it.
  add_device_confirm(app_->book, *app_->add_device, "");
  const std::string text = draw(0);
  EXPECT_NE(text.find("Quorvantel-ID"), std::string::npos) << text;
  EXPECT_NE(text.find("Die ID besteht aus 9–10 Ziffern"), std::string::npos) << text;
  ASSERT_TRUE(app_->add_device);
  EXPECT_EQ(app_->add_device->name, "Neu");
}

TEST_F(PagesHeadless, SettingsTabsInBothLanguages) {
  app_->page = Page::Settings;
  // One tab in one language, with the texts that must all appear in it.
  struct Row {
    SettingsTab tab;
    std::uint8_t language;
    std::vector<const char*> texts;
  };
  const std::vector<Row> rows = {
      {SettingsTab::General, 0, {"Allgemein", "Zugriff", "Name in fremden Listen", "Sprache", "Deutsch",
                                 "Portabel gestartet - nichts installiert"}},
      {SettingsTab::General, 1, {"General", "Access", "Name others see", "Language", "Running portable"}},
      {SettingsTab::Access, 0, {"Zwischenablage teilen", "Feste Passwörter", "Noch keine festen Passwörter."}},
      {SettingsTab::Access, 1, {"Share clipboard", "Permanent passwords", "No permanent passwords yet."}},
      {SettingsTab::Look, 0, {"Vorlage", "Akzentfarbe", "Schriftgröße", "100 %", "10 px"}},
      {SettingsTab::About, 1, {"End to end encrypted", "Version", "0.26.10", "Update automatically"}},
  };
  // The same App goes through all rows, so each tab and language has to take effect with the next
  // draw.
  for (const auto& r : rows) {
    app_->settings_tab = r.tab;
    const std::string text = draw(r.language);
    for (const char* t : r.texts) EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
  }
  // The list must draw dots in place of the password and keep the clear text out of the captured
  // text.
  app_->perm_passwords = {{"Handy", "geheim12"}};
  app_->settings_tab = SettingsTab::Access;
  const std::string listed = draw(0);
  EXPECT_NE(listed.find("••••••••"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("geheim12"), std::string::npos) << "a password is never shown unasked";
}

TEST_F(PagesHeadless, LanguageChoiceIsKeptForTheNextStart) {
  Appearance copy = app_->appearance;
  copy.lang = "en";
  // Saving applies the language at once and also stores it; the two effects are checked
  // separately.
  save_appearance(*app_, copy);
  EXPECT_EQ(ui_language.load(), 1);
  // Going back to German first makes sure that the 1 read below comes from the stored settings and
  // not from the save above.
  ui_language = 0;
  setup_fonts_and_language();  // what the next start does
  EXPECT_EQ(ui_language.load(), 1);
  // A second App on the same folder stands for the next start and must read the stored choice.
  auto again = app_new(std::make_shared<SharedState>(), false, std::nullopt);
  EXPECT_EQ(again->appearance.lang, "en");
  app_->page = Page::Settings;
  app_->settings_tab = SettingsTab::General;
  EXPECT_NE(draw(1).find("English"), std::string::npos);
}

TEST_F(PagesHeadless, UpdateCheckReportsItsFailureInTheStatusLine) {
  // The status texts compared below are English, so the language is set before the check starts.
  ui_language = 1;
  ::setenv("QX_UPDATE_URL", "http://127.0.0.1:9/release.json", 1);
  start_update_check(*app_);
  // The refused connection can end the check before this line reads the status.
  const std::string first = app_->shared->update_status.get();
  // rfind with position 0 looks for the text at the very start, which makes it a prefix test.
  EXPECT_TRUE(first == "Checking …" || first.rfind("Check failed: ", 0) == 0) << first;
  // After the join the status is final. The variable is removed only then, as the worker may read
  // it until it ends.
  for (auto& job : app_->update_jobs) job.join();
  ::unsetenv("QX_UPDATE_URL");
  EXPECT_EQ(app_->shared->update_status.get().rfind("Check failed: ", 0), 0u) << app_->shared->update_status.get();
  app_->page = Page::Settings;
  app_->settings_tab = SettingsTab::About;
  EXPECT_NE(draw(1).find("Check failed: "), std::string::npos);
}

TEST_F(PagesHeadless, SoundTabReadsTheDevicesOnceOnAWorker) {
  app_->page = Page::Settings;
  app_->settings_tab = SettingsTab::Sound;
  std::string text = draw(0);
  // Waiting alone is not enough: frames have to go on while the worker scans. 200 rounds of 20 ms
  // give it at least 4 s before the test gives up.
  for (int i = 0; i < 200 && !app_->sound_devices; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = draw(0);
  }
  ASSERT_TRUE(app_->sound_devices) << "the scan never finished";
  text = draw(0);
  for (const char* t : {"Beim Verbinden", "Mikrofon gleich an", "In dieser Sitzung", "Standardgerät (", "Wiedergabe"})
    EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
  // Further frames do not scan again.
  draw(0);
  EXPECT_FALSE(app_->sound_scan_running);
  // A stored device that is gone is named with its note.
  app_->appearance.mic_dev = "Altes Mikrofon";
  // The note is looked for only on a machine that has a microphone; elsewhere this step is
  // skipped.
  if (!app_->sound_devices->mics.empty()) {
    EXPECT_NE(draw(0).find("Altes Mikrofon - nicht mehr vorhanden"), std::string::npos);
  }
}

}  // namespace
}  // namespace qx
