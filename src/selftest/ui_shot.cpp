/*
 * Prepares an app with example data, lets it run for a set number of frames, then saves one
 * picture of the window as JPEG and ends the process. create_demo_app fills the app from the
 * options and attaches a ShotState whose step function is meant to run once per frame. shot_step
 * counts the frames, requests the picture at the target frame and looks for it among the input
 * events of the following ones. Demo scenes are drawn through callbacks stored in the same state.
 */
#include "selftest/ui_shot.h"

#include <fmt/format.h>
#include <imgui.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "directory/partner_ops.h"
#include "meetui/meet_window.h"
#include "meetui/meeting_view.h"
#include "meetui/prejoin_screens.h"
#include "meetui/test_scenes.h"
#include "ui/seams.h"

namespace qx {

namespace {

// Counts of shot_step calls, not times. The first three are targets at which the picture is
// requested; the last is the patience after that. With target 6 the run gives up at frame 157, the
// first above 6 + 150.
constexpr std::uint32_t FRAMES_UNTIL_PICTURE = 6;
constexpr std::uint32_t FRAMES_UNTIL_FIXTURE_MEETING = 60;
constexpr std::uint32_t FRAMES_UNTIL_REAL_MEETING = 900;
constexpr std::uint32_t FRAMES_WAITING_FOR_PICTURE = 150;

// _Exit runs no destructors or exit handlers and need not flush stdio, so both streams are flushed
// by hand; otherwise the result line could be lost when output goes to a pipe.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Indices 0 to 11 are scenes in the page column, 13 is the waiting screen, and any other number
// above 11 shows the pre-join screen.
constexpr std::uint32_t WAITING_DEMO = 13;

// The meeting demo in the page column: one of the fixture scenes in the meeting view, the
// waiting screen, or the pre-join screen with example data.
struct MeetDemo {
  std::optional<meetui::MeetScene> scene;
  std::optional<meetui::MeetTextures> textures;
  meetui::PrejoinView prejoin;
};

meetui::PrejoinView demo_prejoin() {
  meetui::PrejoinView v;
  // Must not be empty: draw_whole_window_demo takes an empty room as the sign that the data has
  // not been filled in yet.
  v.room = "482-913-770";
  v.title = "Wochenbesprechung";
  v.name = "Nutzer";
  v.microphone_names = {"Mikrofonarray", "Yeti Nano"};
  v.camera_names = {"Integrated Webcam", "Logitech StreamCam"};
  v.camera_index = 1;
  v.level = 0.4f;
  v.devices_ready = true;
  return v;
}

// The waiting and the pre-join screen fill the whole window; they are drawn at the end of the
// frame, over the main window.
void draw_whole_window_demo(MeetDemo& demo, std::uint32_t index, FrameContext& frame) {
  // Tested first, because 13 also satisfies the condition for the pre-join screen below.
  if (index == WAITING_DEMO) {
    (void)meetui::waiting_screen(frame, "Wochenbesprechung", "Der Gastgeber wurde benachrichtigt.");
    return;
  }
  if (index > 11) {
    if (demo.prejoin.room.empty()) demo.prejoin = demo_prejoin();
    if (!demo.textures) demo.textures = meetui::load_test_textures();
    // Picks the texture stored under key 1 as the own camera picture, or none if that key is
    // missing.
    const auto own = demo.textures->cameras.count(1) ? demo.textures->cameras.at(1) : nullptr;
    (void)meetui::prejoin_screen(frame, demo.prejoin, own);
  }
}

void draw_meet_demo(MeetDemo& demo, std::uint32_t index, float width, float height) {
  // Higher indices leave the column empty; draw_whole_window_demo covers the window for them.
  if (index > 11) return;
  if (!demo.scene) demo.scene = meetui::meet_test_scene(index);
  if (!demo.textures) demo.textures = meetui::load_test_textures();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  (void)meetui::meeting_view(meetui::MeetScreen{at.x, at.y, width, height}, demo.scene->view, demo.scene->ui,
                             *demo.textures);
}

}  // namespace

Page shot_page(const std::string& view) {
  if (view == "meet") return Page::Meet;
  if (view == "devices") return Page::Devices;
  if (view == "settings" || view == "settings2") return Page::Settings;
  return Page::Start;
}

// Names are matched exactly, including case; an unknown or empty one selects the General tab.
SettingsTab shot_tab(const std::string& tab) {
  static const std::pair<const char*, SettingsTab> names[] = {
      {"access", SettingsTab::Access}, {"account", SettingsTab::Account}, {"deploy", SettingsTab::Deploy},
      {"audio", SettingsTab::Sound},   {"look", SettingsTab::Look},       {"feedback", SettingsTab::Feedback},
      {"about", SettingsTab::About},
  };
  for (const auto& [name, value] : names)
    if (tab == name) return value;
  return SettingsTab::General;
}

// Reads plain decimal digits. Empty text, a sign or any other character, and a number beyond 32
// bits all give 0, which is also the index of the first scene.
std::uint32_t shot_meet_demo(const std::string& value) {
  std::uint32_t n = 0;
  if (value.empty()) return 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    // Computed in 64 bits so that the overflow shows before narrowing: "4294967296" reaches
    // 429496729 * 10 + 6, one above the maximum, and returns 0.
    const std::uint64_t next = std::uint64_t{n} * 10 + static_cast<std::uint32_t>(c - '0');
    if (next > UINT32_MAX) return 0;
    n = static_cast<std::uint32_t>(next);
  }
  return n;
}

