/*
 * Fills in complete meeting data by hand, so that the interface can be drawn without a live
 * meeting. A numbered scene takes its view from meet_mock_state, which depends on its three
 * arguments alone, and then sets single fields on top of a reset UI state. The textures are
 * generated from a pattern and stored under the same participant ids that the mock view hands out,
 * which is how tiles find their pictures.
 */
#include "meetui/test_scenes.h"

#include <algorithm>
#include <memory>

#include "ui/window/toolkit.h"

namespace qx::meetui {

MeetView meet_mock_state(unsigned count, bool sharing, bool waiting) {
  // `names` has six entries, so the clamp keeps the index in range: 0 gives one person, 9 gives
  // six.
  count = std::clamp(count, 1u, 6u);
  MeetView v;
  v.room_id = "482-913-770";
  v.title = "Wochenbesprechung";
  v.path_text = "direkt verbunden";
  v.bitrate_text = "742 kbit/s";
  static const char* const names[] = {"Nutzer", "Gast Eins", "Gast Zwei", "Gast Drei", "Gast Vier", "Gast Fuenf"};
  for (unsigned i = 0; i < count; ++i) {
    MeetTile t;
    // Ids count from 1 and must match the keys in load_test_textures and the sharer id below.
    t.id = i + 1;
    t.name = names[i];
    if (i == 0) {
      t.is_host = t.is_self = true;
    } else if (i == 1) {
      t.qxid = "497628420";
      // Muted and speaking at once: person_entries lets the muted microphone win, so this tile
      // gets no speaking frame.
      t.mic_off = t.speaking = true;
    } else {
      // The remainders give each state to a different guest: i = 2 has the camera off, i = 3 a
      // raised hand, i = 4 the microphone off, and i = 5 none of them.
      t.mic_off = i % 3 == 1;
      t.camera_off = (i + 1) % 4 == 3;
      t.hand_up = i % 5 == 3;
    }
    v.tiles.push_back(std::move(t));
  }
  if (waiting) v.waiting.push_back({90, "Gast am Handy"});
  // One line of each kind: a notice with sender 0, a message from someone else, and an own one,
  // which is aligned right.
  v.chat = {
      {"", "Gast Eins ist dazugekommen", 0, false},
      {"Gast Eins", "Servus, ich sehe euch. Der Ton passt auch.", 2, false},
      {"Nutzer", "Passt. Ich teile gleich den Bildschirm.", 1, true},
  };
  v.info_lines = {"Im Raum 482-913-770 - Server 1.4.2", "Ton verbunden", "Kamera: Integrated Webcam",
                  "Ton: 1204 raus / 3611 rein \u00b7 Bild: 890 raus / 2670 rein"};
  // The sharer is participant 1, the own tile, so shown_screen finds no foreign screen and falls
  // back to the first.
  if (sharing) v.sharers.push_back({1, "Nutzer"});
  v.typing = {"Gast Zwei"};
  v.cameras = {"Integrated Webcam", "Logitech StreamCam"};
  v.microphones = {"Mikrofonarray", "Yeti Nano"};
  v.speakers = {"Lautsprecher (Realtek)", "Kopfhoerer"};
  v.camera_info = "Integrated Webcam (1280x720 -> 640x360)";
  v.running_microphone = "Mikrofonarray";
  v.running_speaker = "Lautsprecher (Realtek)";
  v.monitors = {{"Surface Panel", 2496, 1664}, {"Generic PnP Monitor", 2160, 1440}};
  v.camera_index = 1;
  if (sharing) v.pointer = Point2{0.62f, 0.41f};
  v.unread_chat = 3;
  // Set in each scene, so the people list shows the host's buttons throughout.
  v.is_host = true;
  v.lobby_on = waiting;
  v.camera_on = true;
  v.screen_on = sharing;
  v.remote_allowed = true;
  v.sharp_capable = sharing;
  v.path_kind = 1;
  return v;
}

MeetScene meet_test_scene(unsigned index) {
  MeetScene s;
  // Replaces the view and resets the UI state, so each case must call it before setting its own
  // fields.
  const auto make = [&](const char* name, unsigned count, bool sharing, bool waiting) {
    s.name = name;
    s.view = meet_mock_state(count, sharing, waiting);
    s.ui = reset_ui_state();
  };
  switch (index) {
    case 0: make("allein", 1, false, false); break;
    case 1: make("zu zweit", 2, false, false); break;
    case 2:
      make("zu viert mit Chat", 4, false, false);
      s.ui.side_open = true;
      s.ui.side_tab = SideTab::Chat;
      break;
    case 3:
      make("sechs Leute, Liste offen", 6, false, true);
      s.ui.side_open = true;
      s.ui.side_tab = SideTab::People;
      break;
    case 4: make("Bildschirm geteilt, Kameras rechts", 4, true, false); break;
    case 5:
      make("Bildschirm geteilt, Kameras unten", 4, true, false);
      s.ui.side_open = true;
      s.ui.camera_strip = CameraStrip::Below;
      break;
    case 6:
      make("Bildschirm allein gross", 4, true, false);
      s.ui.camera_strip = CameraStrip::Off;
      break;
    case 8:
      make("Einstellungen offen", 3, false, false);
      s.ui.settings_open = true;
      break;
    case 9:
      make("Bildschirm hineingezoomt", 3, true, false);
      s.ui.zoom = 2.5f;
      s.ui.zoom_centre = Point2{0.62f, 0.41f};
      s.ui.pointer_mode = 1;
      break;
    case 10:
      make("Bildschirm scharf gezoomt", 3, true, false);
      s.ui.zoom = 2.5f;
      s.ui.zoom_centre = Point2{0.67f, 0.46f};
      s.ui.pointer_mode = 2;
      // Matches the zoom: at 2.5 the view covers 1 / 2.5 = 0.4 of the picture, and around the
      // centre 0.67, 0.46 it starts at 0.47, 0.26.
      s.view.sharp_region = FracRect{0.47f, 0.26f, 0.4f, 0.4f};
      break;
    case 11:
      make("Bildschirmauswahl offen", 2, false, false);
      s.ui.picker_open = true;
      break;
    // Index 7 and those from 12 on get this scene.
    default:
      make("Info-Reiter, schmales Fenster", 5, false, false);
      s.ui.side_open = true;
      s.ui.side_tab = SideTab::Info;
      break;
  }
  return s;
}

std::vector<std::uint8_t> test_pattern(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  // The cast comes first so that the product is computed in size_t and does not wrap at 32 bits.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Fields are 32 px wide and high. With seed 90, pixel (0, 0) becomes 90, 90, 165 and pixel
      // (32, 0) becomes 165, 90, 90.
      const bool c = ((y / 32) + (x / 32)) % 2 == 1;
      const std::uint8_t r = c ? static_cast<std::uint8_t>(255 - seed) : seed;
      out[at++] = r;
      out[at++] = seed;
      out[at++] = static_cast<std::uint8_t>(255 - r);
      out[at++] = 255;
    }
  }
  return out;
}

MeetTextures load_test_textures() {
  const auto cam_px = test_pattern(640, 360, 90);
  const auto screen_px = test_pattern(1920, 1080, 40);
  const MeetTextureRef camera =
      std::make_shared<const MeetTexture>(MeetTexture{texture_create(640, 360, cam_px.data()), 640, 360});
  const MeetTextureRef screen =
      std::make_shared<const MeetTexture>(MeetTexture{texture_create(1920, 1080, screen_px.data()), 1920, 1080});
  MeetTextures t;
  // The six entries share one texture by reference count. The own tile is looked up in own_camera,
  // which is not set here, so it shows the avatar.
  for (std::uint64_t id = 1; id <= 6; ++id) t.cameras[id] = camera;
  t.screens[1] = screen;
  return t;
}

}  // namespace qx::meetui
