// The meeting window's own logic: the texture cache, the view built from a meeting, the region
// requests, the device report filter, and the pre-join, waiting and picture-in-picture screens
// drawn without a display.
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <string>

#include "meetui/meet_window.h"
#include "meetui/meet_widgets.h"
#include "meetui/prejoin_screens.h"
#include "meetui/test_scenes.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {
namespace {

// Counts what reaches the window layer; handles are numbers that never repeat.
struct CountingOps {
  int creates = 0, updates = 0;
  std::vector<void*> destroyed;
  std::uintptr_t next = 100;
  // The returned callbacks point back to this object, which therefore has to outlive them and stay
  // in place.
  TextureOps ops() {
    TextureOps o;
    o.create = [this](int, int, const std::uint8_t*) {
      ++creates;
      return reinterpret_cast<void*>(next++);
    };
    o.update = [this](void*, int, int, const std::uint8_t*, std::shared_ptr<const void>) { ++updates; };
    // Destroyed handles are kept in order, so a test can tell which texture went and not just how
    // many.
    o.destroy = [this](void* t) { destroyed.push_back(t); };
    return o;
  }
};

SharedPicture picture(std::uint32_t w, std::uint32_t h) {
  auto p = std::make_shared<DecodedPicture>();
  p->width = w;
  p->height = h;
  // The byte count matches the size exactly, which is what makes the picture fit for upload; the
  // broken pictures further down violate that or have no area.
  p->rgba.assign(std::size_t{w} * h * 4, 7);
  return p;
}

TEST(MeetTextureCache, OnlyChangedPicturesAreUploadedAndLeaversLoseTheirTextures) {
  CountingOps count;
  const TextureOps ops = count.ops();
  std::map<std::uint64_t, CachedTexture> cache;
  IncomingVideo video;
  video.pictures[2] = picture(64, 36);
  video.pictures[3] = picture(64, 36);  // no counter yet: counts as 0
  video.versions[2] = 5;

  // The result is the number of uploads, whether they made a texture or refilled one. Here both
  // participants are new, so both pictures create one.
  EXPECT_EQ(refresh_picture_textures(cache, video, ops), 2u);
  EXPECT_EQ(count.creates, 2);
  // Nothing moved: no upload at all, however often the frame runs.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refresh_picture_textures(cache, video, ops), 0u);
  // Two creates from the first call and no updates: the repeated calls compared counters and left
  // the pixels alone.
  EXPECT_EQ(count.creates + count.updates, 2);

  // A new picture of the same size goes into the same texture.
  video.versions[2] = 6;
  // Remembered before the refresh, to show that the same size keeps the handle and that a later
  // size change frees exactly this one.
  void* const handle2 = cache[2].texture->handle;
  EXPECT_EQ(refresh_picture_textures(cache, video, ops), 1u);
  EXPECT_EQ(count.updates, 1);
  EXPECT_EQ(cache[2].texture->handle, handle2);
  // The cache takes over the counter of the uploaded picture; the next refresh compares against
  // it.
  EXPECT_EQ(cache[2].counter, 6u);

  // Another size: a new texture, the old one freed.
  video.pictures[2] = picture(128, 72);
  // From 64 x 36 to 128 x 72 the old texture cannot be refilled, so this counts as one upload made
  // of a create and a destroy.
  video.versions[2] = 7;
  EXPECT_EQ(refresh_picture_textures(cache, video, ops), 1u);
  EXPECT_EQ(count.creates, 3);
  ASSERT_EQ(count.destroyed.size(), 1u);
  EXPECT_EQ(count.destroyed[0], handle2);
  EXPECT_EQ(cache[2].texture->width, 128u);

  // Participant 3 leaves: its texture is freed in the same frame.
  void* const handle3 = cache[3].texture->handle;
  // Leaving shows in the pictures map alone. The counters may stay behind: versions still holds an
  // entry for participant 2 when the cache is found empty at the end.
  video.pictures.erase(3);
  refresh_picture_textures(cache, video, ops);
  EXPECT_EQ(cache.count(3), 0u);
  EXPECT_EQ(count.destroyed.back(), handle3);

  // Everybody gone.
  video.pictures.clear();
  refresh_picture_textures(cache, video, ops);
  EXPECT_TRUE(cache.empty());
  // Three textures were created (two at the start, one for the new size) and three destroyed, so
  // none leaks.
  EXPECT_EQ(count.destroyed.size(), 3u);
}

// A picture is checked before its bytes reach the window layer, which would otherwise read width *
// height * 4 bytes from a buffer that may be shorter.
TEST(MeetTextureCache, BrokenPicturesAreNeverUploaded) {
  CountingOps count;
  const TextureOps ops = count.ops();
  std::map<std::uint64_t, CachedTexture> cache;
  IncomingVideo video;
  auto short_one = std::make_shared<DecodedPicture>();
  short_one->width = 100;
  short_one->height = 100;
  // A size of 100 x 100 needs 40000 bytes and there are 16.
  short_one->rgba.resize(16);  // fewer bytes than the size says
  video.pictures[1] = short_one;
  // A width of zero gives an empty buffer that matches its size, so the byte count alone would not
  // reject it.
  video.pictures[2] = picture(0, 10);
  video.pictures[3] = nullptr;
  EXPECT_EQ(refresh_picture_textures(cache, video, ops), 0u);
  EXPECT_EQ(count.creates, 0);
}

TEST(MeetTextureCache, OwnPictureFollowsItsVersionAndNoneReleasesIt) {
  CountingOps count;
  const TextureOps ops = count.ops();
  std::optional<CachedTexture> own;
  // One picture serves all calls, so the counter decides on the upload and not the pointer: 1
  // creates, 1 again does nothing, 2 updates.
  const SharedPicture p = picture(32, 18);
  EXPECT_TRUE(refresh_own_texture(own, p, 1, ops));
  EXPECT_FALSE(refresh_own_texture(own, p, 1, ops));
  EXPECT_TRUE(refresh_own_texture(own, p, 2, ops));
  EXPECT_EQ(count.creates, 1);
  EXPECT_EQ(count.updates, 1);
  void* const handle = own->texture->handle;
  // The counter is unchanged, yet the missing picture has to release the texture. The result is
  // false because nothing was uploaded.
  EXPECT_FALSE(refresh_own_texture(own, nullptr, 2, ops));
  EXPECT_FALSE(own.has_value());
  ASSERT_EQ(count.destroyed.size(), 1u);
  EXPECT_EQ(count.destroyed[0], handle);
}

// A request goes out when there was none before, when the wanted part or the sharer differs enough
// from the last request, or when the repeat is due. Time is passed in, so the rows need no
// waiting.
TEST(MeetRegionRequest, WhenTheViewerAsksForTheSharpPart) {
  using namespace std::chrono_literals;
  const auto t0 = Clock::now();
  MeetUiState zoomed;
  zoomed.zoom = 2.5f;
  zoomed.zoom_view = FracRect{0.3f, 0.3f, 0.4f, 0.4f};
  MeetUiState flat;
  MeetUiState barely = zoomed;
  // The zoom view is still the small part here; a zoom this close to 1 must make it count as the
  // whole picture.
  barely.zoom = 1.0005f;
  MeetUiState not_sharp = zoomed;
  // Still zoomed to 2.5, but without the sharp view the wanted part is the whole picture, which
  // equals the last request and so sends nothing.
  not_sharp.sharp_wanted = false;
  const RegionRequestOut whole{7, 0, 0, 1, 1};
  const RegionRequestOut at_zoom{7, 0.3f, 0.3f, 0.4f, 0.4f};
  struct Row {
    const char* name;
    MeetUiState ui;
    std::optional<RegionRequestOut> last;
    std::chrono::milliseconds since;  // now - t0; the repeat is due at t0 + 3 s
    bool sent;
    FracRect expect;
  };
  // Zoomed state with another visible part, to be compared with at_zoom. A shift of x by 0.03 is
  // too small to send and 0.05 is enough, so dragging the picture does not send a request for
  // every small step.
  auto moved = [](FracRect r) {
    MeetUiState u;
    u.zoom = 2.5f;
    u.zoom_view = r;
    return u;
  };
  const Row rows[] = {
      {"first request, not zoomed", flat, std::nullopt, 0ms, true, {0, 0, 1, 1}},
      {"unchanged whole picture waits", flat, whole, 1000ms, false, {}},
      {"repeat after 3 s", flat, whole, 3000ms, true, {0, 0, 1, 1}},
      {"zoom 1.0005 is not zoomed", barely, whole, 1000ms, false, {}},
      {"zooming in sends at once", zoomed, whole, 100ms, true, {0.3f, 0.3f, 0.4f, 0.4f}},
      {"sharp view off reports the whole", not_sharp, whole, 100ms, false, {}},
      {"x moved 0.03 waits", moved({0.33f, 0.3f, 0.4f, 0.4f}), at_zoom, 100ms, false, {}},
      {"x moved 0.05 sends", moved({0.35f, 0.3f, 0.4f, 0.4f}), at_zoom, 100ms, true, {0.35f, 0.3f, 0.4f, 0.4f}},
      {"width 0.07 sends", moved({0.3f, 0.3f, 0.47f, 0.4f}), at_zoom, 100ms, true, {0.3f, 0.3f, 0.47f, 0.4f}},
      {"height alone is not compared", moved({0.3f, 0.3f, 0.4f, 0.6f}), at_zoom, 100ms, false, {}},
      {"other sharer sends", flat, RegionRequestOut{9, 0, 0, 1, 1}, 100ms, true, {0, 0, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The sharer asked is 7 in all rows, so a last request to 9 counts as a change of sharer. The
    // repeat is due at t0 + 3 s, and the row at exactly 3000 ms shows that the due moment itself
    // already sends.
    const auto r = region_request_due(row.ui, 7, row.last, t0 + 3s, t0 + row.since);
    ASSERT_EQ(r.has_value(), row.sent);
    // Rows without a request have no part to compare, and r must not be dereferenced there.
    if (!r) continue;
    EXPECT_EQ(r->peer, 7u);
    EXPECT_FLOAT_EQ(r->x, row.expect.x);
    EXPECT_FLOAT_EQ(r->y, row.expect.y);
    EXPECT_FLOAT_EQ(r->w, row.expect.w);
    EXPECT_FLOAT_EQ(r->h, row.expect.h);
  }
}

// The later steps build on the earlier ones: the chat lines, the seen counter and the view state
// carry over from one build to the next.
TEST(MeetViewBuild, TilesChatUnreadAndTheShownSharer) {
  MeetWindowState s;
  // The blanks around the name must not reach the tile, which shows "Ina".
  s.meet_display_name = "  Ina  ";
  s.lists.cameras = {"Cam A"};
  s.camera_index = 1;
  MeetClient c;
  c.qxid = "123456789";
  c.mic_muted = false;
  c.mic_level = 0.5f;
  c.camera_on = true;
  // Even this low level makes Bert's tile count as speaking.
  c.levels[5] = 0.1f;
  // Four senders, four ways to name a line: 0 gets no name, 5 is looked up among the participants,
  // 1 is the own id and becomes "Du", and 8 is not in the list and falls back to "#8".
  for (auto [from, text] : {std::pair<std::uint64_t, const char*>{0, "Notiz"}, {5, "Hallo"}, {1, "Selbst"}, {8, "Von fern"}})
    add_chat_line(c, from, text);
  meet::Zustand z;
  z.ich = 1;
  z.raum = "482";
  z.gastgeber = 5;
  // The server lists the own id 1 as well. The own tile is built from the window's state and comes
  // first, and the listed entry follows as an ordinary tile.
  z.leute = {{5, "Bert", true, false, true, "555"}, {1, "Ina doppelt", false, false, false, ""}};
  // One of the four lines has been read, so three are unread, the own line among them.
  std::uint64_t seen = 1;
  MeetView v = build_meet_view(s, c, z, meet::RtcStats{}, seen);
  ASSERT_EQ(v.tiles.size(), 3u);  // the own id listed by the server is an extra tile
  EXPECT_EQ(v.tiles[0].name, "Ina");
  EXPECT_TRUE(v.tiles[0].is_self);
  EXPECT_TRUE(v.tiles[0].speaking);
  EXPECT_FALSE(v.tiles[0].is_host);
  EXPECT_EQ(v.tiles[1].name, "Bert");
  EXPECT_TRUE(v.tiles[1].is_host && v.tiles[1].mic_off && v.tiles[1].hand_up && v.tiles[1].speaking);
  EXPECT_FALSE(v.tiles[2].is_self);
  ASSERT_EQ(v.chat.size(), 4u);
  EXPECT_EQ(v.chat[0].name, "");
  EXPECT_EQ(v.chat[1].name, "Bert");
  EXPECT_TRUE(v.chat[2].mine);
  EXPECT_EQ(v.chat[2].name, "Du");
  EXPECT_EQ(v.chat[3].name, "#8");
  EXPECT_EQ(v.unread_chat, 3u);
  EXPECT_EQ(v.info_lines.back(), "Meine Nummer: 123456789");
  EXPECT_EQ(v.path_kind, 2);
  EXPECT_TRUE(v.sharers.empty());
  EXPECT_FALSE(v.sharp_capable);

  // The chat tab open: everything counts as read, and stays read after closing.
  s.ui.side_open = true;
  v = build_meet_view(s, c, z, meet::RtcStats{}, seen);
  EXPECT_EQ(v.unread_chat, 0u);
  // The build writes the counter back through its reference. That is why the lines stay read once
  // the panel is closed, and why the one line added next gives 5 - 4 = 1 unread.
  EXPECT_EQ(seen, 4u);
  s.ui.side_open = false;
  add_chat_line(c, 5, "Neu");
  v = build_meet_view(s, c, z, meet::RtcStats{}, seen);
  EXPECT_EQ(v.unread_chat, 1u);

  // Another participant's screen is shown before the own one.
  s.textures.screens[5] = CachedTexture{1, std::make_shared<MeetTexture>()};
  s.textures.own_screen = CachedTexture{1, std::make_shared<MeetTexture>()};
  c.screen_on = true;
  // Bert has announced that he can send the sharp part, which makes the shown sharer, the first in
  // the list, capable.
  c.sharp_sharers.insert(5);
  c.pointers[5] = {0.25f, 0.75f};
  meet::RtcStats stats;
  // The media connection switches path_kind from 2 to 1.
  stats.connected = true;
  v = build_meet_view(s, c, z, stats, seen);
  ASSERT_EQ(v.sharers.size(), 2u);
  EXPECT_EQ(v.sharers[0].id, 5u);
  EXPECT_EQ(v.sharers[1].name, "Du");
  EXPECT_TRUE(v.sharp_capable);
  ASSERT_TRUE(v.pointer.has_value());
  EXPECT_FLOAT_EQ(v.pointer->x, 0.25f);
  EXPECT_EQ(v.path_kind, 1);
}

// A sharer that has not answered the first region request yet is not called an older
// version; only one whose answer is overdue is.
TEST(MeetViewBuild, ASharerIsCalledUnableOnlyWhenItsAnswerIsOverdue) {
  MeetWindowState s;
  s.textures.screens[5] = CachedTexture{1, std::make_shared<MeetTexture>()};
  meet::Zustand z;
  z.ich = 1;
  z.leute = {{5, "Bert", false, false, false, ""}};
  // All times in the table derive from one moment, and the overdue one lies a full second beyond
  // the wait, so the short time the test takes does not tip a case.
  const auto now = MeetClock::now();
  struct Case {
    std::optional<std::uint64_t> asked;  // the peer of the last request, if any
    MeetTime first_at;
    bool announced;
    bool capable;
  } cases[] = {
      {std::nullopt, now, false, false},
      {5, now, false, true},                                       // just asked
      {5, now - kSharpAnswerWait - std::chrono::seconds(1), false, false},  // no answer in time
      {5, now - std::chrono::minutes(5), true, true},               // it answered once
      {7, now, false, false},                                      // asked someone else
  };
  for (const Case& c : cases) {
    MeetClient client;
    // Asking 7 says nothing about 5: the wait counts for the sharer shown, so the last row stays
    // incapable although a request has just gone out.
    if (c.asked) client.last_region_request = RegionRequestOut{*c.asked, 0, 0, 1, 1};
    client.region_first_at = c.first_at;
    // An announcement outweighs the wait. Without it, the request from five minutes ago would be
    // overdue.
    if (c.announced) client.sharp_sharers.insert(5);
    std::uint64_t seen = 0;
    // The window state and the participants are shared by all cases; what varies lives in the
    // client, which is new each time.
    const MeetView v = build_meet_view(s, client, z, meet::RtcStats{}, seen);
    ASSERT_EQ(v.sharers.size(), 1u);
    EXPECT_EQ(v.sharp_capable, c.capable) << (c.asked ? *c.asked : 0) << " " << c.announced;
  }
}

// The link is looked at before the media, so the chip names the first stage still missing. A title
// from the room wins over the one known at joining, and a rate of zero gives no text instead of "0
// kbit/s".
TEST(MeetViewBuild, ConnectionChipTitleAndBitRate) {
  struct Case {
    const char* name;
    bool link_up;
    bool media;
    std::uint32_t kbit_out, kbit_in;
    const char* room_title;
    const char* joined_title;
    const char* path;
    const char* title;
    const char* bitrate;
  };
  const Case cases[] = {
      {"connecting", false, false, 0, 0, "", "", "verbinde …", "", ""},
      {"link up, media pending", true, false, 0, 0, "", "Runde", "Medien verbinden …", "Runde", ""},
      {"media up", true, true, 30, 12, "Raum", "Runde", "direkt verbunden", "Raum", "42 kbit/s"},
      {"media up, nothing measured yet", true, true, 0, 0, "", "", "direkt verbunden", "", ""},
      {"large rates do not wrap", true, true, 0xffffffffu, 1, "", "", "direkt verbunden", "", "4294967296 kbit/s"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeetWindowState s;
    s.meet_pending = MeetingInfo{"482", k.joined_title, "pw", {}};
    MeetClient c;
    c.joined_at = MeetClock::now();
    // The two rates are added in more than 32 bits: 0xffffffff + 1 must give 4294967296. Wrapped
    // to 0, it would look like nothing measured and the text would vanish.
    c.kbit_out = k.kbit_out;
    c.kbit_in = k.kbit_in;
    meet::Zustand z;
    z.verbunden = k.link_up;
    z.titel = k.room_title;
    meet::RtcStats stats;
    stats.connected = k.media;
    std::uint64_t seen = 0;
    const MeetView v = build_meet_view(s, c, z, stats, seen);
    EXPECT_EQ(v.path_text, k.path);
    EXPECT_EQ(v.title, k.title);
    EXPECT_EQ(v.bitrate_text, k.bitrate);
  }
}

// An empty result means there is nothing to tell the others; true and false are sent on.
TEST(MeetTyping, OnWhileTypingOffWhenEmptiedOrResting) {
  using namespace std::chrono_literals;
  const Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    const char* input;
    std::optional<bool> want;
  };
  // The steps share one sender, so their order matters. The renewal at 3300 ms comes 3200 ms after
  // the first report at 100 ms. The text last changed at 3300 ms, since the blank at 3400 ms does
  // not count, so at 8300 ms it has rested for 5000 ms and typing is reported as over.
  const Step steps[] = {
      {0ms, "", std::nullopt},
      {100ms, "H", true},
      {200ms, "Ha", std::nullopt},     // told already
      {3300ms, "Hal", true},           // renewed while typing goes on
      {3400ms, "Hal ", std::nullopt},  // blanks at the end change nothing
      {8300ms, "Hal", false},          // resting for a few seconds
      {8400ms, "Hal", std::nullopt},
      {8500ms, "Hall", true},
      {8600ms, "", false},             // sent: the input was emptied
      {8700ms, "", std::nullopt},
      {8800ms, "  ", std::nullopt},    // blanks are no typing
  };
  TypingSender t;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(typing_due(t, step.input, t0 + step.at), step.want);
  }
}

TEST(MeetEnd, AMeetingThatIsOverReturnsToPrejoinWithItsReason) {
  MeetWindowState s;
  // The state is set up as in a running meeting, with a client, an open side panel, a pending
  // camera start and a cached picture, so that each leftover can be seen to go.
  s.client.emplace();
  s.meet_joined = true;
  s.ui.side_open = true;
  s.camera_start_at = Clock::now();
  // The entry has no texture behind it, so clearing the cache must cope with a null pointer.
  s.textures.cameras[5] = CachedTexture{1, nullptr};
  leave_after_meeting(s, "Falsches Meeting-Passwort");
  EXPECT_FALSE(s.client.has_value());
  EXPECT_FALSE(s.meet_joined);
  EXPECT_FALSE(s.camera_start_at.has_value());
  EXPECT_FALSE(s.ui.side_open);
  EXPECT_TRUE(s.textures.cameras.empty());
  // The reason outlives the reset, because the prejoin screen shows it afterwards.
  EXPECT_EQ(s.join_notice, "Falsches Meeting-Passwort");
}

TEST(MeetDeviceReport, CameraNamesFromTheSystemReport) {
  struct Row {
    const char* report;
    std::vector<std::string> names;
  };
  // A name is a line that ends in a colon, taken without its indentation, its line ending and all
  // closing colons: "  USB Cam::\r" gives "USB Cam". Lines such as "Model ID: ..." have text after
  // the colon and drop out, and so do the headings "Camera:" and "Kamera:". A line of colons alone
  // passes as an empty name.
  const Row rows[] = {
      {"Camera:\n\n    FaceTime HD Camera:\n\n      Model ID: UVC Camera VendorID_1452\n      Unique ID: 0x8020\n",
       {"FaceTime HD Camera"}},
      {"Kamera:\r\n  USB Cam::\r\n", {"USB Cam"}},
      // "Cam" is too short to be the heading; "a:" is too short to be a device.
      {"Cam:\n:::\nab:\na:\n", {"Cam", "", "ab"}},
      {"", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(camera_name_filter(row.report), row.names) << row.report;
}

TEST(MeetPrejoinGeometry, BoxHeightPictureFitAndMeetingLine) {
  // The box keeps 16:9 between a lower and an upper bound: 480 * 9 / 16 = 270, while 160 would
  // give 90 and is raised to 120, and 800 would give 450 and is cut to 320.
  EXPECT_FLOAT_EQ(prejoin_box_height(480), 270);
  EXPECT_FLOAT_EQ(prejoin_box_height(160), 120);
  EXPECT_FLOAT_EQ(prejoin_box_height(800), 320);
  // The box of 552 x 310.5 is 16:9 as well. A landscape picture fills it; an upright one would
  // lose most of its height that way.
  EXPECT_FALSE(prejoin_picture_fit(1280, 720, 552, 310.5f));  // cropped to fill
  EXPECT_TRUE(prejoin_picture_fit(720, 1280, 552, 310.5f));   // shown whole
  // Zero sizes must give an answer too, without resting on a division by zero.
  EXPECT_FALSE(prejoin_picture_fit(0, 0, 0, 0));
  EXPECT_EQ(prejoin_meeting_line("  Team  ", "482"), "Team · Meeting 482");
  // A title of blanks counts as none, and the separator goes with it.
  EXPECT_EQ(prejoin_meeting_line(" \t", "482"), "Meeting 482");
}

TEST(MeetPipGeometry, TileHeights) {
  EXPECT_FLOAT_EQ(pip_tile_height(296, 5), 52);
  EXPECT_FLOAT_EQ(pip_tile_height(296, 7), 40);
}

// Draws `draw` headless; with a label, presses and releases the control of that label.
template <class Draw>
std::string drive(Draw draw, const std::string& label = {}) {
  // A control's place is known once it has been drawn, so the mouse is aimed with the hits of the
  // pass before. The first pass has none and leaves the mouse where it is.
  int pass = 0;
  std::vector<HitRecord> hits;
  const HeadlessCapture cap = headless_frames(
      760, 600,
      [&](FrameContext& ctx) {
        ImGuiIO& io = ImGui::GetIO();
        if (!label.empty()) {
          auto it = std::find_if(hits.begin(), hits.end(), [&](const HitRecord& h) { return h.label == label; });
          if (it != hits.end()) io.MousePos = ImVec2(it->rect.cx(), it->rect.cy());
          // The button is down in pass 3 alone. The passes before let the control see the mouse
          // over it, and pass 4 brings the release that completes the click.
          io.MouseDown[0] = pass == 3;
        }
        // Cleared after the search above and before drawing, so that the list holds the places of
        // a single pass.
        hits.clear();
        set_hit_log(&hits);
        draw(ctx);
        // The log points to a local vector and must not stay registered once this function has
        // returned.
        set_hit_log(nullptr);
        ++pass;
      },
      6);
  return cap.text;
}

TEST(MeetPrejoinScreen, TextsAndChoices) {
  PrejoinView view;
  view.room = "482";
  view.camera_on = true;
  std::string text = drive([&](FrameContext& ctx) { prejoin_screen(ctx, view, nullptr); });
  EXPECT_NE(text.find("Kamera startet …"), std::string::npos);
  EXPECT_NE(text.find("Geräte werden eingelesen …"), std::string::npos);
  EXPECT_NE(text.find("Jetzt beitreten"), std::string::npos);

  view.camera_on = false;
  view.devices_ready = true;
  text = drive([&](FrameContext& ctx) { prejoin_screen(ctx, view, nullptr); });
  EXPECT_NE(text.find("Kamera ist aus"), std::string::npos);
  EXPECT_EQ(text.find("Geräte werden eingelesen"), std::string::npos);

  // The view is shared by all rows, so joining is set anew for each. Going back has to work while
  // joining, when the join button is disabled.
  struct Row {
    const char* label;
    bool joining;
    PrejoinChoice expect;
  };
  const Row rows[] = {
      {"Jetzt beitreten", false, PrejoinChoice::Join},
      {"Jetzt beitreten", true, PrejoinChoice::Nothing},  // disabled while joining
      {"Zurück", true, PrejoinChoice::Back},
      {"Mikrofon", false, PrejoinChoice::ToggleMic},
      {"Kamera", false, PrejoinChoice::ToggleCamera},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    view.joining = row.joining;
    std::vector<PrejoinChoice> got;
    text = drive(
        [&](FrameContext& ctx) {
          const PrejoinChoice c = prejoin_screen(ctx, view, nullptr);
          // The screen is drawn six times per click. Collecting the choices of all passes shows
          // that one click gives exactly one choice and not one per pass.
          if (c != PrejoinChoice::Nothing) got.push_back(c);
        },
        row.label);
    if (row.expect == PrejoinChoice::Nothing) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, std::vector<PrejoinChoice>{row.expect});
    }
    if (row.joining) {
      EXPECT_NE(text.find("Trete bei …"), std::string::npos);
    }
  }
}

// The server's title comes first, then the one the meeting was opened with. Both are trimmed, and
// a title of blanks counts as missing; with neither, the result is empty and the screen chooses
// its own text.
TEST(MeetWaitingScreen, TheTitleNamesTheMeeting) {
  struct Case {
    const char* server;
    std::optional<MeetingInfo> opened;
    const char* shown;
  } cases[] = {
      {"Teamrunde", MeetingInfo{"482-913-770", "Alt", "pw", ""}, "Teamrunde"},
      {"  ", MeetingInfo{"482-913-770", " Wochenbesprechung ", "pw", ""}, "Wochenbesprechung"},
      {"", MeetingInfo{"482-913-770", "", "pw", ""}, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(waiting_title(c.server, c.opened), c.shown) << c.server;
  bool cancelled = false;
  const std::string text = drive([&](FrameContext& ctx) {
    cancelled |= waiting_screen(ctx, waiting_title("", MeetingInfo{"1", "Teamrunde", "", ""}), "");
  });
  EXPECT_NE(text.find("Teamrunde"), std::string::npos) << text;
}

TEST(MeetWaitingScreen, DefaultTextsAndCancel) {
  bool cancelled = false;
  // A blank title and an empty message both have to bring up the default texts, and without a
  // label nothing is clicked, so cancelled must stay false.
  std::string text = drive([&](FrameContext& ctx) { cancelled |= waiting_screen(ctx, " ", ""); });
  EXPECT_NE(text.find("Bitte kurz warten"), std::string::npos);
  EXPECT_NE(text.find("Der Gastgeber lässt dich gleich herein."), std::string::npos);
  EXPECT_FALSE(cancelled);
  // The click reports true in one of the six passes; or-ing the results keeps it from being
  // overwritten by the passes after it.
  text = drive([&](FrameContext& ctx) { cancelled |= waiting_screen(ctx, "Teamrunde", "Gleich geht es los"); },
               "Abbrechen");
  EXPECT_NE(text.find("Teamrunde"), std::string::npos);
  EXPECT_NE(text.find("Gleich geht es los"), std::string::npos);
  EXPECT_TRUE(cancelled);
}

TEST(MeetPip, AloneHiddenSelfAndTheButtons) {
  MeetView alone = meet_mock_state(1, false, false);
  const MeetTextures textures = load_test_textures();
  // Passed by reference: the view reads it to decide on the own tile and changes it when its
  // button is clicked.
  bool show_self = false;
  std::string text = drive([&](FrameContext& ctx) { pip_view(ctx, alone, textures, show_self); });
  EXPECT_NE(text.find("Niemand sonst da"), std::string::npos);
  show_self = true;
  text = drive([&](FrameContext& ctx) { pip_view(ctx, alone, textures, show_self); });
  EXPECT_EQ(text.find("Niemand sonst da"), std::string::npos);
  EXPECT_NE(text.find("Du"), std::string::npos);

  MeetView view = meet_mock_state(3, false, false);
  struct Row {
    const char* label;
    // Comparing the position in the variant spares naming the action types, but it ties these
    // numbers to their order: reordering MeetAction means changing them here.
    std::size_t index;  // of the expected action in MeetAction
  };
  const Row rows[] = {{"pip_mic", 0}, {"pip_cam", 1}, {"pip_leave", 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<MeetAction> got;
    drive(
        [&](FrameContext& ctx) {
          auto a = pip_view(ctx, view, textures, show_self);
          got.insert(got.end(), a.begin(), a.end());
        },
        row.label);
    // Actions are gathered over all passes, so a button that fired again while held would show up
    // as a second entry.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].index(), row.index);
  }
  // The clicks on the other buttons must have left the flag alone, otherwise the toggle below
  // would start from the wrong side.
  ASSERT_TRUE(show_self);
  // One toggle turns true into false; a second one in the same click would bring it back to true.
  drive([&](FrameContext& ctx) { pip_view(ctx, view, textures, show_self); }, "pip_self");
  EXPECT_FALSE(show_self);
}

// The notice is an addition: the button for joining again has to stay on the screen beside it.
TEST(MeetPrejoinScreen, TheReasonOfTheLastMeetingIsShown) {
  PrejoinView view;
  view.room = "482";
  view.notice = "Der Gastgeber hat das Meeting beendet";
  const std::string text = drive([&](FrameContext& ctx) { prejoin_screen(ctx, view, nullptr); });
  EXPECT_NE(text.find("Der Gastgeber hat das Meeting beendet"), std::string::npos);
  EXPECT_NE(text.find("Jetzt beitreten"), std::string::npos);
}

}  // namespace
}  // namespace qx::meetui