// The options are independent: demo fills the address book and the number fields, knock adds a
// waiting request. Both leave out the shared state when the handle is null.
std::unique_ptr<AppObject> create_demo_app(const ShotOptions& options, SharedHandle shared) {
  setup_fonts_and_language();
  auto app = app_new(shared, false, std::nullopt);
  if (options.demo) {
    record_connection(app->book, "123456789", "wolkig", true);
    rename_partner(app->book, "123456789", "Buero-PC");
    record_connection(app->book, "987654321", "", false);
    app->target_id_input = "123456789";
    app->meet_room_input = "123456789";
    if (shared) shared->own_id.set("497628420");
  }
  if (options.knock && shared)
    shared->pending_request.set(PendingRequest{"Laptop Empfang", "0988", std::chrono::steady_clock::now()});

  auto shot = std::make_shared<ShotState>();
  shot->path = options.path;
  shot->target = FRAMES_UNTIL_PICTURE;
  if (options.meet_demo) {
    shot->meet_demo = shot_meet_demo(*options.meet_demo);
    auto demo = std::make_shared<MeetDemo>();
    // Both callbacks hold the same MeetDemo, which lives as long as they do. The app comes in as a
    // parameter and is not captured, so no ownership cycle arises.
    shot->draw_demo = [demo](App& a, float w, float h) { draw_meet_demo(*demo, a.shot->meet_demo.value_or(0), w, h); };
    shot->step = [demo](App& a, FrameContext& f) {
      // Drawn before shot_step, since that call may end the process.
      if (a.shot->meet_demo.value_or(0) > 11) draw_whole_window_demo(*demo, *a.shot->meet_demo, f);
      shot_step(a, f);
    };
  } else {
    shot->step = shot_step;
  }
  app->page = shot_page(options.view);
  app->settings_tab = shot_tab(options.tab);
  if (options.meet_shot) {
    const auto& [room, password] = *options.meet_shot;
    // A room with a dash plus a password counts as a real meeting; anything else opens the fixture
    // room with its fixed password. "482-913-770" without a password is therefore still the
    // fixture.
    const bool real = room.find('-') != std::string::npos && !password.empty();
    shot->real_meeting_requested = real;
    // Replaces the default target of 6 frames; a real meeting gets 900, as it must first be
    // joined.
    shot->target = real ? FRAMES_UNTIL_REAL_MEETING : FRAMES_UNTIL_FIXTURE_MEETING;
    meetui::open_meeting_window(*app, MeetingInfo{real ? room : "482-913-770", "Fenster-Test", real ? password : "brot5678", {}});
  }
  app->shot = std::move(shot);
  return app_object(std::move(app));
}

