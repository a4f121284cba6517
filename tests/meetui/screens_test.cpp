// The meeting screens drawn without a display from the fixture scenes, in a wide and a narrow
// window, with the pointer moved and clicked by the test.
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <functional>
#include <string>

#include "meetui/meeting_view.h"
#include "meetui/test_scenes.h"
#include "meetui/tiles.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {
namespace {

// Logical size of the drawn area. It is passed both to headless_frames and to MeetScreen, so the
// view and ImGui agree on the bounds.
struct WindowSize {
  float w, h;
};
constexpr WindowSize WIDE{1280, 800};
// Narrow enough that the header has to drop chips and the row of controls has to wrap, which
// several tests below rely on.
constexpr WindowSize NARROW{760, 560};

// Draws the scene for a few frames; with a target, the pointer moves onto the control of that
// label (as recorded in the previous frame), presses and releases it. Returns every action.
struct Drive {
  // Actions of all frames in order, not just the last one. A button that fired in two frames would
  // show up twice, which is why the tests compare sizes with 1.
  std::vector<MeetAction> actions;
  std::string text;
  // Cleared before each frame, so after the run it holds the controls of the last frame only,
  // drawn after the final click has taken effect.
  std::vector<HitRecord> hits;
  // True when each target was on screen in its third aiming frame. With no targets it is true as
  // well, since 0 equals 0.
  bool found = false;
};

// Input set in one pass is mostly seen by ImGui in the next. For target 0 the button goes down at
// the end of pass 3 and up at the end of pass 4, so the view meets the release in pass 5. The two
// frames added after the last target are there for that. One target needs 5 + 2 = 7 passes, two
// need 12. The scene is changed in place, so a later run goes on from the ui state this one left.
Drive drive_all(MeetScene& scene, WindowSize size, const std::vector<std::string>& targets,
                const std::function<void(ImGuiIO&, int)>& before = {}, int min_passes = 7) {
  Drive run;
  const MeetTextures textures = load_test_textures();
  int pass = 0;
  std::size_t found = 0;
  const HeadlessCapture cap = headless_frames(
      size.w, size.h,
      [&](FrameContext&) {
        ImGuiIO& io = ImGui::GetIO();
        // Runs inside the frame but ahead of the view, so a wheel step set here is seen by the
        // view in the same pass. ImGui clears the wheel when the frame ends.
        if (before) before(io, pass);
        run.hits.clear();
        // The log points into a local of this function, so it is set around the one call and taken
        // away again right after. Left in place it would dangle once the function returns.
        set_hit_log(&run.hits);
        auto acts = meeting_view(MeetScreen{0, 0, size.w, size.h}, scene.view, scene.ui, textures);
        set_hit_log(nullptr);
        run.actions.insert(run.actions.end(), acts.begin(), acts.end());
        // Five frames per target: aim three times (floating windows and popups find their size
        // in their first frames), press, release.
        const std::size_t k = static_cast<std::size_t>(pass / 5);
        // Step within the current target. With two targets, pass 7 is k = 1, step 2: the last aim
        // at the second one.
        const int step = pass % 5;
        if (k < targets.size()) {
          // The first record with the label wins. Where several people have a "remove" or "mute"
          // button, the click goes to the one drawn first.
          auto it = std::find_if(run.hits.begin(), run.hits.end(), [&](const HitRecord& h) { return h.label == targets[k]; });
          if (it != run.hits.end() && step <= 2) {
            // Counted once per target, on the last aim, so a control that appeared in the first
            // frames and then vanished does not count as found.
            if (step == 2) ++found;
            io.MousePos = ImVec2(it->rect.cx(), it->rect.cy());
          }
          // The pointer is not moved in steps 3 and 4, so press and release fall on the same spot.
          // The next target is aimed at only after the view has handled the release in its step 0.
          if (step == 3) io.MouseDown[0] = true;
          if (step == 4) io.MouseDown[0] = false;
        }
        ++pass;
      },
      std::max(static_cast<int>(targets.size()) * 5 + 2, min_passes));
  run.found = found == targets.size();
  run.text = cap.text;
  return run;
}

// An empty target means no click at all: the scene is just drawn for 7 passes, with whatever input
// the hook supplies.
Drive drive(MeetScene& scene, WindowSize size, const std::string& target = {},
            const std::function<void(ImGuiIO&, int)>& before = {}) {
  return drive_all(scene, size, target.empty() ? std::vector<std::string>{} : std::vector<std::string>{target}, before);
}

// Copies the actions of one type out of the variant, keeping their order. An empty result means
// that the type never came up.
template <class T>
std::vector<T> only(const std::vector<MeetAction>& actions) {
  std::vector<T> out;
  for (const MeetAction& a : actions)
    if (auto p = std::get_if<T>(&a)) out.push_back(*p);
  return out;
}

// Plain substring search, case-sensitive. Short words can match inside longer ones, so pick texts
// that are distinctive in the scene.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Drawing alone must not report anything: with no click and no hook, the list of actions has to
// stay empty after 7 frames.
TEST(MeetScenes, EveryScenesDrawsItsTextsInBothWindowSizesWithoutActions) {
  struct Expect {
    unsigned scene;
    std::vector<std::string> texts;
  } table[] = {
      {0, {"1 Teilnehmer", "direkt verbunden", "Du"}},
      {1, {"2 Teilnehmer", "Gast Eins"}},
      {2, {"Servus, ich sehe euch.", "Gast Eins ist dazugekommen", "Gast Zwei schreibt \u2026", "Chat", "Leute"}},
      {3, {"Wartet vor der T\u00fcr", "Gast am Handy", "Einlassen", "Ablehnen", "Im Raum (6)", "Nutzer (du)",
           "Warteraum: an", "Gast am Handy wartet vor der T\u00fcr", "Steuern", "Stumm", "Raus"}},
      {4, {"Nutzer \u00b7 Bildschirm", "Kameras rechts", "Vollbild", "100 %", "eigene Maus"}},
      {5, {"Kameras unten", "Passt. Ich teile gleich den Bildschirm."}},
      {6, {"Kameras aus", "Nutzer \u00b7 Bildschirm"}},
      {8, {"Einstellungen", "Kamera", "Mikrofon", "Lautsprecher", "Integrated Webcam", "l\u00e4uft: Integrated Webcam (1280x720 -> 640x360)",
           "l\u00e4uft: Mikrofonarray \u2192 Lautsprecher (Realt\u2026", "Ger\u00e4te neu suchen", "Fertig"}},
      {9, {"250 %", "Maus des Teilers", "ganz", "nur vergroessert"}},
      {10, {"250 %", "fest", "scharf"}},
      {11, {"Surface Panel  \u00b7  2496\u00d71664", "Generic PnP Monitor  \u00b7  2160\u00d71440", "Abbrechen"}},
      {7, {"Im Raum 482-913-770 - Server 1.4.2", "Ton verbunden", "5 Teilnehmer"}},
  };
  // The header's chips fit whole or are left out: the wide window has room for all of them,
  // the meeting window's default size keeps connection and encryption state, the narrow one
  // shortens the title and drops the host chip, then the encryption state.
  {
    MeetScene scene = meet_test_scene(0);
    const Drive wide = drive(scene, WIDE);
    for (const char* t : {"Wochenbesprechung \u00b7 482-913-770", "Gastgeber", "742 kbit/s", "direkt verbunden"})
      EXPECT_TRUE(has(wide.text, t)) << t << "\n" << wide.text;
    // Loaded anew for each width, because drawing writes into scene.ui and the next size should
    // start from the same state.
    scene = meet_test_scene(0);
    const Drive standard = drive(scene, WindowSize{920, 600});
    for (const char* t : {"Einladung", "direkt verbunden", "E2E: aus (Server sieht Medien)", "1 Teilnehmer"})
      EXPECT_TRUE(has(standard.text, t)) << t << "\n" << standard.text;
    scene = meet_test_scene(0);
    const Drive narrow = drive(scene, NARROW);
    for (const char* t : {"Wochenbespr\u2026", "Einladung", "direkt verbunden", "1 Teilnehmer"})
      EXPECT_TRUE(has(narrow.text, t)) << t << "\n" << narrow.text;
  }
  for (const Expect& e : table) {
    for (WindowSize size : {WIDE, NARROW}) {
      MeetScene scene = meet_test_scene(e.scene);
      // The caption of the sharpness button follows this flag: scene 9 is expected to read "nur
      // vergroessert" with it off, while scene 10 is expected to read "scharf".
      if (e.scene == 9) scene.ui.sharp_wanted = false;
      const Drive run = drive(scene, size);
      for (const std::string& t : e.texts)
        EXPECT_TRUE(has(run.text, t)) << scene.name << " " << size.w << ": " << t << "\n" << run.text;
      EXPECT_TRUE(run.actions.empty()) << scene.name;
    }
  }
}

// The side panel is forced open on the people tab in all twelve scenes, so a missing name means
// nobody is waiting and not that the list was hidden.
TEST(MeetScenes, OnlyTheWaitingSceneListsAWaitingPersonAndNonHostsSeeNoHostControls) {
  for (unsigned i = 0; i < 12; ++i) {
    MeetScene scene = meet_test_scene(i);
    scene.ui.side_open = true;
    scene.ui.side_tab = SideTab::People;
    const Drive run = drive(scene, WIDE);
    EXPECT_EQ(has(run.text, "Gast am Handy"), i == 3) << scene.name;
  }
  MeetScene scene = meet_test_scene(3);
  // Only the role changes; the people and the waiting guest stay. Admitting and remote control
  // must therefore remain, while muting, removing and the waiting room switch go.
  scene.view.is_host = false;
  const Drive run = drive(scene, WIDE);
  EXPECT_FALSE(has(run.text, "Warteraum:"));
  EXPECT_FALSE(has(run.text, "Stumm"));
  EXPECT_FALSE(has(run.text, "Raus"));
  EXPECT_FALSE(has(run.text, "Alle stumm"));
  EXPECT_TRUE(has(run.text, "Steuern"));  // device numbers are not a host matter
  EXPECT_TRUE(has(run.text, "Einlassen"));
}

// Buttons fall into two kinds. Those that concern the meeting report exactly one action, and those
// that only change the layout or open a dialog report none and alter MeetUiState. Checks starting
// with a.empty() pin down the second kind.
TEST(MeetControls, EachButtonYieldsItsAction) {
  struct Case {
    unsigned scene;
    std::string label;
    // Gets the actions of the whole run and the ui state after it. The size is compared before
    // element 0 is read, so an empty list fails the check instead of being indexed.
    std::function<bool(const std::vector<MeetAction>&, const MeetUiState&)> check;
  } cases[] = {
      {1, "Mikro", [](auto& a, auto&) { return only<MuteMic>(a).size() == 1 && only<MuteMic>(a)[0].muted; }},
      {1, "Kamera", [](auto& a, auto&) { return only<CameraOn>(a).size() == 1 && !only<CameraOn>(a)[0].on; }},
      {4, "Bildschirm", [](auto& a, auto&) { return only<ShareScreen>(a).size() == 1 && !only<ShareScreen>(a)[0].on; }},
      {1, "Bildschirm", [](auto& a, auto& ui) { return a.empty() && ui.picker_open; }},  // two monitors
      {1, "Steuerung", [](auto& a, auto&) { return only<AllowControl>(a).size() == 1 && !only<AllowControl>(a)[0].allowed; }},
      {1, "Hand", [](auto& a, auto&) { return only<RaiseHand>(a).size() == 1 && only<RaiseHand>(a)[0].up; }},
      {1, "Alle stumm", [](auto& a, auto&) { return only<MuteAll>(a).size() == 1; }},
      {1, "Beenden", [](auto& a, auto& ui) { return a.empty() && ui.confirm && ui.confirm->remove_id == 0; }},
      {1, "Verlassen", [](auto& a, auto&) { return only<LeaveMeeting>(a).size() == 1; }},
      {1, "chip_invite", [](auto& a, auto&) { return only<CopyInvitation>(a).size() == 1; }},
      {1, "Einstellungen", [](auto& a, auto& ui) { return a.empty() && ui.settings_open; }},
      {1, "Bild im Bild", [](auto& a, auto& ui) { return a.empty() && ui.pip_open; }},
      {4, "Kameras rechts", [](auto& a, auto& ui) { return a.empty() && ui.camera_strip == CameraStrip::Below; }},
      {4, "Vollbild", [](auto& a, auto& ui) { return a.empty() && ui.screen_full; }},
      {1, "Chat", [](auto& a, auto& ui) { return a.empty() && ui.side_open && ui.side_tab == SideTab::Chat; }},
      {3, "notice_admit_all", [](auto& a, auto&) { return only<AdmitAll>(a).size() == 1; }},
      {3, "notice_show", [](auto& a, auto& ui) { return a.empty() && ui.side_tab == SideTab::People; }},
      {3, "lobby", [](auto& a, auto&) { return only<WaitingRoomOn>(a).size() == 1 && !only<WaitingRoomOn>(a)[0].on; }},
      {3, "admit", [](auto& a, auto&) { return only<AdmitPeer>(a).size() == 1 && only<AdmitPeer>(a)[0].id == 90; }},
      {3, "deny", [](auto& a, auto&) { return only<DenyPeer>(a).size() == 1 && only<DenyPeer>(a)[0].id == 90; }},
      {3, "control", [](auto& a, auto&) {
         // Control is addressed by qxid and name, whereas muting and removing use the id within
         // the meeting.
         auto c = only<ControlPeer>(a);
         return c.size() == 1 && c[0].qxid == "497628420" && c[0].name == "Gast Eins";
       }},
      {3, "mute", [](auto& a, auto&) { return only<MutePeer>(a).size() == 1 && only<MutePeer>(a)[0].id == 2; }},
      {3, "remove", [](auto& a, auto& ui) { return a.empty() && ui.confirm && ui.confirm->remove_id == 2; }},
      {3, "tab_chat", [](auto& a, auto& ui) { return a.empty() && ui.side_tab == SideTab::Chat; }},
      {3, "side_close", [](auto& a, auto& ui) { return a.empty() && !ui.side_open; }},
      {11, "monitor1", [](auto& a, auto& ui) {
         // The second entry has index 1, so these indices count from 0. Choosing a monitor also
         // closes the picker in the same run.
         return only<ShareMonitor>(a).size() == 1 && only<ShareMonitor>(a)[0].index == 1 && !ui.picker_open;
       }},
      {11, "picker_cancel", [](auto& a, auto& ui) { return a.empty() && !ui.picker_open; }},
      {8, "rescan", [](auto& a, auto& ui) { return only<RescanDevices>(a).size() == 1 && ui.settings_open; }},
      {8, "done", [](auto& a, auto& ui) { return a.empty() && !ui.settings_open; }},
  };
  for (const Case& c : cases) {
    MeetScene scene = meet_test_scene(c.scene);
    const Drive run = drive(scene, WIDE, c.label);
    // A label that was not on screen ends the whole test here. Otherwise a renamed button would
    // look like one that does the wrong thing.
    ASSERT_TRUE(run.found) << c.label;
    EXPECT_TRUE(c.check(run.actions, scene.ui)) << scene.name << ": " << c.label << " gave " << run.actions.size();
  }
}

// Ending the meeting for everyone and taking a person out happen only after a yes.
TEST(MeetControls, EndingForAllAndRemovingAPersonAskFirst) {
  // A case clicks through its labels in one run, so "confirm_yes" is looked for only after the
  // dialog opened by the first click has had frames to appear.
  struct Case {
    unsigned scene;
    std::vector<std::string> clicks;
    std::size_t ends, removes;
    // Whether ui.confirm is still set at the end. Both answers clear it; only the first click on
    // its own leaves the question open.
    bool still_asking;
    const char* text;  // shown while asking
  } cases[] = {
      {1, {"Beenden"}, 0, 0, true, "Das Meeting endet f\u00fcr alle"},
      {1, {"Beenden", "confirm_yes"}, 1, 0, false, nullptr},
      {1, {"Beenden", "confirm_no"}, 0, 0, false, nullptr},
      {3, {"remove"}, 0, 0, true, "Gast Eins wird aus dem Meeting genommen."},
      {3, {"remove", "confirm_yes"}, 0, 1, false, nullptr},
      {3, {"remove", "confirm_no"}, 0, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    MeetScene scene = meet_test_scene(c.scene);
    const Drive run = drive_all(scene, WIDE, c.clicks);
    // Names the scene and the last click, which is what tells the cases apart in a failure
    // message.
    const std::string what = scene.name + ": " + c.clicks.back();
    ASSERT_TRUE(run.found) << what;
    EXPECT_EQ(only<EndForAll>(run.actions).size(), c.ends) << what;
    EXPECT_EQ(only<RemovePeer>(run.actions).size(), c.removes) << what;
    if (c.removes) {
      EXPECT_EQ(only<RemovePeer>(run.actions)[0].id, 2u);
    }
    EXPECT_EQ(scene.ui.confirm.has_value(), c.still_asking) << what;
    if (c.text) {
      EXPECT_TRUE(has(run.text, c.text)) << what << "\n" << run.text;
    }
  }
}

// The row is judged from the frame after the click on "Verlassen". It is still drawn then, because
// leaving is only reported and the scene's view does not change by itself.
TEST(MeetControls, ANarrowWindowWrapsTheRowAndKeepsEveryButtonInside) {
  MeetScene scene = meet_test_scene(4);  // host and a share: 13 buttons, wider than 760 px
  const Drive run = drive(scene, NARROW, "Verlassen");
  // Counts records, not labels, so exactly 13 also rules out a button drawn twice inside the
  // window. The last button wrapped below the edge would fail the y1 check.
  std::size_t inside = 0;
  for (const std::string label : {"Mikro", "Kamera", "Bildschirm", "Steuerung", "Bild im Bild", "Kameras rechts",
                                  "Vollbild", "Hand", "Einstellungen", "Chat", "Alle stumm", "Beenden", "Verlassen"})
    for (const HitRecord& h : run.hits)
      if (h.label == label && h.rect.x0 >= 0 && h.rect.x1 <= NARROW.w && h.rect.y1 <= NARROW.h) ++inside;
  EXPECT_EQ(inside, 13u);
  EXPECT_EQ(only<LeaveMeeting>(run.actions).size(), 1u);
}

TEST(MeetControls, OneMonitorSharesAtOnceAndTheNarrowWindowStillReachesTheButtons) {
  MeetScene scene = meet_test_scene(1);
  // With a single monitor there is nothing to choose: the same button that opens the picker in the
  // scene with two monitors must report ShareMonitor with index 0 directly.
  scene.view.monitors.resize(1);
  Drive run = drive(scene, NARROW, "Bildschirm");
  ASSERT_TRUE(run.found);
  ASSERT_EQ(only<ShareMonitor>(run.actions).size(), 1u);
  EXPECT_EQ(only<ShareMonitor>(run.actions)[0].index, 0u);
  EXPECT_FALSE(scene.ui.picker_open);
}

// Checks the measured chip in the hit log against the text width, and the badge at its two ends:
// 150 unread messages show as "99+", none show no number.
TEST(MeetWidgets, ChipSizesAndTheChatBadge) {
  MeetScene scene = meet_test_scene(1);
  scene.view.unread_chat = 150;
  Drive run = drive(scene, WIDE);
  EXPECT_TRUE(has(run.text, "99+"));
  float invite_w = 0, invite_h = 0, text_w = 0;
  // Text is measured inside a headless frame of its own, since ImGui needs a context and a font
  // for it.
  headless_frames(100, 100, [&](FrameContext&) { text_w = text_width(12, "Einladung"); });
  for (const HitRecord& h : run.hits)
    if (h.label == "chip_invite") invite_w = h.rect.w(), invite_h = h.rect.h();
  EXPECT_FLOAT_EQ(invite_w, text_w + 42);
  EXPECT_FLOAT_EQ(invite_h, 25);
  EXPECT_FLOAT_EQ(status_chip_width("Einladung", false) + 20, status_chip_width("Einladung", true));

  // The same scene is drawn again, so only the unread count differs from the run above.
  scene.view.unread_chat = 0;
  run = drive(scene, WIDE);
  EXPECT_FALSE(has(run.text, "Chat 0"));
  EXPECT_TRUE(has(run.text, "Chat"));
}

// Each case clicks the picker to open its list, then an entry. The number after "#" is the
// position in that list, where 0 stands for the system default and devices start at 1.
TEST(MeetSettings, ADevicePickerReportsOnlyAChangedChoice) {
  struct Case {
    std::string picker, entry;
    // No value means the click must report nothing, because the entry is already the current one.
    std::optional<MeetAction> expected;
  } cases[] = {
      {"set_cam", "set_cam#0", PickCamera{0}},     // the system default
      {"set_cam", "set_cam#1", std::nullopt},      // already chosen
      {"set_mic", "set_mic#2", PickMicrophone{2}},
      {"set_spk", "set_spk#1", PickSpeaker{1}},
  };
  for (const Case& c : cases) {
    MeetScene scene = meet_test_scene(8);
    const Drive run = drive_all(scene, WIDE, {c.picker, c.entry});
    ASSERT_TRUE(run.found) << c.entry;
    if (!c.expected) {
      EXPECT_TRUE(run.actions.empty()) << c.entry;
      continue;
    }
    ASSERT_EQ(run.actions.size(), 1u) << c.entry;
    // Compares which kind of action came back. The visit below then compares the device number
    // inside it.
    EXPECT_EQ(run.actions[0].index(), c.expected->index());
    std::visit(
        [&](const auto& got) {
          using T = std::decay_t<decltype(got)>;
          // Not each alternative of MeetAction has an index member. The requires test leaves the
          // comparison out for those, so that the lambda compiles for the whole variant.
          if constexpr (requires { got.index; }) {
            EXPECT_EQ(got.index, std::get<T>(*c.expected).index) << c.entry;
          }
        },
        run.actions[0]);
    // Holds even in the case that picks camera entry 0: the choice travels out as an action, and
    // the view is input that drawing does not update.
    EXPECT_EQ(scene.view.camera_index, 1u);  // the view itself waits for the next snapshot
  }
}

// The text is there before the first frame, so drawing it reports the start of typing, and the
// click then sends it. Sending resets typing_sent without a TypingOn that says false, hence one
// TypingOn in total.
TEST(MeetChat, SendingYieldsTheTrimmedTextAndClearsTheInput) {
  MeetScene scene = meet_test_scene(2);
  scene.ui.chat_input = "  Hallo zusammen ";
  const Drive run = drive(scene, WIDE, "chat_send");
  ASSERT_TRUE(run.found);
  const auto typing = only<TypingOn>(run.actions);
  ASSERT_EQ(typing.size(), 1u);  // started typing; the send itself reports no stop
  EXPECT_TRUE(typing[0].on);
  const auto sent = only<SendMessage>(run.actions);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "Hallo zusammen");
  EXPECT_TRUE(scene.ui.chat_input.empty());
  EXPECT_FALSE(scene.ui.typing_sent);
}

// The click on the input is complete in pass 5, so the characters are fed in pass 6, when it has
// the focus. Enter is down in pass 8 only and ImGui sees it in pass 9. Pass 11 looks for an active
// item after the send. One target alone would give 7 passes, so 12 are asked for.
TEST(MeetChat, EnterSendsTheTypedTextAndKeepsTheInputFocused) {
  MeetScene scene = meet_test_scene(2);
  bool active_after = false;
  constexpr int ENTER = 13;
  const Drive run = drive_all(
      scene, WIDE, {"chat_input"},
      [&](ImGuiIO& io, int pass) {
        // ImGui looks keys up through this map: Enter is whichever slot of KeysDown is named here.
        // It is set in each pass, before the view reads the input.
        io.KeyMap[ImGuiKey_Enter] = ENTER;
        if (pass == 6) io.AddInputCharactersUTF8("Hallo");
        // Assigned in each pass, so the key is released again in pass 9 and counts as a single
        // press.
        io.KeysDown[ENTER] = pass == 8;
        if (pass == 11) active_after = ImGui::IsAnyItemActive();
      },
      12);
  ASSERT_TRUE(run.found);
  const auto sent = only<SendMessage>(run.actions);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "Hallo");
  EXPECT_TRUE(scene.ui.chat_input.empty());
  EXPECT_TRUE(active_after);
}

