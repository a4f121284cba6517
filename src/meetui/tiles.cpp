/*
 * Turns a meeting view into tiles and paints them. meeting_layout converts sharers and
 * participants into entries, has a layout helper compute the boxes, looks up each picture by id
 * and hands all three to participant_tile. Entries and boxes belong together by index, so the
 * order of the lists must stay the same between these steps. While someone shares, one screen is
 * shown by shared_screen_view and the people move to a strip; otherwise they fill a grid.
 */
#include "meetui/tiles.h"
#include "meetui/paint.h"

#include <algorithm>
#include <string>

#include <imgui.h>

#include "ui/widgets.h"

namespace qx::meetui {

namespace {

Box fit_to_texture(const Box& slot, const MeetTextureRef& tex) {
  // Without a usable texture there is no aspect to follow, and tex may be null, so this check must
  // come before its size is read.
  if (!usable_texture(tex)) return slot;
  return fit_to_picture(slot, picture_aspect(static_cast<float>(tex->width), static_cast<float>(tex->height)));
}

void paint_avatar(ImDrawList* dl, const Box& rect, const TileEntry& entry, const MeetPalette& pal) {
  const float half = std::min(rect.w(), rect.h()) / 2;
  const ImVec2 c(rect.cx(), rect.cy());
  const Rgba halo = scale(pal.theme[1], 0.16f);
  // Six translucent discs on top of each other: the middle is covered by all of them and looks
  // strongest. In a 320 by 180 tile the radii run from 126 down to 21; the largest leaves the tile
  // and is cut by the caller's clip.
  for (float f : {1.0f, 5.0f / 6, 2.0f / 3, 0.5f, 1.0f / 3, 1.0f / 6}) dl->AddCircleFilled(c, half * 1.4f * f, col(halo));
  // A height of 180 gives 54, limited to 34; 90 gives 27; 40 gives 12, raised to 16.
  const float r = std::clamp(rect.h() * 0.3f, 16.0f, 34.0f);
  dl->AddCircleFilled(c, r, col(pal.theme[2]));
  dl->AddCircle(c, r, col(pal.theme[5]), 0, 1);
  // For the own tile `name` is "Du", so the initials come from the real name when there is one.
  const std::string letters = initials(entry.avatar_name.empty() ? entry.name : entry.avatar_name);
  const float size = std::clamp(r * 0.72f, 11.0f, 24.0f);
  paint_text(dl, size, c.x - text_width(size, letters) / 2, c.y - size / 2, pal.theme[11], letters);
  // Not shown when a picture is merely missing, nor in tiles of 120 px or less, where the space is
  // short.
  if (rect.h() > 120 && entry.camera_off) {
    const char* off = "Kamera aus";
    paint_text(dl, 12.5f, c.x - text_width(12.5f, off) / 2, c.y + r + 16 - 6.25f, pal.theme[10], off);
  }
}

void paint_name_plate(ImDrawList* dl, const Box& rect, const TileEntry& entry, const MeetPalette& pal) {
  const std::string label = entry.is_screen ? entry.name + " \u00b7 Bildschirm" : entry.name;
  const float lw = text_width(12, label);
  const int flags = (entry.mic_off ? 1 : 0) + (entry.hand_up ? 1 : 0);
  // A 60 px label with both icons needs 60 + 18 + 38 = 116 px; a 100 px wide tile limits the plate
  // to 84.
  const float w = std::min(lw + 18 + 19.0f * static_cast<float>(flags), rect.w() - 16);
  // Written as a negation so that NaN is caught too. Tiles up to 16 px wide get no plate.
  if (!(w > 0)) return;
  const Box plate{rect.x0 + 8, rect.y1 - 8 - 24, rect.x0 + 8 + w, rect.y1 - 8};
  const Rgba fill = pal.dark ? Rgba{0, 0, 0, 180} : Rgba{210, 210, 210, 210};
  dl->AddRectFilled(v2(plate.x0, plate.y0), v2(plate.x1, plate.y1), col(fill), 9);
  dl->AddRect(v2(plate.x0, plate.y0), v2(plate.x1, plate.y1), col(pal.theme[5]), 9, 0, 1);
  // On a limited plate the label keeps its full length and is cut here. The icons follow the
  // label, so they are the first to disappear.
  dl->PushClipRect(v2(plate.x0, plate.y0), v2(plate.x1, plate.y1), true);
  paint_text(dl, 12, plate.x0 + 9, plate.cy() - 6, pal.theme[11], label);
  float x = plate.x0 + 9 + lw + 5;
  if (entry.mic_off) {
    paint_icon_in("mic-off", pal.alert, Box{x, plate.cy() - 6.5f, x + 13, plate.cy() + 6.5f});
    x += 19;
  }
  if (entry.hand_up) paint_icon_in("hand", pal.warning, Box{x, plate.cy() - 6.5f, x + 13, plate.cy() + 6.5f});
  dl->PopClipRect();
}

}  // namespace

// Keeps the order of view.tiles, on which meeting_layout relies when it pairs entries with boxes.
std::vector<TileEntry> person_entries(const MeetView& view) {
  std::vector<TileEntry> out;
  out.reserve(view.tiles.size());
  for (const MeetTile& t : view.tiles) {
    TileEntry e;
    e.name = t.is_self ? std::string("Du") : t.name;
    e.avatar_name = t.name;
    e.id = t.id;
    e.mic_off = t.mic_off;
    e.hand_up = t.hand_up;
    // A muted person does not count as speaking, whatever the view says.
    e.speaking = t.speaking && !t.mic_off;
    e.is_self = t.is_self;
    e.camera_off = t.camera_off;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<TileEntry> screen_entries(const MeetView& view) {
  std::vector<TileEntry> out;
  for (const SharerEntry& s : view.sharers) {
    TileEntry e;
    e.name = s.name;
    e.id = s.id;
    e.is_screen = true;
    // A sharer entry does not say whose it is, so the own tile is searched by id. A sharer without
    // a tile counts as someone else.
    e.is_self = std::any_of(view.tiles.begin(), view.tiles.end(), [&](const MeetTile& t) { return t.id == s.id && t.is_self; });
    out.push_back(std::move(e));
  }
  return out;
}

// Prefers the first screen of someone else, since the own one is already in front of the user. For
// an own screen followed by a foreign one the result is 1; with own screens alone it is 0.
std::optional<std::size_t> shown_screen(const std::vector<TileEntry>& screens) {
  if (screens.empty()) return std::nullopt;
  for (std::size_t i = 0; i < screens.size(); ++i)
    if (!screens[i].is_self) return i;
  return 0;
}

// The order matters: the pointer is tested before anything is read through it.
bool usable_texture(const MeetTextureRef& t) { return t && t->handle && t->width > 0 && t->height > 0; }

// Null means there is no picture, and the tile shows the avatar. The screen case must precede the
// own-camera case, or an own shared screen would get the camera picture.
MeetTextureRef tile_texture_for(const TileEntry& entry, const MeetTextures& textures) {
  if (entry.camera_off) return nullptr;
  if (entry.is_screen) {
    auto it = textures.screens.find(entry.id);
    return it == textures.screens.end() ? nullptr : it->second;
  }
  if (entry.is_self) return textures.own_camera;
  auto it = textures.cameras.find(entry.id);
  return it == textures.cameras.end() ? nullptr : it->second;
}

void draw_tile_texture(ImDrawList* dl, const Box& rect, const MeetTexture& texture, bool mirror, bool fit,
                       const std::optional<TexWindow>& zoom_window) {
  const auto pic = tile_picture(rect, static_cast<float>(texture.width), static_cast<float>(texture.height), mirror,
                                fit, zoom_window);
  // tile_picture may yield nothing to draw; otherwise mirroring, fitting and zoom are already
  // contained in its rectangle and texture coordinates.
  if (!pic || !texture.handle) return;
  dl->AddImage(texture.handle, v2(pic->rect.x0, pic->rect.y0), v2(pic->rect.x1, pic->rect.y1), v2(pic->uv.u0, pic->uv.v0),
               v2(pic->uv.u1, pic->uv.v1), IM_COL32_WHITE);
}

// Adds the click area first, then paints over it, and reports clicks, hover and drags to the
// caller. A box that is invalid or smaller than 1 px gives an empty response and no item.
Response participant_tile(const Box& rect, const TileEntry& entry, const MeetTextureRef& texture,
                          const MeetPalette& pal, const std::optional<TexWindow>& zoom_window) {
  Response r;
  r.rect = rect;
  if (!valid_box(rect) || rect.w() < 1 || rect.h() < 1) return r;
  // Saved and restored so that placing a tile freely does not disturb the caller's layout.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(v2(rect.x0, rect.y0));
  // The id is made of the participant id and the kind only: never of the name.
  const std::string id = "tile" + std::to_string(entry.id) + (entry.is_screen ? "s" : "p");
  // A participant who shares has two tiles, for example "tile1p" and "tile1s"; the letter keeps
  // their ids apart.
  ImGui::PushID(id.c_str());
  r.clicked = ImGui::InvisibleButton("##t", v2(rect.w(), rect.h()));
  // Lets items added later on top of the tile receive the mouse.
  ImGui::SetItemAllowOverlap();
  r.hovered = ImGui::IsItemHovered();
  // An active item stays active while the button is held, so a drag continues outside the tile.
  // The deltas cover one frame, so the caller has to add them up.
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) {
    r.dragged = true;
    r.drag_x = ImGui::GetIO().MouseDelta.x;
    r.drag_y = ImGui::GetIO().MouseDelta.y;
  }
  ImGui::PopID();
  note_hit(id, rect);
  ImGui::SetCursorScreenPos(cursor);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(v2(rect.x0, rect.y0), v2(rect.x1, rect.y1), true);
  dl->AddRectFilled(v2(rect.x0, rect.y0), v2(rect.x1, rect.y1), col(pal.bar), 14);
  if (usable_texture(texture)) {
    const bool fit = entry.is_screen ||
                     person_picture_fits(rect, static_cast<float>(texture->width), static_cast<float>(texture->height));
    // Only the own camera is mirrored; an own shared screen has to stay readable.
    draw_tile_texture(dl, rect, *texture, entry.is_self && !entry.is_screen, fit, zoom_window);
  } else {
    paint_avatar(dl, rect, entry, pal);
  }
  paint_name_plate(dl, rect, entry, pal);
  dl->PopClipRect();
  // The frame comes last so that the picture cannot cover it. Speaking takes precedence over a
  // raised hand.
  if (entry.speaking) dl->AddRect(v2(rect.x0, rect.y0), v2(rect.x1, rect.y1), col(pal.theme[9]), 14, 0, 2);
  else if (entry.hand_up) dl->AddRect(v2(rect.x0, rect.y0), v2(rect.x1, rect.y1), col(pal.warning), 14, 0, 2);
  else dl->AddRect(v2(rect.x0, rect.y0), v2(rect.x1, rect.y1), col(pal.theme[5]), 14, 0, 1);
  return r;
}

void meeting_layout(const MeetView& view, MeetUiState& ui, const MeetTextures& textures, const MeetPalette& pal) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const Box area{snap_32(pos.x), snap_32(pos.y), snap_32(pos.x + avail.x), snap_32(pos.y + avail.y)};
  // The negated tests also reject NaN, and too small an area draws nothing.
  if (!(area.w() >= 40) || !(area.h() >= 40)) return;
  // Reserves the whole area as one item, since the tiles put the cursor back after themselves.
  ImGui::Dummy(v2(area.w(), area.h()));
  ImGui::SetCursorScreenPos(pos);

  const std::vector<TileEntry> screens = screen_entries(view);
  const std::vector<TileEntry> persons = person_entries(view);
  if (!screens.empty()) {
    const std::size_t shown = *shown_screen(screens);
    const SharePlan plan = share_layout(area, screens.size(), persons.size(), ui.camera_strip, ui.screen_full, shown);
    for (std::size_t i = 0; i < plan.screens.size(); ++i) {
      // The plan can leave a screen without a slot, depending on the chosen layout.
      if (!plan.screens[i]) continue;
      const MeetTextureRef tex = tile_texture_for(screens[i], textures);
      const Box slot = fit_to_texture(*plan.screens[i], tex);
      if (i == shown) shared_screen_view(slot, screens[i], tex, view, ui, pal);
      else participant_tile(slot, screens[i], tex, pal, std::nullopt);
    }
    // The boxes go to the first persons in order, so the plan must not hold more boxes than there
    // are persons.
    for (std::size_t i = 0; i < plan.strip_tiles.size(); ++i)
      participant_tile(plan.strip_tiles[i], persons[i], tile_texture_for(persons[i], textures), pal, std::nullopt);
    return;
  }
  // Full screen ends with the last share; otherwise the next one would open in it.
  ui.screen_full = false;
  if (persons.empty()) {
    const char* empty = "Noch niemand im Raum.";
    paint_text(ImGui::GetWindowDrawList(), 14, area.cx() - text_width(14, empty) / 2, area.cy() - 7, pal.theme[10], empty);
    return;
  }
  const std::vector<Box> boxes = grid_layout(area, persons.size());
  for (std::size_t i = 0; i < boxes.size(); ++i)
    participant_tile(boxes[i], persons[i], tile_texture_for(persons[i], textures), pal, std::nullopt);
}

}  // namespace qx::meetui
