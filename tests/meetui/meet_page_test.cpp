// The Meet page drawn without a display: a click anywhere along a running meeting's row fills
// the join card; a meeting this program did not create asks for its password there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "meetui/meet_window.h"
#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {
namespace {

constexpr const char* kCurlDown = "Failed to connect to 127.0.0.1 port 8766 after 0 ms: Couldn't connect to server";
constexpr const char* kLongServerSentence =
    "Auf dem Meet-Server ist gerade kein Platz für ein weiteres Meeting frei; bitte in ein paar Minuten noch "
    "einmal versuchen oder ein laufendes Meeting beenden.";

// A Meet page in a fresh configuration whose meeting server does not answer; the list as given.
struct MeetPageFixture {
  testing::EnvGuard env;
  testing::TempDir dir;
  std::unique_ptr<App> app;
  MeetWindowState* s = nullptr;
  explicit MeetPageFixture(bool fetch = false) {
    env.set("QX_CONFIG", (dir / "cfg").string());
    env.set("QX_MEET", "http://127.0.0.1:9");  // nothing listens: fetches fail at once
    ui_language.store(0);
    install_meet_window();
    app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
    app->page = Page::Meet;
    s = &meet_state(*app);
    if (!fetch) {
      s->meetings_requested = true;
      s->list.refresh_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    }
  }
  HeadlessCapture frames(int n = 3, const std::vector<std::vector<InputEvent>>& input = {}) {
    return headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }, input, n);
  }
};

TEST(MeetPage, AClickAlongARunningMeetingsRowFillsTheCardAndAsksForThePassword) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  env.set("QX_MEET", "http://127.0.0.1:9");  // nothing listens: the page's own fetches fail at once
  ui_language.store(0);
  install_meet_window();
  auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
  app->page = Page::Meet;
  MeetWindowState& s = meet_state(*app);
  s.meetings_requested = true;  // the fixture list stays as it is
  s.list.refresh_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  s.meetings->meetings_slot.set({MeetingInfo{"482-913-770", "Wochenbesprechung", "vom-server", ""}});
  // The pointer goes down the right column, right of the card's fields and left of the row's
  // join button, pressing at each step, until a click fills the card.
  std::vector<std::vector<InputEvent>> input;
  for (float y = 60; y < 700; y += 6) {
    input.push_back({InputEvent{InputEvent::Kind::Move, 860, y}});
    input.push_back({InputEvent{InputEvent::Kind::Button, 860, y, 0, true}});
    input.push_back({InputEvent{InputEvent::Kind::Button, 860, y, 0, false}});
  }
  std::string text;
  headless_frames(
      1100, 720,
      [&](FrameContext& f) {
        if (!app->meet_room_input.empty()) return;
        app_update(*app, f);
      },
      input, static_cast<int>(input.size()));
  EXPECT_EQ(app->meet_room_input, "482-913-770");
  EXPECT_TRUE(app->meet_password_input.empty()) << "the list's password is never taken";
  EXPECT_FALSE(app->meet_window_open) << "no kept password: no join";
  EXPECT_EQ(s.list.ask_password_for, "482-913-770");
  text = headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }).text;
  EXPECT_NE(text.find(std::string(ui_text("meet.ask_pw"))), std::string::npos) << text;
}

// The Meet page in both languages, at the main window's default and smallest size and three
// text sizes, with a created meeting, a running list, an error and the password request:
// the clipping check finds nothing.
TEST(MeetPage, NothingIsCutInAnyLanguageSizeOrScale) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  env.set("QX_MEET", "http://127.0.0.1:9");
  const std::uint8_t language = ui_language.load();
  install_meet_window();
  std::vector<std::string> found;
  for (float scale : {0.85f, 1.0f, 1.35f}) {
    for (std::uint8_t lang : {std::uint8_t{0}, std::uint8_t{1}}) {
      ui_language.store(lang);
      for (auto [w, h] : {std::pair{1100.0f, 720.0f}, std::pair{700.0f, 470.0f}}) {
        auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
        app->appearance.scale = scale;
        apply_theme_preset(app->appearance);
        app->page = Page::Meet;
        app->status_line = std::string(ui_text("meet.created"));
        MeetWindowState& s = meet_state(*app);
        s.meetings_requested = true;
        s.list.refresh_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
        s.created_meeting = MeetingInfo{"482-913-770", "Wochenbesprechung", "k7m2x9", ""};
        s.meetings->meetings_slot.set({MeetingInfo{"482-913-770", "Wochenbesprechung", "", ""},
                                       MeetingInfo{"101-202-303", "", "", ""}});
        // The library's own words as they come when the server is down; a long sentence of the
        // server's for a refused creation; the kept-rooms file that cannot be read.
        s.meetings->meetings_error.set(kCurlDown);
        s.create_failure = ui_text_fmt("meet.not_created", kLongServerSentence);
        s.list.kept = KeptRooms{};
        s.list.file_problem = std::string(ui_text("meet.rooms_unreadable"));
        app->meet_room_input = "101-202-303";
        s.list.ask_password_for = "101-202-303";
        const HeadlessCapture cap = headless_frames(w, h, [&](FrameContext& f) { app_update(*app, f); }, 3);
        for (const std::string& line : cap.clipped)
          found.push_back((lang ? "en " : "de ") + std::to_string(static_cast<int>(w)) + " " + std::to_string(scale) + ": " + line);
        EXPECT_NE(cap.text.find(std::string(ui_text("meet.note")).substr(0, 20)), std::string::npos);
      }
    }
  }
  ui_language.store(language);
  apply_theme_preset(default_appearance());
  std::string all;
  for (const auto& f : found) all += f + "\n";
  EXPECT_TRUE(found.empty()) << found.size() << " cuts:\n" << all;
}