// Spaces alone count neither as a message nor as typing, and they stay in the input. The later
// steps go on with the same scene, so the second TypingOn depends on the typing_sent left by the
// first.
TEST(MeetChat, BlankInputSendsNothingAndTypingIsReportedOncePerChange) {
  MeetScene scene = meet_test_scene(2);
  scene.ui.chat_input = "   ";
  Drive run = drive(scene, WIDE, "chat_send");
  EXPECT_TRUE(run.actions.empty());
  EXPECT_EQ(scene.ui.chat_input, "   ");

  scene.ui.chat_input = "a";
  // Seven frames with the same text must give one report, not seven: only the change from not
  // typing to typing is told.
  run = drive(scene, WIDE);
  ASSERT_EQ(only<TypingOn>(run.actions).size(), 1u);
  EXPECT_TRUE(only<TypingOn>(run.actions)[0].on);
  scene.ui.chat_input.clear();
  run = drive(scene, WIDE);
  ASSERT_EQ(only<TypingOn>(run.actions).size(), 1u);
  EXPECT_FALSE(only<TypingOn>(run.actions)[0].on);
}

// Scene 2 with its chat replaced by numbered lines. Odd lines come from "Gast Eins" with id 2,
// even ones have an empty name and id 0, so both kinds of line are in the log.
MeetScene long_chat(std::size_t lines) {
  MeetScene scene = meet_test_scene(2);
  scene.view.chat.clear();
  for (std::size_t i = 0; i < lines; ++i)
    scene.view.chat.push_back({i % 2 ? "Gast Eins" : "", "Zeile " + std::to_string(i) + " mit etwas Text", i % 2 ? 2u : 0u, false});
  return scene;
}

