// The tile area: participant tiles, the grid, the shared-screen column with its camera strip,
// and the shared screen large with zoom and pan.
//
//   TileEntry, person_entries, screen_entries, shown_screen   what the tiles are drawn from
//   tile_texture_for, usable_texture                            the picture of an entry
//   draw_tile_texture, participant_tile                         one tile
//   meeting_layout                                              the whole tile area
//   shared_screen_view                                          the shown screen with its zoom bar
#ifndef QX_MEETUI_TILES_H
#define QX_MEETUI_TILES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meetui/meet_layout.h"
#include "meetui/meet_view.h"
#include "meetui/meet_widgets.h"

struct ImDrawList;

namespace qx::meetui {

struct TileEntry {
  std::string name;
  std::string avatar_name;  // whose initials the avatar shows; the name when empty
  std::uint64_t id = 0;
  bool mic_off = false;
  bool hand_up = false;
  bool speaking = false;
  bool is_self = false;
  bool is_screen = false;
  bool camera_off = false;
};

// "Du" for the own tile; speaking only with the microphone on.
std::vector<TileEntry> person_entries(const MeetView& view);
std::vector<TileEntry> screen_entries(const MeetView& view);
// The first screen that is not the user's own; the first one when all are. None when empty.
std::optional<std::size_t> shown_screen(const std::vector<TileEntry>& screens);

MeetTextureRef tile_texture_for(const TileEntry& entry, const MeetTextures& textures);
// A texture that can be drawn: a handle and a non-zero size.
bool usable_texture(const MeetTextureRef& texture);

void draw_tile_texture(ImDrawList* dl, const Box& rect, const MeetTexture& texture, bool mirror, bool fit,
                       const std::optional<TexWindow>& zoom_window);
Response participant_tile(const Box& rect, const TileEntry& entry, const MeetTextureRef& texture,
                          const MeetPalette& pal, const std::optional<TexWindow>& zoom_window);

// Fills the current window's available rectangle.
void meeting_layout(const MeetView& view, MeetUiState& ui, const MeetTextures& textures, const MeetPalette& pal);

void shared_screen_view(const Box& rect, const TileEntry& entry, const MeetTextureRef& texture, const MeetView& view,
                        MeetUiState& ui, const MeetPalette& pal);

}  // namespace qx::meetui

#endif