// The server down when the page opens: the card says so in a sentence, the library's words
// reach only the log.
TEST(MeetPage, AServerThatIsDownIsASentenceOnTheCardAndTheLibraryTextGoesToTheLog) {
  MeetPageFixture page(true);
  ::testing::internal::CaptureStderr();
  HeadlessCapture cap = page.frames(1);
  // The fetch runs on a worker: frames until its failure is there.
  while (page.s->meetings->meetings_busy.load() || page.s->meetings->meetings_error.get().empty()) {
    page.s->meetings_worker = std::jthread();  // joined: the worker has written its result
    cap = page.frames(1);
  }
  cap = page.frames(2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string raw = page.s->meetings->meetings_error.get();
  EXPECT_NE(cap.text.find(std::string(ui_text("meet.fail_connect"))), std::string::npos) << cap.text;
  EXPECT_EQ(cap.text.find(raw), std::string::npos) << cap.text;
  EXPECT_EQ(cap.text.find("connect to"), std::string::npos) << cap.text;
  EXPECT_NE(log.find(raw), std::string::npos) << "the log has the library's text: " << log;
  EXPECT_TRUE(cap.clipped.empty()) << cap.clipped.front();
}

TEST(MeetPage, FailuresOfTheMeetingServerInThePersonsWords) {
  ui_language.store(0);
  struct Case {
    const char* raw;
    std::string shown;
  } cases[] = {
      {kCurlDown, std::string(ui_text("meet.fail_connect"))},
      {"nicht erreichbar: Connection refused", std::string(ui_text("meet.fail_connect"))},
      {"Could not resolve host: meet.qvt.example", std::string(ui_text("meet.fail_resolve"))},
      {"Operation timed out after 10001 milliseconds with 0 bytes received", std::string(ui_text("meet.fail_timeout"))},
      {"SSL certificate problem: self-signed certificate", std::string(ui_text("meet.fail_secure"))},
      {"Empty reply from server", std::string(ui_text("meet.fail_broken"))},
      {"Antwort unverstaendlich: syntax error while parsing value", std::string(ui_text("meet.fail_reply"))},
      {"http status: 500", ui_text_fmt("meet.fail_status", "500")},
      // A sentence of the server's or the service layer's is shown as it is.
      {kLongServerSentence, kLongServerSentence},
      {"  Der Server ist voll\n", "Der Server ist voll"},
      {"", std::string(ui_text("meet.fail_connect"))},
  };
  for (const Case& c : cases) EXPECT_EQ(meet_failure_sentence(c.raw), c.shown) << c.raw;
}

// Return in the join card's ID or password field joins as the button does; a blank ID asks
// for one.
TEST(MeetPage, ReturnInTheJoinCardJoins) {
  constexpr int kReturn = 40;  // the key's USB usage number, as the platform reports it
  struct Case {
    const char* field;
    float x, y;  // where the field is at the window's default size
    const char* id;
    const char* opened;  // nullptr: nothing opens
  } cases[] = {
      {"ID", 650, 123, " 482 913 770 ", "482913770"},
      {"password", 650, 182, "482-913-770", "482913770"},
      {"blank ID", 650, 123, "   ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    MeetPageFixture page;
    page.app->meet_room_input = c.id;
    page.app->meet_password_input = " pw mit Leerzeichen ";
    InputEvent key{InputEvent::Kind::Key};
    key.scancode = kReturn;
    key.key_name = "Return";
    key.down = true;
    InputEvent release = key;
    release.down = false;
    const std::vector<std::vector<InputEvent>> input = {
        {},
        {InputEvent{InputEvent::Kind::Move, c.x, c.y}, InputEvent{InputEvent::Kind::Button, c.x, c.y, 0, true},
         InputEvent{InputEvent::Kind::Button, c.x, c.y, 0, false}},
        {},
        {key, release},
    };
    page.frames(8, input);
    if (!c.opened) {
      EXPECT_FALSE(page.app->meet_window_open);
      EXPECT_EQ(page.app->status_line, ui_text("meet.need_id"));
      continue;
    }
    ASSERT_TRUE(page.app->meet_window_open) << "Return did not join";
    ASSERT_TRUE(page.s->meet_pending.has_value());
    EXPECT_EQ(page.s->meet_pending->id, c.opened);
    EXPECT_EQ(page.s->meet_pending->passwort, " pw mit Leerzeichen ");
    end_meeting(*page.app);
  }
}

// A kept-rooms file that cannot be read is said once on the page, and a meeting created then
// is kept for this run without touching the file.
TEST(MeetPage, AnUnreadableKeptRoomsFileIsReportedAndNeverOverwritten) {
  MeetPageFixture page;
  const auto file = page.dir / "cfg" / "meet_rooms.json";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const std::string text = page.frames().text;
  EXPECT_NE(text.find(std::string(ui_text("meet.rooms_unreadable")).substr(0, 40)), std::string::npos) << text;
  remember_created_room(page.s->list, MeetingInfo{"777-888-999", "", "neu", ""});
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the file was replaced";
  EXPECT_EQ(page.s->list.kept->passwords.at("777-888-999"), "neu");
  EXPECT_EQ(row_join(MeetingInfo{"777-888-999", "", "", ""}, *page.s->list.kept).ask_password, false);
}

}  // namespace
}  // namespace qx::meetui