// Ten lines fit the window, so the first one shows there; in the log of 5000 only the end may. The
// word "mit" after the number keeps "Zeile 4" from matching "Zeile 4999".
TEST(MeetChat, ALongLogDrawsOnlyTheLinesInViewAndStaysAtItsEnd) {
  MeetScene small = long_chat(10), big = long_chat(5000);
  const Drive a = drive(small, WIDE), b = drive(big, WIDE);
  EXPECT_TRUE(has(a.text, "Zeile 0 mit")) << a.text;
  EXPECT_TRUE(has(b.text, "Zeile 4999 mit"));  // stuck to the end: the newest line shows
  EXPECT_FALSE(has(b.text, "Zeile 0 mit"));
  EXPECT_FALSE(has(b.text, "Zeile 4000 mit"));
  std::size_t drawn = 0;
  // Counts which of the 5000 lines reached the drawn text. Fewer than 40 means that lines out of
  // view were skipped and not merely clipped.
  for (std::size_t i = 0; i < 5000; ++i) drawn += has(b.text, "Zeile " + std::to_string(i) + " mit") ? 1 : 0;
  EXPECT_LT(drawn, 40u);

  // The draw output of 5,000 lines is as large as that of a full window of them, not 500 times it.
  MeetScene full = long_chat(40);
  const HeadlessCapture c40 = headless_frames(WIDE.w, WIDE.h, [&](FrameContext&) {
    meeting_view(MeetScreen{0, 0, WIDE.w, WIDE.h}, full.view, full.ui, {});
  });
  const HeadlessCapture c5000 = headless_frames(WIDE.w, WIDE.h, [&](FrameContext&) {
    meeting_view(MeetScreen{0, 0, WIDE.w, WIDE.h}, big.view, big.ui, {});
  });
  // Allows half as much again for differences in which lines are visible. The product is formed
  // first: 3 / 2 on its own would be 1 in integers.
  EXPECT_LE(c5000.triangles, c40.triangles * 3 / 2);
}

