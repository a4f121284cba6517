// What the session window sends for the input of a frame: one table of cases over pointer,
// buttons, wheel, keys and the text they type, modifiers, relative mode and the full-screen
// key, and the grab.
#include <gtest/gtest.h>

#include <thread>

#include "ui/session/session_input.h"

namespace qx {
namespace {

using Kind = SessionInputEvent::Kind;

// A picture of 200 x 100 points at (50, 20), margins around it.
constexpr PictureRect PICTURE{50, 20, 200, 100};

// Positions are window points, in the same space as PICTURE; the expected messages carry positions
// scaled to the picture.
SessionInputEvent move(float x, float y) { return {.kind = Kind::PointerMove, .x = x, .y = y}; }
SessionInputEvent button(float x, float y, std::uint8_t b, bool down) {
  return {.kind = Kind::PointerButton, .x = x, .y = y, .button = b, .pressed = down};
}
SessionInputEvent motion(std::int32_t dx, std::int32_t dy) { return {.kind = Kind::PointerMotion, .dx = dx, .dy = dy}; }
SessionInputEvent wheel(float dy, WheelUnit unit) { return {.kind = Kind::Wheel, .wheel_dy = dy, .wheel_unit = unit}; }
// A key that is a key (scancode from its kind) or a character key with its plain character.
SessionInputEvent key(SessionKey k, bool down, ModifierState mods = {}, bool repeat = false) {
  // Press and release of one key share a scancode, as on a real keyboard. Starting at 300 keeps
  // these clear of the scancodes chr() takes from its characters, the highest of which in these
  // tests is ä with 228.
  return {.kind = Kind::Key, .pressed = down, .repeat = repeat, .key = k, .modifiers = mods,
          .scancode = 300 + static_cast<int>(k)};
}
// The plain character is what the key gives without modifiers. What was really typed follows as a
// separate text event, so Shift+7 is chr('7') and then text("/").
SessionInputEvent chr(char32_t plain, bool down, ModifierState mods = {}, bool repeat = false) {
  return {.kind = Kind::Key, .pressed = down, .repeat = repeat, .key = SessionKey::Character, .modifiers = mods,
          .scancode = static_cast<int>(plain), .plain = plain};
}
SessionInputEvent text(std::u32string t) { return {.kind = Kind::Text, .text = std::move(t)}; }
constexpr ModifierState SHIFT{.shift = true};
constexpr ModifierState ALT{.alt = true};
constexpr ModifierState CTRL{.ctrl = true};

// The second field tells how the first is read: true for a special key's number, false for a
// Unicode character.
msg::KeyEvent special(std::uint32_t code, bool down) { return {code, true, down}; }
msg::KeyEvent character(char32_t c, bool down) { return {static_cast<std::uint32_t>(c), false, down}; }

struct Case {
  const char* name;
  std::vector<SessionInputEvent> events;
  std::vector<SessionMsg> expected;
  bool relative = false;
  // The modifiers held when the frame ends, which the translation takes as input besides the
  // events. A case that leaves a modifier down has to name it here, as Ctrl+C does.
  ModifierState end_modifiers{};
  PictureRect picture = PICTURE;
};

// The keyboard cases share a few rules. Shift and Control go out as soon as an event shows them,
// read from the event's modifiers. Alt is held back until it is clear what it did: if q types @,
// Alt was used up in making the character and is not sent; if x types x, Alt goes out before it. A
// character key waits for its text and sends that in place of its plain character, and its release
// repeats what the press sent. Text that belongs to no key becomes a press and a release at once.
TEST(SessionInput, CaseTable) {
  // Pointer positions are scaled to 0..10000 over the picture: (100, 45) gives (100 - 50) / 200
  // and (45 - 20) / 100, both 0.25, hence 2500 and 2500. Wheel points count 25 to a step and a
  // rest is not carried over, so 24 sends nothing and the -25 after it still gives -1. Relative
  // motions are summed until another message has to go: (3, 4) and (-1, 2) make (2, 6), sent
  // before the button so that the order holds. A release goes out only if the host got the press,
  // even when it happens in the margin, since the host would otherwise keep the button down.
  const std::vector<Case> cases = {
      {"left edge maps to 0, right edge to 10000", {move(50, 20), move(250, 120)},
       {msg::PointerAbs{0, 0}, msg::PointerAbs{10000, 10000}}},
      {"middle of the picture", {move(150, 70)}, {msg::PointerAbs{5000, 5000}}},
      {"moves in the margin send nothing", {move(49.9f, 70), move(250.1f, 70), move(150, 19)}, {}},
      {"click in the picture: position then button, press and release",
       {button(100, 45, 0, true), button(100, 45, 0, false)},
       {msg::PointerAbs{2500, 2500}, msg::PointerButton{0, true}, msg::PointerAbs{2500, 2500},
        msg::PointerButton{0, false}}},
      {"clicks in the margin send nothing", {button(10, 10, 0, true), button(10, 10, 0, false)}, {}},
      {"a press in the picture released in the margin: the release goes without position",
       {button(100, 45, 0, true), button(10, 10, 0, false)},
       {msg::PointerAbs{2500, 2500}, msg::PointerButton{0, true}, msg::PointerButton{0, false}}},
      {"a picture under one point takes no pointer", {move(50, 20), button(50, 20, 1, true)}, {}, false, {},
       PictureRect{50, 20, 0.5f, 100}},
      {"wheel: 25 points is one step, 24 none, -25 minus one",
       {wheel(25, WheelUnit::Points), wheel(24, WheelUnit::Points), wheel(-25, WheelUnit::Points)},
       {msg::WheelScroll{1}, msg::WheelScroll{-1}}},
      {"wheel: lines as they are, half a line rounds away from zero, a page is three",
       {wheel(2, WheelUnit::Lines), wheel(0.5f, WheelUnit::Lines), wheel(1, WheelUnit::Pages)},
       {msg::WheelScroll{2}, msg::WheelScroll{1}, msg::WheelScroll{3}}},
      {"Shift+A sends the A it typed inside Shift down and up",
       {key(SessionKey::Other, true, SHIFT), chr('a', true, SHIFT), text(U"A"), chr('a', false, SHIFT),
        key(SessionKey::Other, false, {})},
       {special(20, true), character('A', true), character('A', false), special(20, false)}},
      {"a shifted symbol goes as itself (German layout: Shift+7 types /)",
       {chr('7', true, SHIFT), text(U"/"), chr('7', false, {})},
       {special(20, true), character('/', true), special(20, false), character('/', false)}},
      {"AltGr+Q typing @: the character without Alt, before and after",
       {key(SessionKey::Other, true, ALT), chr('q', true, ALT), text(U"@"), chr('q', false, ALT),
        key(SessionKey::Other, false, {})},
       {character('@', true), character('@', false)}},
      {"Alt+x typing x is Alt+x on the host",
       {key(SessionKey::Other, true, ALT), chr('x', true, ALT), text(U"x"), chr('x', false, ALT),
        key(SessionKey::Other, false, {})},
       {special(22, true), character('x', true), character('x', false), special(22, false)}},
      {"Alt alone still reaches the host", {key(SessionKey::Other, true, ALT), key(SessionKey::Other, false, {})},
       {special(22, true), special(22, false)}},
      {"Alt+Tab: Alt goes before the key that is a key",
       {key(SessionKey::Other, true, ALT), key(SessionKey::Tab, true, ALT), key(SessionKey::Tab, false, ALT)},
       {special(22, true), special(3, true), special(3, false)}, false, ALT},
      {"Ctrl+C types no text: the plain c under Control",
       {chr('c', true, CTRL), chr('c', false, CTRL)},
       {special(21, true), character('c', true), character('c', false)}, false, CTRL},
      {"umlaut and sharp s as typed", {chr(U'ä', true), text(U"ä"), chr(U'ä', false), chr(U'ß', true), text(U"ß"), chr(U'ß', false)},
       {character(U'ä', true), character(U'ä', false), character(U'ß', true), character(U'ß', false)}},
      {"dead key then e: nothing for the dead key, ê for the e",
       {key(SessionKey::Character, true), key(SessionKey::Character, false), chr('e', true), text(U"ê"), chr('e', false)},
       {character(U'ê', true), character(U'ê', false)}},
      {"AltGr dead key (no text) then e: neither Alt nor the dead key's character",
       {key(SessionKey::Other, true, ALT), chr(U'ä', true, ALT), chr(U'ä', false, ALT), key(SessionKey::Other, false, {}),
        chr('e', true), text(U"ê"), chr('e', false)},
       {character(U'ê', true), character(U'ê', false)}},
      {"dead key then space types the accent, not a space",
       {key(SessionKey::Character, true), key(SessionKey::Character, false), key(SessionKey::Space, true), text(U"^"),
        key(SessionKey::Space, false)},
       {character('^', true), character('^', false)}},
      {"space is the space key", {key(SessionKey::Space, true), text(U" "), key(SessionKey::Space, false)},
       {special(15, true), special(15, false)}},
      {"text of no key (a composed character) is typed at once", {text(U"é")},
       {character(U'é', true), character(U'é', false)}},
      {"a held key sends one press and one release, its repeats' text is dropped",
       {chr('b', true), text(U"b"), chr('b', true, {}, true), text(U"b"), chr('b', true, {}, true), text(U"b"),
        chr('b', false)},
       {character('b', true), character('b', false)}},
      {"Return, Tab and Backspace are keys", {key(SessionKey::Enter, true), key(SessionKey::Tab, true), key(SessionKey::Backspace, true)},
       {special(2, true), special(3, true), special(1, true)}},
      {"right Ctrl never reaches the host",
       {key(SessionKey::RightControl, true), key(SessionKey::RightControl, false)}, {}},
      {"Control from the frame's end state at once, Alt once something uses it", {}, {special(21, true)},
       false, ModifierState{.alt = true, .ctrl = true}},
      {"the Command key is never sent", {}, {}, false, ModifierState{.mac_cmd = true, .command = true}},
      {"F12 is special 41, F1 is 30", {key(SessionKey::F12, true), key(SessionKey::F1, true)},
       {special(41, true), special(30, true)}},
      {"unmapped keys send nothing", {key(SessionKey::Other, true), key(SessionKey::Other, false)}, {}},
      {"relative mode: moves nothing, buttons over the picture without position, keys and wheel as always",
       {move(150, 70), button(60, 30, 1, true), button(10, 10, 1, false), chr('a', true, SHIFT), text(U"A"),
        wheel(1, WheelUnit::Lines)},
       {msg::PointerButton{1, true}, msg::PointerButton{1, false}, special(20, true), character('A', true),
        msg::WheelScroll{1}},
       true, SHIFT},
      {"relative mode: where the hidden pointer is does not matter (a click over the bars goes too)",
       {button(10, 10, 0, true), button(10, 10, 0, false)}, {msg::PointerButton{0, true}, msg::PointerButton{0, false}},
       true},
      {"relative mode: the release of a press the host never got (the click that chose game mode) stays here",
       {button(10, 10, 0, false)}, {}, true},
      {"relative mode: motion goes as PointerRel, motions in a row as one, in order with the buttons",
       {motion(3, 4), motion(-1, 2), move(150, 70), button(60, 30, 0, true), motion(120, 0), motion(0, 0),
        button(60, 30, 0, false)},
       {msg::PointerRel{2, 6}, msg::PointerButton{0, true}, msg::PointerRel{120, 0}, msg::PointerButton{0, false}},
       true},
      {"outside relative mode motion sends nothing", {motion(120, 0), motion(0, 30)}, {}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, because it remembers what is held; a key left down by one case would
    // otherwise change the next.
    SessionKeys keys;
    SessionInputFrame frame{c.picture, c.relative, c.end_modifiers};
    // The whole list is compared, so a message too many or out of order fails as well as a missing
    // one.
    EXPECT_EQ(translate_session_input(frame, c.events, keys), c.expected) << c.name;
  }
}

TEST(SessionInput, PressesOnTheWindowsControlsStayLocal) {
  // The floating bar over the picture: in either mode its clicks never reach the host.
  for (bool relative : {false, true}) {
    SessionKeys keys;
    // The last field says that the window's own controls have the pointer. The point itself lies
    // inside the picture and would otherwise send a position and a button.
    SessionInputFrame frame{PICTURE, relative, {}, true};
    EXPECT_EQ(translate_session_input(frame, {button(100, 45, 0, true), button(100, 45, 0, false)}, keys),
              std::vector<SessionMsg>{})
        << relative;
  }
}

// Only keys with a fixed number get a message from session_key_message. The function keys run on
// from F1 at 30, which puts F11 at 40 and F12 at 41.
TEST(SessionInput, KeysThatAreKeys) {
  struct Row {
    SessionKey key;
    std::uint32_t code;
  };
  const std::vector<Row> rows = {
      {SessionKey::Backspace, 1}, {SessionKey::Enter, 2},     {SessionKey::Tab, 3},     {SessionKey::Escape, 4},
      {SessionKey::Left, 5},      {SessionKey::Right, 6},     {SessionKey::Up, 7},      {SessionKey::Down, 8},
      {SessionKey::Delete, 9},    {SessionKey::Home, 10},     {SessionKey::End, 11},    {SessionKey::PageUp, 12},
      {SessionKey::PageDown, 13}, {SessionKey::Insert, 14},   {SessionKey::Space, 15},  {SessionKey::F1, 30},
      {SessionKey::F11, 40},      {SessionKey::F12, 41},
  };
  for (const auto& r : rows) {
    auto m = session_key_message(r.key, true);
    // Fatal on purpose: the next line dereferences the result, which must not happen when it is
    // empty.
    ASSERT_TRUE(m) << static_cast<int>(r.key);
    EXPECT_EQ(*m, (msg::KeyEvent{r.code, true, true})) << static_cast<int>(r.key);
  }
  // These have no number of their own: characters are sent by what they type, right Control is
  // kept from the host, and Other stands for keys without a mapping.
  for (SessionKey k : {SessionKey::Other, SessionKey::Character, SessionKey::RightControl})
    EXPECT_FALSE(session_key_message(k, true)) << static_cast<int>(k);
}

// One SessionKeys object lives across all the calls here; it is what links a release to a press
// translated in an earlier frame.
TEST(SessionInput, KeysAcrossFramesReleaseWhatTheirPressSent) {
  // The press and its text in one frame, the release in the next, Shift let go in between.
  SessionKeys keys;
  const SessionInputFrame frame{PICTURE, false, {}};
  EXPECT_EQ(translate_session_input({PICTURE, false, SHIFT}, {chr('1', true, SHIFT), text(U"!")}, keys),
            (std::vector<SessionMsg>{special(20, true), character('!', true)}));
  // Shift is up before the 1 is released, so its release goes first. The second release still
  // names '!' and not '1', because that is what the press sent; the host would otherwise be left
  // with a '!' held down.
  EXPECT_EQ(translate_session_input(frame, {key(SessionKey::Other, false, {}), chr('1', false, {})}, keys),
            (std::vector<SessionMsg>{special(20, false), character('!', false)}));
  // A press whose text never came within its frame goes as the plain key.
  EXPECT_EQ(translate_session_input({PICTURE, false, CTRL}, {chr('v', true, CTRL)}, keys),
            (std::vector<SessionMsg>{special(21, true), character('v', true)}));
}

TEST(SessionInput, RightControlThreeTimesQuicklyEnds) {
  HotKeyCounter counter;
  // An invented time, an hour past the clock's zero. Each press is handed its time, so the test
  // needs no sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(counter.press(t0));
  EXPECT_FALSE(counter.press(t0 + std::chrono::milliseconds(400)));
  // Three presses within 800 ms are enough. The later three span 3 s, from 10 to 13, and do not
  // count as quick even though two of them are only a second apart.
  EXPECT_TRUE(counter.press(t0 + std::chrono::milliseconds(800)));
  // Spread out: never three within the window.
  EXPECT_FALSE(counter.press(t0 + std::chrono::seconds(10)));
  EXPECT_FALSE(counter.press(t0 + std::chrono::seconds(11)));
  EXPECT_FALSE(counter.press(t0 + std::chrono::seconds(13)));
}

TEST(SessionInput, UnmodifiedF11IsSwallowedAndToggles) {
  std::vector<SessionInputEvent> events = {key(SessionKey::F11, true), key(SessionKey::F11, false), chr('a', true), text(U"a")};
  // This has to run before the translation: it takes both the press and the release of F11 out of
  // the list. Left in, F11 would go to the host as special key 40, and the window would toggle as
  // well.
  EXPECT_TRUE(take_fullscreen_key(events));
  SessionKeys keys;
  EXPECT_EQ(translate_session_input({PICTURE, false, {}}, events, keys), std::vector<SessionMsg>{character('a', true)});

  // With a modifier it is an ordinary key for the host.
  std::vector<SessionInputEvent> shifted = {key(SessionKey::F11, true, SHIFT)};
  EXPECT_FALSE(take_fullscreen_key(shifted));
  // The event stays in the list, so the translation can still send Shift+F11 to the host.
  EXPECT_EQ(shifted.size(), 1u);
}

// Half a line rounds away from zero in both directions. NaN gives 0 and infinity is held at
// 1000000, because converting a float that does not fit the integer type is undefined in C++.
TEST(SessionInput, WheelRoundsSafely) {
  EXPECT_EQ(wheel_steps(-0.5f, WheelUnit::Lines), -1);
  EXPECT_EQ(wheel_steps(0.49f, WheelUnit::Lines), 0);
  EXPECT_EQ(wheel_steps(std::numeric_limits<float>::quiet_NaN(), WheelUnit::Lines), 0);
  EXPECT_EQ(wheel_steps(std::numeric_limits<float>::infinity(), WheelUnit::Points), 1000000);
}

TEST(SessionInput, GrabTakenByClickAndReleasedOnceOnFocusLoss) {
  std::atomic<bool> grabbed{false};
  std::vector<SessionMsg> posted;
  auto post = [&](SessionMsg m) { posted.push_back(std::move(m)); };

  // The result is not the grab itself: the click takes the grab, yet the call returns false
  // without game mode. The next call, with the grab still held and game mode on, returns true.
  // Taking the grab posts nothing.
  EXPECT_FALSE(update_grab(grabbed, {.focused = true, .picture_clicked = true, .game_mode = false}, post));
  EXPECT_TRUE(grabbed.load());
  EXPECT_TRUE(update_grab(grabbed, {.focused = true, .picture_clicked = false, .game_mode = true}, post));
  EXPECT_TRUE(posted.empty());

  // Losing the focus drops the grab and posts the release. The second call finds the flag already
  // cleared, so the host gets SpecialAction 6 once and not again with each unfocused frame.
  EXPECT_FALSE(update_grab(grabbed, {.focused = false}, post));
  EXPECT_FALSE(update_grab(grabbed, {.focused = false}, post));
  EXPECT_EQ(posted, std::vector<SessionMsg>{msg::SpecialAction{6}});
}

// Clearing the flag and learning that it was set must be one atomic step. With a separate load and
// store, two threads could both see true and both post. Whether the threads collide is a matter of
// chance, hence the 50 rounds.
TEST(SessionInput, ConcurrentReleasersPostExactlyOneRelease) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> grabbed{true};
    std::atomic<int> posts{0};
    auto post = [&](SessionMsg m) {
      // The callback runs on whichever thread wins, so the counter is atomic.
      if (std::get_if<msg::SpecialAction>(&m)) posts++;
    };
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { release_grab(grabbed, post); });
    // Destroying a jthread joins it, so all four have finished before the count is read.
    threads.clear();
    EXPECT_EQ(posts.load(), 1);
  }
}

}  // namespace
}  // namespace qx