void shot_step(App& app, FrameContext& frame) {
  if (!app.shot) return;
  ShotState& s = *app.shot;
  ++s.counter;
  // A real meeting is joined once the window has the device lists, as its join button does.
  if (s.real_meeting_requested && s.join_frame == 0 && app.meet && app.meet->device_lists_taken) {
    s.join_frame = s.counter;
    app.meet->join_requested = true;
  }
  // Equality makes this a single request. The picture arrives later as an event, which is why the
  // search below starts with the next frame.
  if (s.counter == s.target) request_window_picture();
  if (s.counter > s.target) {
    const auto& events = frame.events();
    // Searched from the back, so the newest picture wins if a frame carries several.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind != InputEvent::Kind::Picture || !it->picture) continue;
      if (auto written = write_shot_jpeg(*it->picture, s.path); written)
        std::printf("SHOT %dx%d -> %s\n", it->picture->width, it->picture->height, s.path.c_str());
      else
        std::printf("SHOT FAIL: %s\n", written.error().c_str());
      end_process(0);
    }
  }
  // Ends the run with status 2 if no picture came, so that a caller does not wait forever.
  if (s.counter > s.target + FRAMES_WAITING_FOR_PICTURE) {
    std::fprintf(stderr, "SHOT: kein Bild bekommen\n");
    end_process(2);
  }
}

Result<std::vector<std::uint8_t>> encode_shot_jpeg(const WindowPicture& picture) {
  const std::size_t pixels = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
  // The cap of 16384 per side bounds the picture at 268,435,456 pixels, or 1 GiB of RGBA. pixels
  // is used only after this check, because a negative side would have made it meaningless.
  if (picture.width <= 0 || picture.height <= 0 || picture.width > 16384 || picture.height > 16384)
    return fail(fmt::format("Bildgroesse {}x{} nicht speicherbar", picture.width, picture.height));
  if (picture.rgba.size() < pixels * 4) return fail("Bilddaten kuerzer als die Bildgroesse");
  std::vector<std::uint8_t> rgb(pixels * 3);
  // JPEG has no alpha channel, so the fourth byte of each pixel is left out.
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = picture.rgba[i * 4];
    rgb[i * 3 + 1] = picture.rgba[i * 4 + 1];
    rgb[i * 3 + 2] = picture.rgba[i * 4 + 2];
  }
  tjhandle tj = tjInitCompress();
  if (!tj) return fail("JPEG-Kodierer nicht verfuegbar");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A null out lets TurboJPEG allocate the buffer, and pitch 0 means rows without padding.
  // TJSAMP_444 keeps the colour at full resolution, which helps coloured text and thin lines.
  const int rc = tjCompress2(tj, rgb.data(), picture.width, 0, picture.height, TJPF_RGB, &out, &size, TJSAMP_444, 92,
                             TJFLAG_ACCURATEDCT);
  Result<std::vector<std::uint8_t>> result = fail("JPEG-Kodierung fehlgeschlagen");
  // The bytes are copied out before tjFree, and the error text is read while the handle still
  // exists.
  if (rc == 0 && out && size > 0) result = std::vector<std::uint8_t>(out, out + size);
  else result = fail(fmt::format("JPEG-Kodierung fehlgeschlagen: {}", tjGetErrorStr2(tj)));
  tjFree(out);
  tjDestroy(tj);
  return result;
}

Status write_shot_jpeg(const WindowPicture& picture, const std::string& path) {
  auto jpeg = encode_shot_jpeg(picture);
  if (!jpeg) return fail(jpeg.error());
  return write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()), 0644);
}

}  // namespace qx