// In ImGui labels "##" hides the rest and "###" replaces the id, while "%s" and "%n" would be read
// by a format call. Names used as labels or formats would thus come out cut or share one widget
// between both people.
TEST(MeetOutsideText, NamesAndMessagesAreShownAsTheyStandAndNeverShareAWidget) {
  MeetScene scene = meet_test_scene(3);
  // Two people of the same name, both with format and id characters in it.
  scene.view.tiles[2].name = "%s%n ##x ###y";
  scene.view.tiles[3].name = "%s%n ##x ###y";
  // ControlPeer names its target by qxid, so this person is given one. Both rows are then expected
  // to have a control button.
  scene.view.tiles[3].qxid = "111222333";
  scene.view.chat.push_back({"%d%s", "100% ##sicher %n", 3, false});
  Drive run = drive(scene, WIDE);
  EXPECT_TRUE(has(run.text, "%s%n ##x ###y"));
  // Each person's buttons answer for that person only.
  std::size_t controls = 0;
  for (const HitRecord& h : run.hits) controls += h.label == "control" ? 1 : 0;
  EXPECT_EQ(controls, 2u);
  // The click is made on a copy, so the chat check below starts from a scene in which nothing was
  // removed or asked.
  MeetScene again = scene;
  run = drive_all(again, WIDE, {"remove", "confirm_yes"});
  ASSERT_EQ(only<RemovePeer>(run.actions).size(), 1u);
  // Both people have the same name, so only the id can show that the button belonged to the right
  // one.
  EXPECT_EQ(only<RemovePeer>(run.actions)[0].id, 2u);

  scene.ui.side_tab = SideTab::Chat;
  run = drive(scene, WIDE);
  EXPECT_TRUE(has(run.text, "100% ##sicher %n"));
}

