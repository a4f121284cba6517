// What the session window sends for the input of a frame: one table of cases over pointer,
// buttons, wheel, keys, modifiers, relative mode and the full-screen key, and the grab.
#include <gtest/gtest.h>

#include <thread>

#include "ui/session_input.h"

namespace qx {
namespace {

using Kind = SessionInputEvent::Kind;

// A picture of 200 x 100 points at (50, 20), margins around it.
constexpr PictureRect PICTURE{50, 20, 200, 100};

SessionInputEvent move(float x, float y) { return {.kind = Kind::PointerMove, .x = x, .y = y}; }
SessionInputEvent button(float x, float y, std::uint8_t b, bool down) {
  return {.kind = Kind::PointerButton, .x = x, .y = y, .button = b, .pressed = down};
}
SessionInputEvent wheel(float dy, WheelUnit unit) { return {.kind = Kind::Wheel, .wheel_dy = dy, .wheel_unit = unit}; }
SessionInputEvent key(SessionKey k, bool down, ModifierState mods = {}, bool repeat = false) {
  return {.kind = Kind::Key, .pressed = down, .repeat = repeat, .key = k, .modifiers = mods};
}
constexpr ModifierState SHIFT{.shift = true};

msg::KeyEvent special(std::uint32_t code, bool down) { return {code, true, down}; }
msg::KeyEvent character(char c, bool down) { return {static_cast<std::uint32_t>(c), false, down}; }

struct Case {
  const char* name;
  std::vector<SessionInputEvent> events;
  std::vector<SessionMsg> expected;
  bool relative = false;
  ModifierState end_modifiers{};
  PictureRect picture = PICTURE;
};

TEST(SessionInput, CaseTable) {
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
      {"a picture under one point takes no pointer", {move(50, 20), button(50, 20, 1, true)}, {}, false, {},
       PictureRect{50, 20, 0.5f, 100}},
      {"wheel: 25 points is one step, 24 none, -25 minus one",
       {wheel(25, WheelUnit::Points), wheel(24, WheelUnit::Points), wheel(-25, WheelUnit::Points)},
       {msg::WheelScroll{1}, msg::WheelScroll{-1}}},
      {"wheel: lines as they are, half a line rounds away from zero, a page is three",
       {wheel(2, WheelUnit::Lines), wheel(0.5f, WheelUnit::Lines), wheel(1, WheelUnit::Pages)},
       {msg::WheelScroll{2}, msg::WheelScroll{1}, msg::WheelScroll{3}}},
      {"Shift+A: Shift down, a down, a up, Shift up",
       {key(SessionKey::Other, true, SHIFT), key(SessionKey::A, true, SHIFT), key(SessionKey::A, false, SHIFT),
        key(SessionKey::Other, false, {})},
       {special(20, true), character('a', true), character('a', false), special(20, false)}},
      {"Shift+A in one frame whose end state has Shift up",
       {key(SessionKey::A, true, SHIFT), key(SessionKey::A, false, SHIFT)},
       {special(20, true), character('a', true), character('a', false), special(20, false)}},
      {"a held key sends one press and one release",
       {key(SessionKey::B, true), key(SessionKey::B, true, {}, true), key(SessionKey::B, true, {}, true),
        key(SessionKey::B, false)},
       {character('b', true), character('b', false)}},
      {"Control and Alt in their order from the frame's end state", {}, {special(21, true), special(22, true)},
       false, ModifierState{.alt = true, .ctrl = true}},
      {"the Command key is never sent", {}, {}, false, ModifierState{.mac_cmd = true, .command = true}},
      {"F12 is special 41, F1 is 30", {key(SessionKey::F12, true), key(SessionKey::F1, true)},
       {special(41, true), special(30, true)}},
      {"unmapped keys send nothing", {key(SessionKey::Other, true), key(SessionKey::Other, false)}, {}},
      {"relative mode: moves and keys nothing, buttons without position, wheel as always",
       {move(150, 70), button(10, 10, 1, true), key(SessionKey::A, true, SHIFT), wheel(1, WheelUnit::Lines)},
       {msg::PointerButton{1, true}, msg::WheelScroll{1}}, true, SHIFT},
  };
  for (const auto& c : cases) {
    ModifierState sent;
    SessionInputFrame frame{c.picture, c.relative, c.end_modifiers};
    EXPECT_EQ(translate_session_input(frame, c.events, sent), c.expected) << c.name;
  }
}

TEST(SessionInput, KeyTable) {
  struct Row {
    SessionKey key;
    std::uint32_t code;
    bool special;
  };
  const std::vector<Row> rows = {
      {SessionKey::Backspace, 1, true}, {SessionKey::Enter, 2, true},     {SessionKey::Tab, 3, true},
      {SessionKey::Escape, 4, true},    {SessionKey::Left, 5, true},      {SessionKey::Right, 6, true},
      {SessionKey::Up, 7, true},        {SessionKey::Down, 8, true},      {SessionKey::Delete, 9, true},
      {SessionKey::Home, 10, true},     {SessionKey::End, 11, true},      {SessionKey::PageUp, 12, true},
      {SessionKey::PageDown, 13, true}, {SessionKey::Insert, 14, true},   {SessionKey::Space, 15, true},
      {SessionKey::F11, 40, true},      {SessionKey::Z, 'z', false},      {SessionKey::Digit0, '0', false},
      {SessionKey::Digit9, '9', false}, {SessionKey::Colon, ':', false},  {SessionKey::Backslash, '\\', false},
      {SessionKey::Backtick, '`', false}, {SessionKey::Plus, '+', false}, {SessionKey::Apostrophe, '\'', false},
  };
  for (const auto& r : rows) {
    auto m = session_key_message(r.key, true);
    ASSERT_TRUE(m) << static_cast<int>(r.key);
    EXPECT_EQ(*m, (msg::KeyEvent{r.code, r.special, true})) << static_cast<int>(r.key);
  }
  EXPECT_FALSE(session_key_message(SessionKey::Other, true));
}

TEST(SessionInput, UnmodifiedF11IsSwallowedAndToggles) {
  std::vector<SessionInputEvent> events = {key(SessionKey::F11, true), key(SessionKey::F11, false), key(SessionKey::A, true)};
  EXPECT_TRUE(take_fullscreen_key(events));
  ModifierState sent;
  EXPECT_EQ(translate_session_input({PICTURE, false, {}}, events, sent), std::vector<SessionMsg>{character('a', true)});

  // With a modifier it is an ordinary key for the host.
  std::vector<SessionInputEvent> shifted = {key(SessionKey::F11, true, SHIFT)};
  EXPECT_FALSE(take_fullscreen_key(shifted));
  EXPECT_EQ(shifted.size(), 1u);
}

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

  EXPECT_FALSE(update_grab(grabbed, {.focused = true, .picture_clicked = true, .game_mode = false}, post));
  EXPECT_TRUE(grabbed.load());
  EXPECT_TRUE(update_grab(grabbed, {.focused = true, .picture_clicked = false, .game_mode = true}, post));
  EXPECT_TRUE(posted.empty());

  EXPECT_FALSE(update_grab(grabbed, {.focused = false}, post));
  EXPECT_FALSE(update_grab(grabbed, {.focused = false}, post));
  EXPECT_EQ(posted, std::vector<SessionMsg>{msg::SpecialAction{6}});
}

TEST(SessionInput, ConcurrentReleasersPostExactlyOneRelease) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> grabbed{true};
    std::atomic<int> posts{0};
    auto post = [&](SessionMsg m) {
      if (std::get_if<msg::SpecialAction>(&m)) posts++;
    };
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { release_grab(grabbed, post); });
    threads.clear();
    EXPECT_EQ(posts.load(), 1);
  }
}

}  // namespace
}  // namespace qx
