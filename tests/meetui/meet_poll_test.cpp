// The meeting window between frames: a poll asks for a frame only when the window would show
// something else; new pixels of a known picture go up without one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "meetclient/fake_engine.h"
#include "meetui/meet_window.h"
#include "ui/app.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {
namespace {

// Every byte gets the same value, so two pictures of one size differ just by that value. The bytes
// number width * height * 4, for example 32 * 18 * 4 = 2304, and the product starts from size_t so
// that it is not computed in 32 bits.
SharedPicture picture(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  auto p = std::make_shared<DecodedPicture>();
  p->width = w;
  p->height = h;
  p->rgba.assign(std::size_t{w} * h * 4, value);
  return p;
}

// The texture callbacks capture this, so an object of this type has to stay where it was built: a
// copy would keep counting in the first one.
struct JoinedWindow {
  test::FakeEngine engine{"111222333"};
  App app;
  MeetWindowState* s = nullptr;
  int creates = 0, updates = 0;
  // Handles start above zero so that none is a null pointer.
  std::uintptr_t next = 100;

  JoinedWindow() {
    s = &meet_state(app);
    app.meet_window_open = true;
    s->meet_pending = MeetingInfo{"500", "Runde", "geheim", {}};
    // Marked as taken, the device lists give the poll nothing to report; the prejoin test below
    // clears the flag to get the opposite.
    s->device_lists_taken = true;
    s->texture_ops.create = [this](int, int, const std::uint8_t*) {
      ++creates;
      return reinterpret_cast<void*>(next++);
    };
    s->texture_ops.update = [this](void*, int, int, const std::uint8_t*, std::shared_ptr<const void>) { ++updates; };
    s->texture_ops.destroy = [](void*) {};
    // The window's own id is 1; the chat, mute and picture cases all speak of participant 7.
    engine.set_self(1, {meet::Teilnehmer{7, "Ada", false, false, false, ""}});
    // The client moves into the window state, while the engine keeps the ends through which the
    // tests send events and change statistics.
    s->client.emplace(std::move(engine.client));
  }
  ~JoinedWindow() {
    // The client's engine ends are the test's: nothing to leave.
    s->client.reset();
  }
  // One frame of the window, as the window layer draws it.
  void frame() {
    headless_frames(920, 600, [&](FrameContext& f) { show_meet_window(app, f); }, 1);
  }
  MeetClient& client() { return *s->client; }
};

TEST(MeetWindowPoll, OnlyAChangeOfWhatTheWindowShowsAsksForAFrame) {
  struct Case {
    const char* change;
    std::function<void(JoinedWindow&)> apply;
    bool frame;
  };
  const Case cases[] = {
      {"nothing", [](JoinedWindow&) {}, false},
      {"a statistics counter while the Info tab is closed",
       [](JoinedWindow& w) { w.engine.stats->lock()->audio_frames_out += 50; }, false},
      {"a statistics counter while the Info tab is open",
       [](JoinedWindow& w) {
         // The tab is opened and drawn first, so that the poll answers to the counter and not to
         // the opened tab.
         w.s->ui.side_open = true;
         w.s->ui.side_tab = SideTab::Info;
         w.frame();
         w.engine.stats->lock()->audio_frames_out += 50;
       },
       true},
      {"a chat line", [](JoinedWindow& w) { w.engine.events.send(meet::ev::Chat{7, "Hallo"}); }, true},
      {"a participant mutes", [](JoinedWindow& w) {
         // The lock ends with the lambda, before the poll runs on the same thread.
         std::lock_guard g(w.engine.zustand->mutex);
         w.engine.zustand->value.leute[0].ton_aus = true;
       }, true},
      {"the own hand", [](JoinedWindow& w) { w.client().hand_up = true; }, true},
      {"a first picture of a participant (a new texture)",
       [](JoinedWindow& w) {
         w.client().camera_video.pictures[7] = picture(32, 18, 9);
         // The counter goes from the map's default 0 to 1.
         ++w.client().camera_video.versions[7];
       },
       true},
  };
  for (const Case& c : cases) {
    // A fresh window for each case keeps one change from hiding or causing the next.
    JoinedWindow w;
    w.frame();
    EXPECT_FALSE(poll_meet_window(w.app)) << "right after a frame";
    c.apply(w);
    EXPECT_EQ(poll_meet_window(w.app), c.frame) << c.change;
    // One frame has to settle the change, otherwise the window would go on asking for frames.
    if (c.frame) {
      w.frame();
      EXPECT_FALSE(poll_meet_window(w.app)) << c.change << ": the frame drew it";
    }
  }
}

TEST(MeetWindowPoll, NewPixelsOfAKnownPictureGoUpWithoutAFrame) {
  JoinedWindow w;
  w.client().camera_video.pictures[7] = picture(32, 18, 9);
  w.client().camera_video.versions[7] = 1;
  w.frame();
  ASSERT_EQ(w.creates, 1);
  ASSERT_FALSE(poll_meet_window(w.app));
  w.client().camera_video.pictures[7] = picture(32, 18, 200);
  w.client().camera_video.versions[7] = 2;
  // No frame runs between the new pixels and the count below, so the one update must come from the
  // poll itself.
  EXPECT_FALSE(poll_meet_window(w.app)) << "same texture, new pixels";
  EXPECT_EQ(w.updates, 1);
  EXPECT_EQ(w.creates, 1);
  // Another size is another texture: the frame must draw it.
  w.client().camera_video.pictures[7] = picture(64, 36, 200);
  w.client().camera_video.versions[7] = 3;
  EXPECT_TRUE(poll_meet_window(w.app));
}

TEST(MeetWindowPoll, PrejoinLevelAsksForAFrameOnlyWhenTheMeterMoves) {
  App app;
  MeetWindowState& s = meet_state(app);
  app.meet_window_open = true;
  s.meet_pending = MeetingInfo{"500", "Runde", "geheim", {}};
  s.device_lists_taken = true;
  s.camera_off_at_join = true;
  s.join_muted = true;  // no devices start
  headless_frames(920, 600, [&](FrameContext& f) { show_meet_window(app, f); }, 1);
  EXPECT_FALSE(poll_meet_window(app));
  // Compared with the drawn level of the silent preview, this must not move the meter.
  s.preview.level = 0.0001f;  // less than a step of the meter
  EXPECT_FALSE(poll_meet_window(app));
  s.preview.level = 0.5f;
  EXPECT_TRUE(poll_meet_window(app));
  // The lists of the device scan arrive.
  headless_frames(920, 600, [&](FrameContext& f) { show_meet_window(app, f); }, 1);
  // The frame above has already drawn the level of 0.5, so a true answer now can come just from
  // the lists waiting in the slot.
  s.device_lists_taken = false;
  s.device_lists_slot->set(DeviceLists{{"Mik"}, {}, {}});
  EXPECT_TRUE(poll_meet_window(app));
}

}  // namespace
}  // namespace qx::meetui