// Covers three ways of steering: a wheel step zooms by 1.1 towards the pointer, the same step over
// the controls does nothing, and a drag switches pointer_mode from 0 to 2.
TEST(MeetSharedScreen, WheelZoomsOnlyOverTheScreenAndDragPinsTheView) {
  MeetScene scene = meet_test_scene(6);  // the screen alone: it fills the tile area
  // The pointer rests over the screen; the wheel turns in one frame.
  const Drive wheel = drive(scene, WIDE, {}, [](ImGuiIO& io, int pass) {
    io.MousePos = ImVec2(500, 300);
    // Set in one pass only. Repeated in each of the seven passes the zoom would be multiplied
    // several times and miss 1.1.
    if (pass == 3) io.MouseWheel = 1;  // one step away from the user
  });
  EXPECT_NEAR(scene.ui.zoom, 1.1f, 1e-4f);
  EXPECT_EQ(scene.ui.pointer_mode, 0);
  // Zoomed in, the view looks at the place under the pointer.
  const auto tile = std::find_if(wheel.hits.begin(), wheel.hits.end(), [](const HitRecord& h) { return h.label == "tile1s"; });
  ASSERT_NE(tile, wheel.hits.end());
  // The centre is a fraction of the tile, not a pixel position. With a tile from 10 to 1270, x =
  // 500 would give 490 / 1260, about 0.389.
  EXPECT_NEAR(scene.ui.zoom_centre.x, (500 - tile->rect.x0) / tile->rect.w(), 1e-3f);
  EXPECT_NEAR(scene.ui.zoom_centre.y, (300 - tile->rect.y0) / tile->rect.h(), 1e-3f);
  // zoom_view is the visible part of the picture as fractions, so any zoom above 1 makes it
  // narrower than 1.
  EXPECT_LT(scene.ui.zoom_view.w, 1);

  MeetScene over_bar = meet_test_scene(6);
  drive(over_bar, WIDE, {}, [](ImGuiIO& io, int pass) {
    io.MousePos = ImVec2(640, 780);  // over the controls bar
    if (pass == 3) io.MouseWheel = 1;
  });
  EXPECT_FLOAT_EQ(over_bar.ui.zoom, 1);

  // Zoomed in by hand, since the whole picture leaves no room to move the view.
  scene.ui.zoom = 2;
  const Point2 before = scene.ui.zoom_centre;
  drive(scene, WIDE, {}, [](ImGuiIO& io, int pass) {
    // The button goes down at x = 640 in pass 1 and the pointer jumps to 700 in pass 2 with it
    // still held, a drag of 60 pixels.
    io.MousePos = ImVec2(pass >= 2 ? 700.0f : 640.0f, 400);
    io.MouseDown[0] = pass >= 1;
  });
  EXPECT_EQ(scene.ui.pointer_mode, 2);
  EXPECT_NE(scene.ui.zoom_centre, before);
  EXPECT_TRUE(std::isfinite(scene.ui.zoom_centre.x));
}

TEST(MeetSharedScreen, ADoubleClickGoesBackToTheWholePicture) {
  MeetScene scene = meet_test_scene(9);
  // With the cameras off the screen fills the tile area, as in scene 6, so the middle of the
  // window is on the picture.
  scene.ui.camera_strip = CameraStrip::Off;
  drive(scene, WIDE, {}, [](ImGuiIO& io, int pass) {
    io.MousePos = ImVec2(640, 400);
    // Down in passes 1 and 3, up in between and afterwards: two presses on one spot, close enough
    // for ImGui to call it a double click. The scene starts at 250 % and has to end at 1.
    io.MouseDown[0] = pass == 1 || pass == 3;
  });
  EXPECT_FLOAT_EQ(scene.ui.zoom, 1);
  EXPECT_EQ(scene.ui.pointer_mode, 0);
  EXPECT_EQ(scene.ui.zoom_centre, (Point2{0.5f, 0.5f}));
}

// Clicking "+" on the same spot again and again keeps zooming: the bar keeps its place and
// size from the whole picture on, whatever the sharp button says.
TEST(MeetSharedScreen, TheZoomBarKeepsItsPlaceWhileZooming) {
  MeetScene scene = meet_test_scene(4);
  // Draws the scene without clicking and returns the button's box from the last frame. If the
  // button is missing it returns an empty box, which the width check on the first result catches.
  auto plus_at = [&] {
    const Drive run = drive(scene, WIDE);
    for (const HitRecord& h : run.hits)
      if (h.label == "zoom_in") return h.rect;
    return Box{};
  };
  const Box first = plus_at();
  ASSERT_GT(first.w(), 0);
  for (int i = 0; i < 3; ++i) {
    // The helper aims at wherever the button is now, so the click would succeed even if the bar
    // had moved. That is why the position is compared separately.
    const Drive run = drive(scene, WIDE, "zoom_in");
    ASSERT_TRUE(run.found);
    const Box now = plus_at();
    EXPECT_FLOAT_EQ(now.x0, first.x0) << "after " << i + 1 << " clicks, zoom " << scene.ui.zoom;
    EXPECT_FLOAT_EQ(now.y0, first.y0);
  }
  // Starting from 100 %, three steps of 1.25 give about 1.95. A single step that took effect would
  // stay below 1.5.
  EXPECT_GT(scene.ui.zoom, 1.5f);
}

// The runs on scene 9 build on one another: each click starts from the zoom, mode and sharpness
// left by the one before.
TEST(MeetSharedScreen, ZoomBarButtonsAndBrokenStateDrawNothingWrong) {
  MeetScene scene = meet_test_scene(10);
  Drive run = drive(scene, WIDE, "zoom_whole");
  ASSERT_TRUE(run.found);
  EXPECT_FLOAT_EQ(scene.ui.zoom, 1);
  EXPECT_EQ(scene.ui.pointer_mode, 0);
  EXPECT_TRUE(scene.ui.sharp_wanted);  // "ganz" keeps the sharpness wish

  scene = meet_test_scene(9);
  run = drive(scene, WIDE, "zoom_sharp");
  EXPECT_FALSE(scene.ui.sharp_wanted);
  run = drive(scene, WIDE, "zoom_mode");
  EXPECT_EQ(scene.ui.pointer_mode, 2);
  run = drive(scene, WIDE, "zoom_in");
  // Scene 9 starts at 2.5, so one step of 1.25 leads to 3.125.
  EXPECT_FLOAT_EQ(scene.ui.zoom, 2.5f * 1.25f);
  // "+" clicked twice in quick succession zooms twice; it is no double click on the picture.
  run = drive_all(scene, WIDE, {"zoom_in", "zoom_in"});
  EXPECT_FLOAT_EQ(scene.ui.zoom, 2.5f * 1.25f * 1.25f * 1.25f);

  // A broken zoom state and a screen texture without pixels draw and end sane.
  scene = meet_test_scene(4);
  // NaN compares false with everything, so a plain "less than 1" test would let it through. The
  // infinite centre and the texture of size 0 x 0 add further ways for a division to go wrong.
  scene.ui.zoom = std::numeric_limits<float>::quiet_NaN();
  scene.ui.zoom_centre = Point2{std::numeric_limits<float>::infinity(), 0.5f};
  // The handle is not null, so the view takes it for a picture, but its width and height are 0.
  const auto empty = std::make_shared<const MeetTexture>(MeetTexture{reinterpret_cast<void*>(1), 0, 0});
  MeetTextures textures;
  textures.screens[1] = empty;
  headless_frames(WIDE.w, WIDE.h, [&](FrameContext&) {
    meeting_view(MeetScreen{0, 0, WIDE.w, WIDE.h}, scene.view, scene.ui, textures);
  });
  EXPECT_FLOAT_EQ(scene.ui.zoom, 1);
  EXPECT_EQ(scene.ui.zoom_view, (FracRect{0, 0, 1, 1}));
}

// Checks the pure helpers first: entries are derived from the view, and the picture is then chosen
// by the entry's flags, so a texture that exists is still withheld while the camera is off.
TEST(MeetTiles, PicturesFollowTheFlagsAndTheScreenFullSwitchEndsWithTheShare) {
  const MeetView v = meet_mock_state(6, true, false);
  MeetTextures t = load_test_textures();
  t.own_camera = t.cameras[1];
  const auto persons = person_entries(v);
  EXPECT_EQ(persons[0].name, "Du");
  EXPECT_FALSE(persons[1].speaking);  // speaking with the microphone off does not count
  EXPECT_EQ(tile_texture_for(persons[2], t), nullptr);  // camera off: never a picture
  EXPECT_EQ(tile_texture_for(persons[0], t), t.own_camera);
  const auto screens = screen_entries(v);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_TRUE(screens[0].is_self);
  EXPECT_EQ(tile_texture_for(screens[0], t), t.screens[1]);
  EXPECT_EQ(shown_screen(screens), 0u);
  // Somebody else's screen is preferred to one's own: the own one is first here, yet index 1 is
  // returned. Above, where the own screen is the only one, index 0 is.
  EXPECT_EQ(shown_screen({TileEntry{.id = 1, .is_self = true, .is_screen = true}, TileEntry{.id = 2, .is_screen = true}}), 1u);

  MeetScene scene = meet_test_scene(1);
  // Scene 1 has no shared screen, so drawing it must switch the full view off again by itself.
  scene.ui.screen_full = true;
  drive(scene, WIDE);
  EXPECT_FALSE(scene.ui.screen_full);
}

// A picture's corners on the tile's corners are rounded like the tile: no corner of the
// picture pokes out of the rounded border. A letterboxed picture keeps square corners.
TEST(MeetTiles, PicturesKeepTheTilesRoundedCorners) {
  const MeetTextures textures = load_test_textures();
  const MeetPalette pal = make_palette(current_theme());
  struct Case {
    Box rect;
    bool is_screen;
    std::size_t square_corners;  // picture vertices on a corner of the tile
  } cases[] = {
      {Box{20, 20, 340, 200}, false, 0},  // 16:9 camera in a 16:9 tile: fills it
      {Box{20, 20, 340, 260}, false, 0},  // cropped to the tile: fills it
  };
  for (const Case& c : cases) {
    // Counted per index, not per distinct vertex. A plain rectangle of two triangles would give 6
    // picture vertices, all 6 of them on corners of the tile.
    std::size_t corners = 0, picture_vertices = 0;
    headless_frames(
        400, 300,
        [&](FrameContext&) {
          ImGui::SetNextWindowPos(ImVec2(0, 0));
          ImGui::SetNextWindowSize(ImVec2(400, 300));
          ImGui::Begin("##tiles", nullptr, ImGuiWindowFlags_NoDecoration);
          TileEntry entry;
          entry.id = 2;
          entry.name = "Gast";
          entry.is_screen = c.is_screen;
          participant_tile(c.rect, entry, textures.cameras.at(2), pal, std::nullopt);
          // Reset in each of the two frames, so that the numbers describe the last one only.
          corners = picture_vertices = 0;
          // Read before End(), while the window with the tile is still the current one.
          const ImDrawList* dl = ImGui::GetWindowDrawList();
          const ImTextureID picture = textures.cameras.at(2)->handle;
          for (const ImDrawCmd& cmd : dl->CmdBuffer) {
            // ImGui starts a new draw command when the texture changes, so the handle singles out
            // the picture from border, text and background.
            if (cmd.TextureId != picture) continue;
            for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
              const ImVec2 p = dl->VtxBuffer[dl->IdxBuffer[i]].pos;
              ++picture_vertices;
              for (float x : {c.rect.x0, c.rect.x1})
                for (float y : {c.rect.y0, c.rect.y1})
                  if (std::fabs(p.x - x) < 0.01f && std::fabs(p.y - y) < 0.01f) ++corners;
            }
          }
          ImGui::End();
        },
        2);
    EXPECT_GT(picture_vertices, 0u);
    EXPECT_EQ(corners, c.square_corners) << c.rect.w() << "x" << c.rect.h();
  }
  // Which corners are rounded: those the picture shares with the tile.
  const Box tile{0, 0, 100, 100};
  EXPECT_EQ(picture_corner_flags(tile, tile), ImDrawFlags_RoundCornersAll);
  // The picture touches the left and right edges but reaches no corner of the tile, as in a
  // letterbox, so nothing is rounded.
  EXPECT_EQ(picture_corner_flags(tile, Box{0, 10, 100, 90}), ImDrawFlags_RoundCornersNone);
  // Only the two upper corners coincide; the lower edge ends at 90, above the tile's 100.
  EXPECT_EQ(picture_corner_flags(tile, Box{0, 0, 100, 90}), ImDrawFlags_RoundCornersTop);
  EXPECT_EQ(picture_corner_flags(tile, Box{0, 0, 50, 100}), ImDrawFlags_RoundCornersLeft);
}

TEST(MeetTiles, TheOwnAvatarShowsTheOwnInitialsUnderTheWordDu) {
  MeetScene scene = meet_test_scene(0);
  scene.view.tiles[0].name = "Ina Berg";
  // Without a camera picture the tile falls back to the avatar. Its initials come from the real
  // name, "Ina Berg" giving "IB", although the caption says "Du".
  scene.view.tiles[0].camera_off = true;
  const Drive run = drive(scene, WIDE);
  EXPECT_TRUE(has(run.text, "IB")) << run.text;
  EXPECT_TRUE(has(run.text, "Du")) << run.text;
}

TEST(MeetFixtures, PatternScenesAndPalette) {
  const auto px = test_pattern(64, 64, 90);
  const auto at = [&](int x, int y) {
    // Four bytes per pixel, row by row. For (32, 0) that is byte 128, for (0, 32) it is 32 * 64 *
    // 4 = 8192.
    const std::size_t i = (static_cast<std::size_t>(y) * 64 + x) * 4;
    return std::array<int, 4>{px[i], px[i + 1], px[i + 2], px[i + 3]};
  };
  // The four samples lie 32 pixels apart: diagonal neighbours share a colour, while direct
  // neighbours have red and blue swapped.
  EXPECT_EQ(at(0, 0), (std::array<int, 4>{90, 90, 165, 255}));
  EXPECT_EQ(at(32, 0), (std::array<int, 4>{165, 90, 90, 255}));
  EXPECT_EQ(at(0, 32), (std::array<int, 4>{165, 90, 90, 255}));
  EXPECT_EQ(at(32, 32), (std::array<int, 4>{90, 90, 165, 255}));
  // Number 99 lies beyond the scenes and gives the same one as 7, so a number that is too large
  // still yields a usable scene.
  for (unsigned i : {7u, 99u}) {
    const MeetScene s = meet_test_scene(i);
    EXPECT_EQ(s.name, "Info-Reiter, schmales Fenster");
    EXPECT_EQ(s.view.tiles.size(), 5u);
  }
  const MeetView one = meet_mock_state(1, false, false);
  EXPECT_EQ(one.tiles.size(), 1u);
  EXPECT_EQ(one.chat.size(), 3u);
  EXPECT_EQ(one.info_lines.size(), 4u);

  Theme dark = THEME_PRESETS[0].theme;
  dark.dark = true;
  dark.bg = Rgba{100, 50, 255, 255};
  // The dark bar is the background darkened to 0.62: 100 becomes 62, 50 becomes 31, and 255
  // becomes 158. The light theme below keeps the same background, yet its bar does not follow that
  // factor.
  EXPECT_EQ(make_palette(dark).bar, (Rgba{62, 31, 158, 255}));
  Theme light = dark;
  light.dark = false;
  EXPECT_EQ(make_palette(light).bar, (Rgba{232, 236, 244, 255}));
  EXPECT_EQ(scale(Rgba{200, 100, 10, 255}, 0.1f), (Rgba{20, 10, 1, 26}));
  EXPECT_EQ(scale(Rgba{200, 100, 10, 255}, 1.35f), (Rgba{255, 135, 14, 255}));
  // The colours are halved as before, but alpha comes out as 255 whatever went in, here 100.
  EXPECT_EQ(scale_opaque(Rgba{200, 100, 10, 100}, 0.5f), (Rgba{100, 50, 5, 255}));
  // Position 0 and positions past the end both show the default device's caption, so a device that
  // has disappeared does not index past the list.
  EXPECT_EQ(device_picker_preview({"A", "B"}, 5), "Standardger\u00e4t");
  EXPECT_EQ(device_picker_preview({"A", "B"}, 0), "Standardger\u00e4t");
  // Position 2 is the second name, as devices count from 1. Its 31 characters are cut to 29 plus
  // the ellipsis, 30 in all.
  EXPECT_EQ(device_picker_preview({"A", "Ein sehr langer Geraetename 123"}, 2), "Ein sehr langer Geraetename 1\u2026");
}

}  // namespace
}  // namespace qx::meetui
